// The simulator as the helper meets it: a program with a state file, a lock, an invocation log
// and daemons of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "launchd.hpp"
#include "state.hpp"

namespace macossim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds stdout and stderr merged. status is the exit code, or 128 plus the signal number when the
// process was killed, as a shell reports it.
struct Outcome {
  std::string output;
  int status = -1;
};

class SimulatorProcess : public ::testing::Test {
 protected:
  // Each test gets its own state directory, so lock, state and log never cross between tests.
  void SetUp() override {
    char tmpl[] = "/tmp/macos-sim-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Boots out every job the state still lists, so no daemon started by a test outlives its
  // directory.
  void TearDown() override {
    run("simctl", {"dump"});  // leave nothing running: unload whatever a test loaded
    auto state = dump();
    for (auto& [label, job] : state["jobs"].items()) run("launchctl", {"bootout", "system/" + label});
    fs::remove_all(dir_);
  }

  // Runs the simulator under `name` with the test's state directory; `extraFD` is passed on.
  Outcome run(const std::string& name, const std::vector<std::string>& args, int extraFD = -1) {
    // Both pipe ends are close-on-exec. The simulator receives the write end only through dup2
    // onto descriptors 1 and 2, so EOF arrives once it, and anything that inherited its output,
    // has exited.
    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    // dup2 onto 9 leaves that copy inheritable, which lets a test check that the log lists
    // descriptors the caller passed on.
    if (extraFD >= 0) posix_spawn_file_actions_adddup2(&actions, extraFD, 9);
    std::vector<char*> argv{const_cast<char*>(name.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string envState = "MACOS_SIM_STATE_DIR=" + dir_;
    // Only these two entries reach the simulator; the first test checks that its log records
    // exactly this list.
    char* envp[] = {envState.data(), const_cast<char*>("LC_ALL=C"), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, MACOS_SIM_BINARY, &actions, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    Outcome r;
    char buf[4096];
    // Reads until EOF before waiting. A tool whose child keeps the output open would block here,
    // which is why those tests use startTool instead.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Parsed without exceptions: output that is not JSON gives a discarded value.
  Json dump() { return Json::parse(run("simctl", {"dump"}).output, nullptr, false); }

  // One parsed record per line of the invocation log, in the order the runs appended them.
  std::vector<Json> logRecords() {
    std::vector<Json> out;
    std::ifstream in(dir_ + "/invocations.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

  // Writes a plist with RunAtLoad set, so bootstrap starts the daemon at once. KeepAlive and
  // ExitTimeOut come from the arguments.
  std::string writeJob(const std::string& label, const std::vector<std::string>& program, int exitTimeOut,
                       bool keepAlive) {
    std::string args;
    for (const auto& a : program) args += "<string>" + a + "</string>";
    const std::string path = dir_ + "/" + label + ".plist";
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                        << "<key>Label</key><string>" << label << "</string>\n"
                        << "<key>ProgramArguments</key><array>" << args << "</array>\n"
                        << "<key>RunAtLoad</key><true/><key>KeepAlive</key>" << (keepAlive ? "<true/>" : "<false/>")
                        << "\n<key>ThrottleInterval</key><integer>0</integer><key>ExitTimeOut</key><integer>"
                        << exitTimeOut << "</integer>\n</dict></plist>\n";
    return path;
  }

  std::string dir_;
};

TEST_F(SimulatorProcess, StateOutlivesTheInvocationAndEveryRunIsLogged) {
  EXPECT_EQ(run("route", {"-n", "delete", "-inet", "default", "192.168.1.1"}).status, 0);
  EXPECT_EQ(run("route", {"-n", "get", "-inet", "1.1.1.1"}).output, "route: writing to routing socket: not in table\n");
  // When argv[0] is "macos-sim", argv[1] names the tool.
  EXPECT_EQ(run("macos-sim", {"route", "-n", "get", "-inet", "127.0.0.1"}).status, 0) << "tool named by argv[1]";

  // Opened without O_CLOEXEC and handed to run as descriptor 9.
  int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec: a leak the log must show
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet"}, fd).status, 0);
  ::close(fd);

  const auto records = logRecords();
  // Four runs give four records in run order.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["tool"], "route");
  EXPECT_EQ(records[0]["argv"], Json({"route", "-n", "delete", "-inet", "default", "192.168.1.1"}));
  EXPECT_EQ(records[0]["status"], 0);
  EXPECT_EQ(records[1]["status"], 0) << "route exits 0 when it finds no route";
  EXPECT_EQ(records[2]["tool"], "route");
  EXPECT_LE(records[3]["startMonoMicros"].get<std::int64_t>(), records[3]["endMonoMicros"].get<std::int64_t>());
  // The runs are sequential, so the third run ends before the fourth starts.
  EXPECT_LE(records[2]["endMicros"].get<std::int64_t>(), records[3]["startMicros"].get<std::int64_t>());
  EXPECT_EQ(records[3]["env"], Json({"MACOS_SIM_STATE_DIR=" + dir_, "LC_ALL=C"}));
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(records[3]["callerThread"], ::getpid()) << "started by our only thread";
  // What the caller passed on is listed; what the simulator opens itself is not.
  std::map<int, std::string> fds;
  for (const auto& e : records[3]["fds"]) fds[e["fd"].get<int>()] = e["target"].get<std::string>();
  EXPECT_EQ(fds[9], "/dev/null");
  EXPECT_EQ(fds.count(0) + fds.count(1) + fds.count(2), 3u);
  // The state directory's own lock and files never appear among the listed descriptors.
  for (const auto& [fd, target] : fds) EXPECT_EQ(target.find(dir_), std::string::npos) << fd;
}

TEST_F(SimulatorProcess, ControlArmsFaultsAndChangesTheNetwork) {
  // Only route runs whose arguments contain "-inet6" are counted. The add is match 1 and the first
  // delete is match 2, which fails with status 3; the second delete is match 3, past times 1. The
  // doubled backslash passes a literal backslash-n, which the simulator decodes to a newline.
  ASSERT_EQ(run("simctl", {"fault", "--tool", "route", "--match", "-inet6", "--nth", "2", "fail", "--status", "3",
                           "--output", "route: writing to routing socket: Network is down\\n"}).status, 0);
  ASSERT_EQ(run("simctl", {"fault", "--tool", "networksetup", "garbage", "--output", "\\xff\\xfe?"}).status, 0);
  // The gateway change waits for a netstat run whose arguments contain "-f inet".
  ASSERT_EQ(run("simctl", {"network", "--gateway", "192.168.1.254", "--at", "netstat", "-f inet"}).status, 0);

  EXPECT_EQ(run("simctl", {"interface", "add", "utun4"}).status, 0);
  const std::vector<std::string> add6utun{"-n", "add", "-inet6", "-net", "::/1", "-interface", "utun4"};
  const std::vector<std::string> del6utun{"-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun4"};
  EXPECT_EQ(run("route", add6utun).status, 0);
  const Outcome failed = run("route", del6utun);
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.output, "route: writing to routing socket: Network is down\n");
  EXPECT_EQ(run("route", del6utun).status, 0) << "the fault fired once";

  const Outcome garbage = run("networksetup", {"-listallnetworkservices"});
  EXPECT_EQ(garbage.status, 0);
  EXPECT_EQ(garbage.output, "\xff\xfe?");
  EXPECT_EQ(run("networksetup", {"-listallnetworkservices"}).output.substr(0, 13), "An asterisk (");

  // route get does not match the change, so the old gateway is still in place.
  EXPECT_NE(run("route", {"-n", "get", "1.1.1.1"}).output.find("gateway: 192.168.1.1\n"), std::string::npos)
      << "the change waits for netstat";
  EXPECT_NE(run("netstat", {"-rn", "-f", "inet"}).output.find("default            192.168.1.254 "), std::string::npos);

  const auto records = logRecords();
  ASSERT_GE(records.size(), 3u);
  // simctl runs leave no record, so index 0 is the route add and index 1 is the failed delete.
  EXPECT_EQ(records[1]["fault"], "fail");
  EXPECT_EQ(records[1]["status"], 3);

  // A reset clears the armed faults. An unknown action and an unknown subcommand are both
  // rejected.
  EXPECT_EQ(run("simctl", {"reset"}).status, 0);
  EXPECT_EQ(dump()["faults"], Json::array());
  EXPECT_NE(run("simctl", {"fault", "explode"}).status, 0);
  EXPECT_NE(run("simctl", {"frobnicate"}).status, 0);
}

// The tool is forked and execed directly, so the test can work on while it hangs. The poll allows
// up to 5 s for its record to appear.
TEST_F(SimulatorProcess, HangingToolLeavesTheStateUnlocked) {
  ASSERT_EQ(run("simctl", {"fault", "--tool", "netstat", "hang", "--seconds", "3600", "--output", "Routing tables\\n"}).status, 0);
  std::string envState = "MACOS_SIM_STATE_DIR=" + dir_;
  char* envp[] = {envState.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execle(MACOS_SIM_BINARY, "netstat", "-rn", nullptr, envp);
    ::_exit(127);
  }
  // Other tools go on while it hangs; its record is in the log before it sleeps.
  for (int i = 0; i < 500 && logRecords().empty(); ++i) std::this_thread::sleep_for(10ms);
  // This route run succeeds while netstat is still hanging, which shows the hanging tool does not
  // keep the lock.
  EXPECT_EQ(run("route", {"-n", "get", "-inet", "1.1.1.1"}).status, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still hanging";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  const auto records = logRecords();
  // Two records: the hanging netstat and the route run.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fault"], "hang");
}

TEST_F(SimulatorProcess, HangAfterActingLeavesTheChangeMade) {
  ASSERT_EQ(run("simctl", {"interface", "add", "utun4"}).status, 0);
  ASSERT_EQ(run("simctl", {"fault", "--tool", "route", "hang", "--after", "--seconds", "3600"}).status, 0);
  std::string envState = "MACOS_SIM_STATE_DIR=" + dir_;
  char* envp[] = {envState.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execle(MACOS_SIM_BINARY, "route", "-n", "add", "-inet", "-net", "10.9.0.0/16", "-interface", "utun4", nullptr,
             envp);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && logRecords().empty(); ++i) std::this_thread::sleep_for(10ms);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still hanging";
  EXPECT_NE(run("netstat", {"-rn", "-f", "inet"}).output.find("10.9/16"), std::string::npos)
      << "the route was added before the tool hung";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  const auto records = logRecords();
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0]["fault"], "hang");
}

// Traced: the first inet6 run is not counted, the first inet run is match 1, the second inet6 run
// is again not counted, and the second inet run is match 2. That run fails with the default status
// 1.
TEST_F(SimulatorProcess, ExactMatchCountsOnlyThatArgumentList) {
  ASSERT_EQ(run("simctl", {"fault", "--tool", "netstat", "--exact", "-rn -f inet", "--nth", "2", "fail"}).status, 0);
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet6"}).status, 0);
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet"}).status, 0);
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet6"}).status, 0) << "not counted: only contains the text";
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet"}).status, 1);
}

// posix_spawn passes on both the blocked mask and ignored dispositions. A signal n sets bit n-1,
// so SIGTERM (15) gives 0x4000 and SIGINT (2) gives 0x2.
TEST_F(SimulatorProcess, RecordsTheSignalStateItWasStartedWith) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);  // bit 15 of the mask
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto* previous = ::signal(SIGINT, SIG_IGN);  // bit 2
  run("netstat", {"-rn"});
  ::signal(SIGINT, previous);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  run("netstat", {"-rn"});
  const auto records = logRecords();
  ASSERT_EQ(records.size(), 2u);
  auto mask = [](const Json& text) { return std::stoull(text.get<std::string>(), nullptr, 16); };
  EXPECT_EQ(mask(records[0]["sigBlocked"]), 0x4000u);
  EXPECT_EQ(mask(records[1]["sigBlocked"]), 0u);
  // Signals ignored in both runs are masked out, which leaves only SIGINT.
  EXPECT_EQ(mask(records[0]["sigIgnored"]) & ~mask(records[1]["sigIgnored"]), 0x2u);
}

// Starts the simulator as `name` with its output on a pipe of ours; returns its pid.
pid_t startTool(const std::string& dir, const char* name, const std::vector<const char*>& args, int& output) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const std::string envState = "MACOS_SIM_STATE_DIR=" + dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    std::vector<char*> argv{const_cast<char*>(name)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(envState.c_str()), nullptr};
    ::execve(MACOS_SIM_BINARY, argv.data(), envp);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  output = pipefd[0];
  return pid;
}

// The tool exits 0 at once, while its child keeps the output open and ignores SIGTERM.
TEST_F(SimulatorProcess, ForkFaultExitsButItsChildKeepsTheOutputOpen) {
  ASSERT_EQ(run("simctl", {"fault", "--tool", "netstat", "fork", "--ignore-term", "--output", "partial\\n"}).status, 0);
  int out = -1;
  const pid_t pid = startTool(dir_, "netstat", {"-rn"}, out);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto records = logRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["fault"], "fork");
  const pid_t child = records[0]["child"].get<pid_t>();
  ASSERT_GT(child, 0);
  // The child shares the test's process group because the tool's group is inherited from the test.
  EXPECT_EQ(::getpgid(child), ::getpgid(0)) << "in the tool's process group";
  EXPECT_EQ(::kill(child, SIGTERM), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::kill(child, 0), 0) << "SIGTERM is ignored";
  char buf[64];
  // "partial\n" is 8 bytes. The read returns even though the child still holds the write end.
  EXPECT_EQ(::read(out, buf, sizeof buf), 8) << "partial\\n";
  ::kill(child, SIGKILL);
  // Once the child is killed, no writer is left, so the read returns end of file.
  EXPECT_EQ(::read(out, buf, sizeof buf), 0) << "end of output once the child is gone";
  ::close(out);
}

// 1000003 bytes are 100000 copies of "0123456789" plus 3 bytes. Offset 999990 is a multiple of 10,
// so the last 13 bytes are one full copy followed by "012".
TEST_F(SimulatorProcess, FloodWritesTheBytesAskedFor) {
  ASSERT_EQ(run("simctl", {"fault", "--tool", "netstat", "flood", "--bytes", "1000003", "--output", "0123456789"}).status, 0);
  const Outcome out = run("netstat", {"-rn"});
  EXPECT_EQ(out.status, 0);
  ASSERT_EQ(out.output.size(), 1000003u);
  EXPECT_EQ(out.output.substr(999990), "0123456789012");
}

// Each pass resets the state and arms a fresh fault. Without `after`, the route must be missing,
// because the caller dies before the tool acts.
TEST_F(SimulatorProcess, KillCallerEndsTheProcessThatRanTheTool) {
  const std::vector<const char*> add{"-n", "add", "-inet", "-net", "10.9.0.0/16", "-interface", "utun4"};
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "after the tool acted" : "before the tool acts");
    run("simctl", {"reset"});
    run("simctl", {"interface", "add", "utun4"});
    std::vector<std::string> arm{"fault", "--tool", "route", "kill-caller"};
    if (after) arm.push_back("--after");
    ASSERT_EQ(run("simctl", arm).status, 0);
    // The caller: a process that runs the tool and waits for it.
    const pid_t caller = ::fork();
    if (caller == 0) {
      int out = -1;
      const pid_t tool = startTool(dir_, "route", add, out);
      int status = 0;
      ::waitpid(tool, &status, 0);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string table = run("netstat", {"-rn", "-f", "inet"}).output;
    EXPECT_EQ(table.find("10.9/16") != std::string::npos, after) << table;
  }
}

TEST_F(SimulatorProcess, PausedToolWaitsForTheSignalThenActs) {
  run("simctl", {"interface", "add", "utun4"});
  ASSERT_EQ(run("simctl", {"fault", "--tool", "route", "pause"}).status, 0);
  int out = -1;
  const pid_t tool = startTool(dir_, "route", {"-n", "add", "-inet", "-net", "10.9.0.0/16", "-interface", "utun4"}, out);
  // The tool logs its record before it waits, so the record's appearance shows it has reached the
  // pause.
  for (int i = 0; i < 500 && logRecords().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logRecords().size(), 1u);
  EXPECT_EQ(logRecords()[0]["fault"], "pause");
  // netstat runs while the route run is paused, which shows the pause does not keep the lock.
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet"}).output.find("10.9/16"), std::string::npos) << "not yet";
  ::kill(tool, SIGUSR1);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out);
  EXPECT_NE(run("netstat", {"-rn", "-f", "inet"}).output.find("10.9/16"), std::string::npos);
  const auto records = logRecords();
  // The resumed run writes a second record for the same process. That record is flagged as
  // resumed, and its blocked mask is empty, as the test started the tool.
  ASSERT_EQ(records.size(), 4u);  // paused, netstat, the route run resumed, netstat
  EXPECT_EQ(records[2].value("resumed", false), true);
  EXPECT_EQ(records[2]["sigBlocked"], "0000000000000000");
}

TEST_F(SimulatorProcess, RefusedRouteChangeExitsZeroAndChangesNothing) {
  run("simctl", {"interface", "add", "utun4"});
  // Refusing applies only to route.
  EXPECT_NE(run("simctl", {"fault", "--tool", "netstat", "refuse"}).status, 0) << "only route refuses";
  ASSERT_EQ(run("simctl", {"fault", "--tool", "route", "--match", "add", "refuse"}).status, 0);
  ASSERT_EQ(run("simctl", {"fault", "--tool", "route", "--match", "delete", "refuse", "--reason", "entry in use"}).status,
            0);
  const std::vector<std::string> add{"-n", "add", "-inet", "-net", "10.9.0.0/16", "-interface", "utun4"};
  // Refusal uses route's usual answer "File exists", exits 0 and adds nothing. The next add
  // succeeds because times is 1.
  const Outcome refused = run("route", add);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.output,
            "route: writing to routing socket: File exists\nadd net 10.9.0.0: gateway utun4: File exists\n");
  EXPECT_EQ(run("netstat", {"-rn", "-f", "inet"}).output.find("10.9/16"), std::string::npos);
  ASSERT_EQ(run("route", add).status, 0);
  // The delete fault prints the --reason text in both lines and leaves the route in place.
  const Outcome inUse = run("route", {"-n", "delete", "-inet", "-net", "10.9.0.0/16", "-interface", "utun4"});
  EXPECT_EQ(inUse.status, 0);
  EXPECT_EQ(inUse.output,
            "route: writing to routing socket: entry in use\ndelete net 10.9.0.0: gateway utun4: entry in use\n");
  EXPECT_NE(run("netstat", {"-rn", "-f", "inet"}).output.find("10.9/16"), std::string::npos);
  // Index 0 is the refused add, since simctl runs leave no record.
  EXPECT_EQ(logRecords()[0]["fault"], "refuse");
}

class Launchctl : public SimulatorProcess {
 protected:
  // The skip comes before the base SetUp, so no temporary directory is made for a skipped test.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "launchctl bootstrap needs root, as on macOS";
    SimulatorProcess::SetUp();
  }

  // Polls for up to 5 s.
  static bool eventuallyGone(long pid) {
    for (int i = 0; i < 500 && processAlive(pid); ++i) std::this_thread::sleep_for(10ms);
    return !processAlive(pid);
  }

  // Returns 0 when the label is not loaded.
  long jobPID(const std::string& label) {
    auto j = dump()["jobs"];
    return j.contains(label) ? j[label]["pid"].get<long>() : 0;
  }
};

// Each launchctl exit status here is asserted together with its exact text.
TEST_F(Launchctl, BootstrapPrintBootoutFollowMacOS) {
  const std::string label = "com.example.sleeper";
  const std::string path = writeJob(label, {"/bin/sleep", "1000"}, 5, false);

  Outcome r = run("launchctl", {"print", "system/" + label});
  EXPECT_EQ(r.status, 113);
  EXPECT_EQ(r.output, "Could not find service \"" + label + "\" in domain for system\n");
  r = run("launchctl", {"bootout", "system/" + label});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "Boot-out failed: 3: No such process\n");

  r = run("launchctl", {"bootstrap", "system", path});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  const long pid = jobPID(label);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processAlive(pid));
  r = run("launchctl", {"print", "system/" + label});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "system/" + label + " = {\n\tactive count = 1\n\tpath = " + path +
                          "\n\ttype = LaunchDaemon\n\tstate = running\n\n\tprogram = /bin/sleep\n\targuments = {\n"
                          "\t\t/bin/sleep\n\t\t1000\n\t}\n\tpid = " + std::to_string(pid) + "\n}\n");
  r = run("launchctl", {"bootstrap", "system", path});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.output, "Bootstrap failed: 5: Input/output error\n");

  r = run("launchctl", {"bootout", "system/" + label});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(processAlive(pid)) << "bootout returns once the daemon is gone";
  EXPECT_EQ(run("launchctl", {"print", "system/" + label}).status, 113);
  EXPECT_EQ(run("launchctl", {"bootstrap", "system", dir_ + "/missing.plist"}).status, 2);
}

// With an exit timeout of 1 and TERM trapped, the daemon must be killed before bootout returns.
TEST_F(Launchctl, BootoutKillsADaemonThatIgnoresTermAfterItsExitTimeOut) {
  const std::string label = "com.example.stubborn";
  ASSERT_EQ(run("launchctl", {"bootstrap", "system",
                              writeJob(label, {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, 1, false)})
                .status,
            0);
  const long pid = jobPID(label);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(run("launchctl", {"bootout", "system/" + label}).status, 0);
  EXPECT_FALSE(processAlive(pid));
}

// launchd's "not yet", armed as faults: a bootout that answers 36 while the daemon still stops
// (here: until the test lets it), after which launchd forgets the job; and a label that launchd
// still holds for a few runs after a bootout, refusing bootstrap with 5 or 37 meanwhile.
TEST_F(Launchctl, BootoutInProgressLeavesTheJobUntilItsDaemonHasExited) {
  const std::string label = "com.example.slow-stopper";
  const std::string go = dir_ + "/go";
  // The daemon stops only after the test creates `go`, so the bootout stays in progress until
  // then.
  const std::string path = writeJob(
      label, {"/bin/sh", "-c", "trap 'until [ -e " + go + " ]; do sleep 0.01; done; kill $!; exit 0' TERM; sleep 1000 & wait"}, 15,
      true);
  ASSERT_EQ(run("launchctl", {"bootstrap", "system", path}).status, 0);
  const long pid = jobPID(label);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run("simctl", {"fault", "--tool", "launchctl", "--match", "bootout", "in-progress"}).status, 0);

  Outcome r = run("launchctl", {"bootout", "system/" + label});
  EXPECT_EQ(r.status, 36);
  EXPECT_EQ(r.output, "Boot-out failed: 36: Operation now in progress\n");
  EXPECT_EQ(run("launchctl", {"print", "system/" + label}).status, 0);
  r = run("launchctl", {"bootstrap", "system", path});
  EXPECT_EQ(r.status, 37);
  EXPECT_EQ(r.output, "Bootstrap failed: 37: Operation already in progress\n");
  // A second bootout while the daemon is still stopping answers 36 again.
  EXPECT_EQ(run("launchctl", {"bootout", "system/" + label}).status, 36);
  EXPECT_TRUE(processAlive(pid));

  std::ofstream(go) << "";
  EXPECT_TRUE(eventuallyGone(pid));
  // Polls for up to 5 s until launchd forgets the job.
  for (int i = 0; i < 500 && run("launchctl", {"print", "system/" + label}).status == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run("launchctl", {"print", "system/" + label}).status, 113);
  EXPECT_EQ(dump()["jobs"], Json::object());  // KeepAlive did not start it again
  EXPECT_EQ(run("launchctl", {"bootstrap", "system", path}).status, 0);
}

// With the default of 3 runs, the print and the two bootstraps that name the label use them up, so
// the fourth run, the print below, finds nothing.
TEST_F(Launchctl, HeldLabelRefusesBootstrapForItsRuns) {
  const std::string label = "com.example.held";
  const std::string path = writeJob(label, {"/bin/sleep", "1000"}, 5, true);
  for (const std::string status : {"5", "37"}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(run("launchctl", {"bootstrap", "system", path}).status, 0);
    const long pid = jobPID(label);
    ASSERT_EQ(run("simctl", {"fault", "--tool", "launchctl", "--match", "bootout", "hold", "--status", status}).status, 0);

    EXPECT_EQ(run("launchctl", {"bootout", "system/" + label}).status, 0);
    EXPECT_FALSE(processAlive(pid));
    EXPECT_EQ(run("launchctl", {"print", "system/" + label}).status, 0);  // held: 3 runs
    const Outcome r = run("launchctl", {"bootstrap", "system", path});
    EXPECT_EQ(r.status, std::stoi(status));
    EXPECT_EQ(r.output, status == "5" ? "Bootstrap failed: 5: Input/output error\n"
                                      : "Bootstrap failed: 37: Operation already in progress\n");
    EXPECT_EQ(run("launchctl", {"bootstrap", "system", path}).status, std::stoi(status));
    EXPECT_EQ(run("launchctl", {"print", "system/" + label}).status, 113);  // let go
    ASSERT_EQ(run("launchctl", {"bootstrap", "system", path}).status, 0);
    EXPECT_EQ(run("launchctl", {"bootout", "system/" + label}).status, 0);  // the fault fired once
  }
  // Each of these must be rejected when armed, so the valid combinations are limited to the ones
  // used above.
  const struct {
    std::vector<std::string> args;
  } refused[] = {
      {{"fault", "--tool", "launchctl", "--match", "bootstrap", "hold"}},
      {{"fault", "--tool", "route", "--match", "bootout", "in-progress"}},
      {{"fault", "--tool", "launchctl", "--match", "bootout", "hold", "--status", "1"}},
      {{"fault", "--tool", "launchctl", "--match", "bootout", "in-progress", "--status", "5"}},
  };
  for (const auto& c : refused) EXPECT_NE(run("simctl", c.args).status, 0) << c.args.back();
}

// After SIGKILL the test polls for up to 10 s until a new pid appears. starts counts both
// launches.
TEST_F(Launchctl, KeepAliveStartsTheDaemonAgain) {
  const std::string label = "com.example.phoenix";
  ASSERT_EQ(run("launchctl", {"bootstrap", "system", writeJob(label, {"/bin/sleep", "1000"}, 5, true)}).status, 0);
  const long first = jobPID(label);
  ASSERT_GT(first, 0);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  long second = 0;
  for (int i = 0; i < 1000 && (second == 0 || second == first); ++i) {
    std::this_thread::sleep_for(10ms);
    second = jobPID(label);
  }
  EXPECT_NE(second, first);
  EXPECT_TRUE(processAlive(second));
  EXPECT_EQ(dump()["jobs"][label]["starts"], 2);
  // A reset ends the job for good: no restart follows.
  const long supervisor = dump()["jobs"][label]["supervisor"].get<long>();
  // A reset ends the daemon and its supervisor, and clears the jobs, so KeepAlive has nothing left
  // to restart.
  EXPECT_EQ(run("simctl", {"reset"}).status, 0);
  EXPECT_FALSE(processAlive(second));
  EXPECT_TRUE(eventuallyGone(supervisor));
  EXPECT_EQ(dump()["jobs"], Json::object());
}

}  // namespace
}  // namespace macossim
