// End-to-end test harness. Each tests/e2e/<name>_test.cpp becomes its own executable that ctest
// runs inside one macos-sandbox (through run-in-sandbox.sh, which also checks that the host
// is unchanged afterwards). A flow test derives from FlowTest (flow_fixture.hpp), which starts
// every test from the simulated Mac it asks for, and uses the helpers below to run programs (as
// root or as the client, UID 501), drive the simulator and read its state and log. The daemon,
// raw connections to it and its processes: daemon_fixture.hpp. What a lease changes and when it
// counts as given back: network.hpp. Leases through the client library: lease_support.hpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mactun/unique_fd.hpp"

namespace e2e {

using Json = nlohmann::ordered_json;
// The one owner of a descriptor, here as in the helper.
using mactun::UniqueFD;
using namespace std::chrono_literals;

inline constexpr uid_t ClientUID = 501;

// The bound of every wait for an event (an answer, a socket, an exit, a log line): far beyond
// what a sanitizer build on a loaded two-core machine needs, so that it only ever ends a hang.
// A test never waits for a guessed time; the event itself ends each wait.
inline constexpr std::chrono::milliseconds HangBound = std::chrono::minutes(5);

struct Outcome {
  std::string output;  // standard output and standard error together
  int status = -1;     // exit status, or 128 + signal
  bool timedOut = false;
};

struct RunOptions {
  std::optional<uid_t> uid;                   // run as this user (its group too); default: as we are
  std::optional<std::vector<std::string>> env;  // exact environment; default: ours
  std::chrono::milliseconds timeout = HangBound;  // killed after this (a hang)
  std::string cwd;                            // default: ours
};

RunOptions asUser(uid_t uid);

// The calling thread acts with `uid` (and the group of the same number) as its effective IDs for
// the scope's life, to connect as another user: the kernel takes a peer's credentials at connect
// time. Only this thread: glibc's seteuid changes every thread of the process, which would make
// another thread's root-only work (the power-cut drive's control socket, say) fail meanwhile.
// Back to root at the end, or the test aborts: the rest of it needs root.
class ThreadActingAs {
 public:
  explicit ThreadActingAs(uid_t uid);
  ~ThreadActingAs();
  ThreadActingAs(const ThreadActingAs&) = delete;
  ThreadActingAs& operator=(const ThreadActingAs&) = delete;
  // 0, or the errno of the change that failed (the thread is root again then).
  int error() const { return error_; }

 private:
  static void backToRoot();
  int error_ = 0;
};
RunOptions withEnvironment(std::vector<std::string> env);

// Runs a program (argv[0] is its path) and waits for it.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program that keeps running while the test goes on (a daemon, a client); killed and reaped
// when the object goes away unless it has ended by then.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& options = {});
  Background(Background&&) noexcept;
  Background& operator=(Background&&) = delete;
  ~Background();
  pid_t pid() const { return pid_; }
  // wait has returned: the program has ended (or was killed) and is reaped.
  bool ended() const { return result_.has_value(); }
  // Waits for the end (or kills it after the time-out) and returns its output and status.
  Outcome wait(std::chrono::milliseconds timeout = HangBound);
  // Output collected so far (reads what is available without blocking).
  const std::string& output();

 private:
  pid_t pid_ = -1;
  UniqueFD out_;
  std::string collected_;
  std::optional<Outcome> result_;
};

// The simulator's control command: simctl ARGS... (fails the test when it fails).
Outcome simctl(const std::vector<std::string>& args);
Json simState();
std::vector<Json> simLog();
// Invocation records of one tool ("route", ...), in order.
std::vector<Json> simLog(const std::string& tool);

// Waits until a tool run that a `simctl fault ... pause` holds is in the log and waits for
// SIGUSR1, which lets it go on; returns its pid (0 when none came). The helper ends a tool after
// its time-out: send the signal soon.
pid_t waitForPausedTool(std::chrono::milliseconds timeout = HangBound);

// Captured macOS tool output (tests/testdata/macos-tools/NAME).
std::string fixture(const std::string& name);
// The build's helper executable. Inside the sandbox: a copy of it in /usr/local/bin, which the
// client's UID can run wherever the build tree is (a directory it cannot enter, for one).
std::string helperPath();

bool insideSandbox();

// Polls `done` every 20 ms until it is true or `timeout` passes; returns its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = HangBound);

// Sockets bound to `path` in this network namespace: a listener and the server end of every
// connection to it that its server has not closed yet, whether queued or accepted. A session
// closes its end last, so this falling tells that a client's session has ended.
std::size_t serverEndsOf(const std::string& path);

// The helper's fixed paths, and those of its installation.
inline const std::string RuntimeDirectory = "/var/run/com.quorvel.vpn.tunnel";
inline const std::string ControlSocketPath = RuntimeDirectory + "/control.sock";
inline const std::string DaemonLockPath = RuntimeDirectory + "/daemon.lock";
inline const std::string StateDirectory = "/Library/Application Support/QuorvelVPN-Tunnel";
inline const std::string JournalPath = StateDirectory + "/recovery.json";
inline const std::string HelperLabel = "com.quorvel.vpn.tunnel-helper";
inline const std::string HelperToolsDirectory = "/Library/PrivilegedHelperTools";
inline const std::string LaunchDaemonsDirectory = "/Library/LaunchDaemons";
inline const std::string InstalledHelperPath = HelperToolsDirectory + "/" + HelperLabel;
inline const std::string JobFilePath = LaunchDaemonsDirectory + "/" + HelperLabel + ".plist";
// The simulator's record of every tool run, one JSON object a line.
inline const std::string InvocationLogPath = "/var/db/macos-sim/invocations.jsonl";
// What the simulated launchd keeps of the job's output.
inline const std::string JobLogPath = "/var/db/macos-sim/jobs/" + HelperLabel + ".log";

// The build's reference client (quorvel-tun-client); inside the sandbox a copy, as the helper.
std::string clientPath();
// A program of the build as another UID can run it: inside the sandbox a copy in /usr/local/bin,
// since the build tree may lie below a directory that UID cannot enter (a checkout in root's
// home); outside it, the build's own.
std::string reachableCopy(const std::string& built);

bool pathExists(const std::string& path);
// A file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// The lines of a sanitizer report in a program's output; empty when there is none.
std::string sanitizerReport(const std::string& output);

}  // namespace e2e
