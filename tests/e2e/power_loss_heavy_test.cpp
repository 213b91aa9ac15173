// The journal's atomic write under a debugger's knife: strace, attached to the lease's session
// thread, kills the daemon at the entry of that thread's Nth openat, write, fsync or rename (N
// swept until nothing is struck any more), or makes the Nth fsync or write of the thread fail
// with EIO or ENOSPC. The journal on disk must always be a complete file, the one the last
// finished rename put there; a failed write must leave no temporary file, keep the previous
// journal, reach the client as a failure and never be retried into a success; and the network
// must come back as it was, by recovery at the next start or at the next "prepare".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "flow_fixture.hpp"
#include "syscall_trace.hpp"

namespace e2e {
namespace {

constexpr char TracedCalls[] = "openat,write,fsync,rename,unlink";

bool isTemporary(const std::string& path) { return path.find("/.quorvel-tun-") != std::string::npos; }
bool inStateDirectory(const std::string& path) { return path.rfind(StateDirectory, 0) == 0; }

// The journal as the last finished rename (or removal) left it, from the bytes written to its
// temporary file.
std::optional<std::string> lastCommittedJournal(const SyscallTrace& trace) {
  std::map<std::string, std::string> written;
  std::optional<std::string> committed;
  for (const auto& call : trace.calls) {
    if (call.name == "write" && isTemporary(call.fdPath) && call.returned() && !call.strings.empty() &&
        call.result == std::to_string(call.strings[0].size())) {
      written[call.fdPath] = call.strings[0];
    } else if (call.name == "rename" && call.result == "0" && call.strings.size() == 2 && call.strings[1] == JournalPath) {
      committed = written[call.strings[0]];
    } else if (call.name == "unlink" && call.result == "0" && !call.strings.empty() && call.strings[0] == JournalPath) {
      committed.reset();
    }
  }
  return committed;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int routeAdds(const Daemon& daemon) {
  int n = 0;
  for (const auto& run : daemon.toolRuns())
    if (toolName(run) == "route" && argumentText(run).find(" add ") != std::string::npos && !run.contains("fault")) ++n;
  return n;
}

int enabledServices() {
  int n = 0;
  const Json state = simState();
  for (const auto& s : state["services"]) n += s.value("enabled", false) ? 1 : 0;
  return n;
}

struct Strike {
  bool any = false;        // the daemon was killed (false once N is past the thread's last such call)
  bool inJournal = false;  // at a call on the state directory: inside a journal write
};

class PowerLoss : public FlowTest {
 protected:
  PowerLoss() : FlowTest({.variedServices = true}) {}

  void freshMac() {
    // A killed write leaves its temporary file behind (nothing reads it); start without any.
    for (const auto& name : temporaryFiles()) std::filesystem::remove(StateDirectory + "/" + name);
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});
  }

  std::string traceFile() { return "/tmp/strace-" + std::to_string(++traces_) + ".txt"; }

  Strike killAt(const std::string& syscall, int n, const Json& before, const std::string& traceFile);
  std::vector<Position> runsBeforeEachSave();

  int traces_ = 0;
};

// The daemon's threads.
std::set<pid_t> threadsOf(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  return out;
}

// One lease with the daemon killed at the Nth call of `syscall` by the lease's session thread:
// the thread that the connection gets, which configures the tunnel, runs each of the lease's
// tools and writes every journal. Its calls come in the order the code gives them, so the sweep
// meets each exactly once; the other threads' calls depend on timing (the physical-network watch
// runs on a clock, and its tools' processes are started meanwhile).
Strike PowerLoss::killAt(const std::string& syscall, int n, const Json& before, const std::string& traceFile) {
  Daemon& daemon = startDaemon();
  EXPECT_TRUE(daemon.serving());
  const std::set<pid_t> idle = threadsOf(daemon.pid());
  Lease lease = Lease::open();
  // The connection's thread, once it waits for the first request: the first new one (the threads
  // it starts for itself come after it and have higher ids in the sandbox's fresh PID namespace).
  pid_t session = 0;
  EXPECT_TRUE(eventually([&] {
    for (const pid_t thread : threadsOf(daemon.pid())) {
      if (idle.contains(thread)) continue;
      session = processState(thread) == 'S' ? thread : 0;
      break;
    }
    return session > 0;
  })) << "no thread took the connection";
  if (session == 0) return {};
  Strace strace(session, TracedCalls, traceFile, syscall + ":signal=SIGKILL:when=" + std::to_string(n),
                /*wholeProcess=*/false);
  EXPECT_TRUE(strace.attached());

  auto prepared = lease.prepare();
  if (prepared.ok() && prepared->ok) {
    auto activated = lease.activate();
    if (activated.ok() && activated->ok) lease.stop();
  }
  // The client hangs up and keeps its tunnel descriptor. The session's thread then ends, killed or
  // done with its clean-up, and strace with it.
  lease.connection.close();
  strace.awaitEnd();
  const SyscallTrace trace = readSyscallTrace(traceFile);

  Strike strike;
  strike.any = !trace.killed.empty();
  bool atTracedCall = false;
  for (const auto& call : trace.calls) {
    if (call.returned() || call.name != syscall) continue;
    atTracedCall = true;
    if (inStateDirectory(call.file())) strike.inJournal = true;
  }
  if (strike.any && !atTracedCall) ADD_FAILURE() << "killed, but not at a traced " << syscall;

  if (strike.any) {
    EXPECT_EQ(daemon.wait().status, 128 + SIGKILL);
    // Whole, and the one the last finished rename made: never a mixture, never cut short.
    const auto committed = lastCommittedJournal(trace);
    if (committed) {
      EXPECT_EQ(journalText(), *committed);
      const Json parsed = Json::parse(journalText(), nullptr, false);
      EXPECT_TRUE(parsed.is_object() && parsed.value("version", 0) == 2) << journalText();
    } else {
      EXPECT_FALSE(journalExists()) << journalText();
    }
  } else {
    EXPECT_EQ(daemon.stop().status, 0);
  }

  expectRecoveryAtNextStart(before, lease);
  return strike;
}

TEST_F(PowerLoss, KilledAtEveryCallOfTheAtomicWriteTheJournalIsOldOrNewAndRecovered) {
  int points = 0, journalPoints = 0;
  std::map<std::string, int> journalPointsBySyscall, pointsBySyscall;
  for (const std::string syscall : {"openat", "write", "fsync", "rename"}) {
    // Up to the last such call of the lease: each tool's process makes three opens and one write
    // of its own before it starts the tool (its record among them).
    for (int n = 1; n <= 256 && !HasFailure(); ++n) {
      SCOPED_TRACE(syscall + " #" + std::to_string(n));
      freshMac();
      const Strike strike = killAt(syscall, n, before_, traceFile());
      if (!strike.any) break;  // past the last one
      ++points;
      ++pointsBySyscall[syscall];
      if (strike.inJournal) {
        ++journalPoints;
        ++journalPointsBySyscall[syscall];
      }
    }
  }
  std::printf("power-loss points: %d kills of the daemon at a system call, %d of them inside a journal write (", points,
              journalPoints);
  for (const auto& [name, n] : journalPointsBySyscall) std::printf(" %s %d", name.c_str(), n);
  std::printf(" ); all kills (");
  for (const auto& [name, n] : pointsBySyscall) std::printf(" %s %d", name.c_str(), n);
  std::printf(" )\n");
  RecordProperty("power_loss_points", points);
  RecordProperty("power_loss_journal_points", journalPoints);
  // Eight saves of a full activation, each: open, write, fsync, rename, directory open, fsync.
  // The session's thread makes them in a fixed order, so the sweep strikes every one.
  EXPECT_GE(journalPoints, 8 * 6);
}

// The session's tool run right before each save of an activation: save 1 follows the last DNS
// read, save k > 1 comes right before the (k-1)th route is added.
std::vector<Position> PowerLoss::runsBeforeEachSave() {
  std::vector<Position> out;
  std::vector<Position> runs = toolRunsOfALease();
  std::erase_if(runs, [](const Position& p) { return p.phase != "activate"; });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const bool lastDNSRead = runs[i].args.rfind("-getdnsservers", 0) == 0 &&
                             (i + 1 == runs.size() || runs[i + 1].args.rfind("-getdnsservers", 0) != 0);
    const bool beforeAnAdd = i + 1 < runs.size() && runs[i + 1].tool == "route" &&
                             runs[i + 1].args.find(" add ") != std::string::npos;
    if (lastDNSRead || beforeAnAdd) out.push_back(runs[i]);
  }
  return out;
}

// How many changes a journal lists besides the DNS capture: egress and tunnel routes.
std::size_t listedRoutes(const std::string& text) {
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return 99;
  std::size_t n = 0;
  for (const char* member : {"routes", "egress"})
    if (j.contains(member) && j[member].is_array()) n += j[member].size();
  return n;
}

TEST_F(PowerLoss, AFailedJournalWriteKeepsTheOldJournalAndIsReportedNotRetried) {
  const std::vector<Position> stops = runsBeforeEachSave();
  ASSERT_EQ(stops.size(), 8u) << "one save before any change, one per egress route, one per tunnel route";

  // Which call of the save fails (counted from the save's start, in its thread), and how.
  struct Case {
    const char* syscall;
    int nth;
    int error;
    bool directory;
  } const cases[] = {
      {"write", 1, ENOSPC, false}, {"write", 1, EIO, false},  {"fsync", 1, EIO, false},
      {"fsync", 1, ENOSPC, false}, {"fsync", 2, EIO, true},
  };
  int injected = 0;
  for (std::size_t k = 0; k < stops.size(); ++k) {
    for (const Case& c : cases) {
      const std::string errorName = c.error == EIO ? "EIO" : "ENOSPC";
      SCOPED_TRACE("save " + std::to_string(k + 1) + ": " + (c.directory ? "directory " : "") + c.syscall +
                   " fails with " + errorName);
      freshMac();
      Daemon& daemon = startDaemon();
      ASSERT_TRUE(daemon.serving());
      // Rollbacks cannot finish (every DNS read after the capture fails), so the journal stays
      // on disk for us to look at.
      simctl({"fault", "--tool", "networksetup", "--match", "-getdnsservers", "--nth",
              std::to_string(enabledServices() + 1), "--times", "0", "fail", "--output", "disk trouble\\n"});
      // The daemon is held at the tool run before the save; only the thread that saves is traced.
      std::vector<std::string> pause{"fault"};
      for (const auto& m : stops[k].match()) pause.push_back(m);
      pause.push_back("pause");
      simctl(pause);
      Lease lease = Lease::open();
      auto prepared = lease.prepare();
      ASSERT_TRUE(prepared.ok() && prepared->ok);
      ASSERT_FALSE(lease.connection.send(client::Command::Activate));
      const pid_t tool = waitForPausedTool();
      ASSERT_GT(tool, 0);
      const pid_t saver = threadThatStarted(daemon.pid(), tool);
      ASSERT_GT(saver, 0);
      const std::string old = journalText();

      const std::string file = traceFile();
      Strace strace(saver, TracedCalls, file, std::string(c.syscall) + ":error=" + errorName + ":when=" +
                    std::to_string(c.nth), /*wholeProcess=*/false);
      ASSERT_TRUE(strace.attached());
      ::kill(tool, SIGUSR1);
      auto activated = lease.connection.receive();
      strace.finish();
      ASSERT_TRUE(activated.ok()) << activated.error().text;
      EXPECT_FALSE(activated->ok);
      EXPECT_NE(lower(activated->error).find(lower(std::strerror(c.error))), std::string::npos) << activated->error;

      const SyscallTrace trace = readSyscallTrace(file);
      std::string written;  // what the failing save wrote, or tried to
      std::size_t hit = trace.calls.size();
      for (std::size_t i = 0; i < trace.calls.size() && hit == trace.calls.size(); ++i) {
        const auto& call = trace.calls[i];
        if (call.name == "write" && isTemporary(call.fdPath) && !call.strings.empty()) written = call.strings[0];
        if (call.injected()) hit = i;
      }
      ASSERT_LT(hit, trace.calls.size()) << "nothing was injected";
      EXPECT_EQ(isTemporary(trace.calls[hit].file()), !c.directory) << trace.calls[hit].file();
      EXPECT_TRUE(inStateDirectory(trace.calls[hit].file())) << trace.calls[hit].file();
      EXPECT_EQ(listedRoutes(written), k) << "struck the wrong save: " << written;
      for (std::size_t i = hit + 1; i < trace.calls.size(); ++i) {
        EXPECT_FALSE(trace.calls[i].name == "openat" && isTemporary(trace.calls[i].file())) << "a save was retried";
      }
      EXPECT_TRUE(temporaryFiles().empty());
      // Before the rename the old journal stands; a failed directory flush comes after it.
      EXPECT_EQ(journalText(), c.directory ? written : old);
      // The change the failed save was to cover was never made.
      EXPECT_EQ(routeAdds(daemon), static_cast<int>(k == 0 ? 0 : k - 1));
      ++injected;

      // Once the system lets it, the next "prepare" finishes the undo.
      lease.close();
      EXPECT_TRUE(waitUntilIdle());
      simctl({"faults", "clear"});
      Lease next = Lease::open();
      auto again = next.prepare();
      EXPECT_TRUE(again.ok() && again->ok) << failureText(again);
      EXPECT_EQ(unrestored(before_, TunnelKept::Yes), "");
      next.stop();
      next.close();
      EXPECT_EQ(daemon.stop().status, 0);
      if (HasFailure()) return;
    }
  }
  std::printf("journal write failures injected: %d (8 saves x write ENOSPC/EIO, file fsync EIO/ENOSPC, "
              "directory fsync EIO)\n", injected);
  RecordProperty("journal_failures_injected", injected);
}

}  // namespace
}  // namespace e2e
