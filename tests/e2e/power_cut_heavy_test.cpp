// Power cuts for real: /Library lies on powercut-fs (tools/powercut-fs), which keeps every change
// that no flush has made durable apart, and drops all of them at a cut, as a drive that loses its
// cache does: data written, files created, renamed or removed without a flush of the file or of
// its directory. One run is a lease (prepare, activate, stop), then `install` and a reinstall
// of a newer executable; it is cut just before every operation that changes the drive and just
// after every flush, every process is killed at that instant, and the helper starts afresh on
// what survived, as the Mac's next boot starts it. At every point the journal that survives is
// the one before the step or the one after it, never torn, empty or missing while a change is
// in force; the next start restores the network, leaves no journal and answers; the installed
// executable and job file are the old or the new ones, whole.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "flow_fixture.hpp"
#include "model.hpp"

namespace e2e {
namespace {

const std::string Drive = "/Library";
const std::string ControlSocket = "/run/powercut-fs.sock";
// Paths as the drive names them, below its root.
std::string onDrive(const std::string& path) { return path.substr(Drive.size()); }

// Where the run stops: just before operation `seq`, just after flush `seq`, or at its end.
struct Point {
  enum class Kind { Before, After, End } kind = Kind::End;
  std::uint64_t seq = 0;
  Json op;  // the operation as the recorded run logged it
  std::string label() const {
    if (kind == Kind::End) return "the end of the run";
    std::string text = (kind == Kind::Before ? "before #" : "after #") + std::to_string(seq) + " " +
                       op.value("op", "") + " " + op.value("path", "");
    if (op.contains("to")) text += " -> " + op["to"].get<std::string>();
    return text;
  }
};

// A flush the drive ignores: a mutation of the writer's flush, as the drive sees it.
enum class Mutation { None, FileFlush, DirectoryFlush };

// powercut-fs over /Library for one test: a fresh drive holding what the sandbox put there,
// remembered as the checkpoint "fresh".
class PowercutFs {
 public:
  explicit PowercutFs(Mutation mutation) : process_(argv(mutation)) {
    mounted_ = eventually([&] { return process_.output().find("mounted") != std::string::npos || exited(); });
    mounted_ = mounted_ && !exited() && command("checkpoint fresh").contains("checkpoint");
  }
  ~PowercutFs() {
    ::kill(process_.pid(), SIGTERM);
    const Outcome end = process_.wait();
    EXPECT_EQ(end.status, 0) << end.output;
  }
  bool mounted() const { return mounted_; }
  pid_t pid() const { return process_.pid(); }

  // One command; {"error": ...} when it fails.
  Json command(const std::string& line) {
    UniqueFD s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ControlSocket.c_str());
    const std::string request = line + "\n";
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(s.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return Json{{"error", std::string("control socket: ") + std::strerror(errno)}};
    }
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::read(s.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    const Json parsed = Json::parse(answer, nullptr, false);
    return parsed.is_object() && !parsed.contains("error") ? parsed : Json{{"error", line + ": " + answer}};
  }
  bool stopped() { return command("status").value("stopped", false); }
  std::vector<Json> log() {
    const Json answer = command("log");
    return answer.contains("log") ? answer["log"].get<std::vector<Json>>() : std::vector<Json>{};
  }

 private:
  static std::vector<std::string> argv(Mutation mutation) {
    std::vector<std::string> out{POWERCUT_FS_BINARY, Drive, "--control", ControlSocket};
    if (mutation == Mutation::FileFlush) out.push_back("--ignore-file-flush");
    if (mutation == Mutation::DirectoryFlush) out.push_back("--ignore-directory-flush");
    return out;
  }
  bool exited() { return processState(process_.pid()) == 'Z' || processState(process_.pid()) == 0; }

  Background process_;
  bool mounted_ = false;
};

// Every process of the sandbox but this test, its ancestors and the drive: what a power cut ends.
std::vector<pid_t> othersThan(pid_t drive) {
  std::set<pid_t> spared{drive};
  for (pid_t p = ::getpid(); p > 0;) {
    spared.insert(p);
    const std::string ppid = statusField(p, "PPid");
    p = ppid.empty() ? 0 : static_cast<pid_t>(std::stol(ppid));
  }
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (!spared.contains(pid)) out.push_back(pid);
  }
  return out;
}

// Kills them and waits until each is gone or a zombie (which holds nothing). A process held
// inside the drive dies only once the drive answers: call `release` in between.
template <typename Release>
void powerCut(pid_t drive, Release&& release) {
  const std::vector<pid_t> victims = othersThan(drive);
  for (const pid_t pid : victims) ::kill(pid, SIGKILL);
  release();
  for (const pid_t pid : victims) {
    EXPECT_TRUE(eventually([pid] {
      const char state = processState(pid);
      return state == 0 || state == 'Z';
    })) << "process " << pid << " outlived the power cut";
  }
}

// The run: a lease, the helper's daemon stopped, `install`, a reinstall of a newer executable.
// Each step goes on only while the power is on; the lease stays with the test, as its client
// keeps the tunnel descriptor. The drive is remembered as "leased" after the lease, when asked.
class Scenario {
 public:
  enum class From { Lease, Install };
  Scenario(std::string newer, From from, PowercutFs* checkpointAfterLease)
      : newer_(std::move(newer)), from_(from), checkpoint_(checkpointAfterLease) {}
  std::atomic<bool> cut{false};
  std::atomic<bool> done{false};
  std::optional<Lease> lease;

  void operator()() {
    if (from_ == From::Install || lease_()) install();
    done = true;
  }

 private:
  bool on() const { return !cut.load(); }
  bool serving() {
    return eventually([&] { return cut.load() || daemonIdle(); }) && on();
  }
  bool lease_() {
    Daemon daemon;
    if (!daemon.serving()) return false;
    lease.emplace(Lease::open());
    auto prepared = lease->prepare();
    if (!on() || !prepared.ok() || !prepared->ok) return false;
    auto activated = lease->activate();
    if (!on() || !activated.ok() || !activated->ok) return false;
    auto stopped = lease->stop();
    if (!on() || !stopped.ok() || !stopped->ok) return false;
    lease->close();
    lease.reset();
    if (daemon.stop().status != 0 || !on()) return false;
    if (checkpoint_) {
      EXPECT_TRUE(checkpoint_->command("checkpoint leased").contains("checkpoint"));
    }
    return true;
  }
  void install() {
    for (const std::string& helper : {helperPath(), newer_}) {
      const Outcome installed = run({helper, "install", "--uid", std::to_string(ClientUID)});
      if (!on()) return;
      EXPECT_EQ(installed.status, 0) << installed.output;
      if (installed.status != 0 || !serving()) return;
    }
  }

  std::string newer_;
  From from_;
  PowercutFs* checkpoint_;
};

// What a path held after each step that replaced or removed it, from the drive's log: the
// content hash of the renamed file, or "" for none.
std::vector<std::string> statesOf(const std::string& path, const std::vector<Json>& log) {
  std::vector<std::string> states{""};
  for (const auto& op : log) {
    if (op.value("op", "") == "rename" && op.value("to", "") == path) states.push_back(op.value("hash", ""));
    if (op.value("op", "") == "unlink" && op.value("path", "") == path) states.push_back("");
  }
  return states;
}

std::string hashOf(const std::string& path) {
  return pathExists(path) ? powercut::contentHash(readFile(path)) : "";
}

// What survived of one path: "before" or "after" the last step that changed it, or a
// violation's text.
std::string judge(const std::string& what, const std::string& path, const std::vector<Json>& log,
                  const std::string& now) {
  const std::vector<std::string> states = statesOf(onDrive(path), log);
  const std::string& after = states.back();
  const std::string before = states.size() > 1 ? states[states.size() - 2] : "";
  if (now == after) return after.empty() ? "none" : "after";
  if (now == before) return before.empty() ? "none" : "before";
  if (now.empty()) return what + " lost: a whole one stood before the last step and after it";
  return what + " torn: " + std::to_string(readFile(path).size()) + " bytes that no step wrote whole";
}

std::string logText(const std::vector<Json>& log) {
  std::string out;
  for (const auto& op : log) out += op.dump() + "\n";
  return out;
}

struct CutOutcome {
  std::string journal;     // "none", "before", "after"
  std::string executable;  // "none", "old", "new"
  bool changesInForce = false;
  std::vector<std::string> violations;
};

class PowerCut : public FlowTest {
 protected:
  PowerCut() : FlowTest({.variedServices = true}) {}

  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped()) return;
    // The newer executable: the same program with bytes of its own behind it.
    const std::string older = readFile(helperPath());
    newer_ = "/usr/local/bin/quorvel-tun-helper-newer";
    std::ofstream(newer_, std::ios::binary) << older << "\nnewer build\n";
    std::filesystem::permissions(newer_, std::filesystem::perms(0755));
    olderHash_ = powercut::contentHash(older);
    newerHash_ = powercut::contentHash(readFile(newer_));
  }

  // One run stopped at `point`, the power cut there, the helper started afresh. A point after
  // the lease starts from the drive as the lease left it.
  CutOutcome cutAt(PowercutFs& drive, const Point& point, std::vector<Json>* recorded = nullptr) {
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});
    const Json before = networkNow();
    CutOutcome out;
    const auto from = point.kind != Point::Kind::End && point.seq <= leasedAt_ ? Scenario::From::Lease
                      : recorded                                               ? Scenario::From::Lease
                                                                               : Scenario::From::Install;
    const std::string arm = point.kind == Point::Kind::Before  ? "arm before " + std::to_string(point.seq)
                            : point.kind == Point::Kind::After ? "arm after " + std::to_string(point.seq)
                                                               : "arm none";
    for (const std::string& line : {std::string(from == Scenario::From::Lease ? "restore fresh" : "restore leased"), arm}) {
      const Json answer = drive.command(line);
      if (answer.contains("error")) {
        out.violations.push_back(answer.dump());
        return out;
      }
    }

    Scenario scenario(newer_, from, recorded ? &drive : nullptr);
    std::thread runner([&scenario] { scenario(); });
    EXPECT_TRUE(eventually([&] { return scenario.done.load() || drive.stopped(); }));
    const Json status = drive.command("status");
    scenario.cut = true;
    EXPECT_FALSE(status.contains("error")) << status.dump();
    if (point.kind != Point::Kind::End && !status.value("stopped", false)) {
      out.violations.push_back("the run ended before it reached the point: it took another course");
    } else if (point.kind != Point::Kind::End) {
      const Json at = status.value("at", Json::object());
      if (at.value("op", "") != point.op.value("op", "") || at.value("seq", 0) != point.op.value("seq", 0))
        out.violations.push_back("stopped at " + at.dump() + ", not at the operation recorded");
    }
    Json cutAnswer;
    powerCut(drive.pid(), [&] { cutAnswer = drive.command("cut"); });
    runner.join();
    EXPECT_TRUE(cutAnswer.contains("dropped")) << cutAnswer.dump();

    // What survived, after the operations that acted: the one held before it acted did not.
    std::vector<Json> log = drive.log();
    if (point.kind == Point::Kind::Before)
      std::erase_if(log, [&](const Json& op) { return op.value("seq", std::uint64_t{0}) >= point.seq; });
    if (recorded) *recorded = log;
    out.changesInForce = networkNow() != before;
    out.journal = judge("journal", JournalPath, log, hashOf(JournalPath));
    const std::string now = hashOf(InstalledHelperPath);
    const std::string exe = judge("installed executable", InstalledHelperPath, log, now);
    out.executable = now.empty() ? "none" : now == olderHash_ ? "old" : now == newerHash_ ? "new" : exe;
    const std::string job = judge("job file", JobFilePath, log, hashOf(JobFilePath));
    for (const std::string& verdict : {out.journal, exe, job}) {
      if (verdict != "none" && verdict != "before" && verdict != "after") out.violations.push_back(verdict);
    }
    if (out.changesInForce && !journalExists()) out.violations.push_back("no journal while changes are in force");

    // The next boot: launchd forgets what ran and starts the job whose file survived; without
    // one, the helper is started as before its installation.
    if (simState()["jobs"].contains(HelperLabel)) run({"/bin/launchctl", "bootout", "system/" + HelperLabel});
    std::optional<Daemon> daemon;
    const std::size_t jobLog = readFile(JobLogPath).size();
    bool loaded = false;
    if (pathExists(JobFilePath)) {
      const Outcome bootstrap = run({"/bin/launchctl", "bootstrap", "system", JobFilePath});
      loaded = bootstrap.status == 0;
      if (!loaded) out.violations.push_back("launchd cannot load the job file: " + bootstrap.output);
    } else {
      daemon.emplace();
    }
    // Until it answers, or ends (launchd notes the exit of its daemon in the job's log).
    const auto ended = [&] {
      if (daemon) return !daemon->alive();
      return !loaded || readFile(JobLogPath).find("exited", jobLog) != std::string::npos;
    };
    std::string answer;
    if (!eventually([&] { return daemonIdle(&answer) || ended(); }) || answer != IdlePong) {
      out.violations.push_back("the helper does not answer as idle after the cut: " + answer + " " +
                               (daemon ? daemon->output() : readFile(JobLogPath)));
    }
    const bool kept = scenario.lease && scenario.lease->tunnel.valid();
    const std::string left = unrestored(before, kept ? TunnelKept::Yes : TunnelKept::No);
    if (!left.empty()) out.violations.push_back("not restored: " + left);

    // Off again.
    if (scenario.lease) scenario.lease->close();
    powerCut(drive.pid(), [] {});
    return out;
  }

  // The points of a run: just before each operation that changes the drive, just after each
  // flush, and its end.
  std::vector<Point> pointsOf(const std::vector<Json>& log) {
    std::vector<Point> out;
    for (const auto& op : log) {
      const auto seq = op.value("seq", std::uint64_t{0});
      out.push_back({Point::Kind::Before, seq, op});
      if (op.value("flush", false)) out.push_back({Point::Kind::After, seq, op});
    }
    out.push_back({});
    return out;
  }

  // The operations of a whole run, cut at its end; where the lease ends among them.
  std::vector<Json> recordedRun(PowercutFs& drive, Mutation mutation) {
    std::vector<Json> log;
    const CutOutcome whole = cutAt(drive, Point{}, &log);
    if (mutation == Mutation::None) {
      EXPECT_EQ(whole.violations, std::vector<std::string>{}) << "the drive's operations:\n" << logText(log);
    }
    const Json leased = drive.command("restore leased");
    EXPECT_TRUE(leased.contains("operations")) << leased.dump();
    leasedAt_ = leased.value("operations", std::uint64_t{0});
    return log;
  }

  std::uint64_t leasedAt_ = 0;  // operations of the lease: later points start from its checkpoint
  std::string newer_;
  std::string olderHash_, newerHash_;
};

TEST_F(PowerCut, EveryPointOfALeaseAndTwoInstallsComesBack) {
  PowercutFs drive(Mutation::None);
  ASSERT_TRUE(drive.mounted());
  const std::vector<Json> log = recordedRun(drive, Mutation::None);
  ASSERT_FALSE(HasFailure());
  const std::vector<Point> points = pointsOf(log);
  int flushes = 0;
  for (const auto& op : log) flushes += op.value("flush", false) ? 1 : 0;

  std::map<std::string, int> journals, executables;
  int inForce = 0, cut = 0;
  for (const Point& point : points) {
    SCOPED_TRACE("cut " + point.label());
    const CutOutcome out = cutAt(drive, point);
    EXPECT_EQ(out.violations, std::vector<std::string>{});
    if (HasFailure()) break;
    ++cut;
    ++journals[out.journal];
    ++executables[out.executable];
    inForce += out.changesInForce ? 1 : 0;
  }
  std::printf("power cuts: %d points (%zu operations that change the drive, %d of them flushes, %llu in the lease); "
              "%d left changes in force; journal that survived:",
              cut, log.size(), flushes, static_cast<unsigned long long>(leasedAt_), inForce);
  for (const auto& [k, n] : journals) std::printf(" %s %d", k.c_str(), n);
  std::printf("; installed executable:");
  for (const auto& [k, n] : executables) std::printf(" %s %d", k.c_str(), n);
  std::printf("\n");
  RecordProperty("power_cut_points", cut);
  RecordProperty("power_cut_points_with_changes_in_force", inForce);
  EXPECT_EQ(static_cast<std::size_t>(cut), points.size());
}

// The sweep must catch a writer that leaves out either flush of its atomic write: the drive
// ignores them, as the writer's own mutation would. The lease comes first, so the first point
// that fails is one of the journal's.
TEST_F(PowerCut, AMissingFlushLosesTheJournalAndTheSweepFindsWhere) {
  struct Case {
    Mutation mutation;
    const char* name;
  } const cases[] = {{Mutation::DirectoryFlush, "the directory's flush after the rename"},
                     {Mutation::FileFlush, "the file's flush before the rename"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("without ") + c.name);
    PowercutFs drive(c.mutation);
    ASSERT_TRUE(drive.mounted());
    const std::vector<Json> log = recordedRun(drive, c.mutation);
    if (HasFailure()) return;
    bool found = false;
    for (const Point& point : pointsOf(log)) {
      const CutOutcome out = cutAt(drive, point);
      if (HasFailure()) return;
      if (out.violations.empty()) continue;
      std::printf("without %s: cut %s finds: %s\n", c.name, point.label().c_str(), out.violations.front().c_str());
      EXPECT_NE(out.violations.front().find("journal"), std::string::npos) << out.violations.front();
      found = true;
      break;
    }
    EXPECT_TRUE(found) << "no point found the journal lost";
  }
}

}  // namespace
}  // namespace e2e
