// End-to-end test harness. Each tests/e2e/<name>_test.cpp becomes its own executable that ctest
// runs inside one macos-sandbox (through run-in-sandbox.sh, which also checks that the host
// is unchanged afterwards). A flow test derives from SandboxTest, which starts every test from
// the default simulated network with an empty invocation log, and uses the helpers below to run
// programs (as root or as the client, UID 501), drive the simulator and read its state and log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::ordered_json;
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
  // Waits for the end (or kills it after the time-out) and returns its output and status.
  Outcome wait(std::chrono::milliseconds timeout = HangBound);
  // Output collected so far (reads what is available without blocking).
  const std::string& output();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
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

// The helper's fixed paths.
inline constexpr const char* RuntimeDirectory = "/var/run/com.quorvel.vpn.tunnel";
inline constexpr const char* ControlSocketPath = "/var/run/com.quorvel.vpn.tunnel/control.sock";
inline constexpr const char* DaemonLockPath = "/var/run/com.quorvel.vpn.tunnel/daemon.lock";
inline constexpr const char* StateDirectory = "/Library/Application Support/QuorvelVPN-Tunnel";
inline constexpr const char* JournalPath = "/Library/Application Support/QuorvelVPN-Tunnel/recovery.json";

// The build's reference client (quorvel-tun-client); inside the sandbox a copy, as the helper.
std::string clientPath();
// A program of the build as another UID can run it: inside the sandbox a copy in /usr/local/bin,
// since the build tree may lie below a directory that UID cannot enter (a checkout in root's
// home); outside it, the build's own.
std::string reachableCopy(const std::string& built);

// Sole owner of one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What came back on a control connection: one line, or the end of the connection.
struct Reply {
  std::optional<std::string> line;  // without its line feed (at the close: bytes without one)
  Fd descriptor;                    // the descriptor that arrived with the line, if any
  bool closed = false;              // the helper closed the connection (end of stream or reset)
  bool timedOut = false;
  Json json() const;                // the line parsed; a discarded value when there is none
};

// A raw connection to the helper's control socket, made under the given effective UID: the
// kernel records the peer's credentials at connect time, so the test itself stays root.
class ControlConnection {
 public:
  static ControlConnection connectAs(uid_t uid, const std::string& path = ControlSocketPath);
  bool connected() const { return socket_.valid(); }
  int connectError() const { return connectError_; }  // errno of a failed connect
  bool sendLine(const std::string& line);             // adds the line feed
  Reply receive(std::chrono::milliseconds timeout = HangBound);
  // Sends {"version":2,"command":COMMAND} and waits for what comes back.
  Reply request(const std::string& command, std::chrono::milliseconds timeout = HangBound);
  void close() { socket_.reset(); }

 private:
  Fd socket_;
  int connectError_ = 0;
  std::string pending_;  // bytes received behind the last line
};

// Waits until a ping of the authorized user answers that nobody holds the tunnel: a session
// gives the claim back only after its rollback and the close of its tunnel, so the lease is then
// undone in full. Returns the last answer ("(closed)" when none came).
bool waitUntilTunnelFree(std::string* lastAnswer = nullptr, std::chrono::milliseconds timeout = HangBound);

// What a lease changes and must give back: the simulated routing tables and network services.
Json routesAndDNS();

// The helper as launchd runs it: `serve --uid UID` as root, its output collected.
Background startDaemon(uid_t allowedUID = ClientUID);
// Waits until the daemon answers a ping of the authorized user: its start-up is complete (the
// socket is theirs, the signals are caught, connections are accepted).
bool waitUntilServing(std::chrono::milliseconds timeout = HangBound);
// Waits until something is at the control socket path (or is gone, with `present` false).
bool waitForSocket(bool present = true, std::chrono::milliseconds timeout = HangBound);
bool pathExists(const std::string& path);
// The lines of a sanitizer report in a program's output; empty when there is none.
std::string sanitizerReport(const std::string& output);

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e
