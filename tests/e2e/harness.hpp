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

struct Outcome {
  std::string output;  // standard output and standard error together
  int status = -1;     // exit status, or 128 + signal
  bool timedOut = false;
};

struct RunOptions {
  std::optional<uid_t> uid;                   // run as this user (its group too); default: as we are
  std::optional<std::vector<std::string>> env;  // exact environment; default: ours
  std::chrono::milliseconds timeout = 60s;    // killed after this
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
  Outcome wait(std::chrono::milliseconds timeout = 60s);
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

// Captured macOS tool output (tests/testdata/macos-tools/NAME).
std::string fixture(const std::string& name);
// The build's helper executable.
std::string helperPath();

bool insideSandbox();

// Polls `done` every 20 ms until it is true or `timeout` passes; returns its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e
