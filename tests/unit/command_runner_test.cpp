#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mactun/cancel_scope.hpp"
#include "mactun/command_runner.hpp"
#include "mactun/unique_fd.hpp"
#include "process_view.hpp"

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef UNDER_THREAD_SANITIZER
#define UNDER_THREAD_SANITIZER 0
#endif

namespace mactun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory holding the tools (small /bin/sh scripts) of one test.
class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "runner-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string tool(const std::string& name, const std::string& body) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The text of a run: the output on success, "error: <text>" on failure.
std::string outcome(const Result<std::string>& r) { return r.ok() ? r.value() : "error: " + r.error().text(); }

TEST_F(CommandRunnerTest, OutputAndErrorText) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    std::string want;  // "<path>" stands for the tool's path
  };
  const Case cases[] = {
      {"silent success", "exit 0", {}, ""},
      {"long ASCII output is quoted up to 256 characters",
       "printf '%0300d' 0 | tr 0 a; exit 3", {}, "error: <path> failed: exit status 3: " + std::string(256, 'a')},
      {"two-byte characters are counted as characters",
       "i=0; while [ $i -lt 300 ]; do printf '\\303\\251'; i=$((i+1)); done; exit 1", {},
       "error: <path> failed: exit status 1: " + repeat("\xc3\xa9", 256)},
      {"one line with its line break", "echo line; exit 1", {}, "error: <path> failed: exit status 1: line\n"},
      {"standard error is output too", "echo 'warning: odd' >&2; exit 0", {}, "warning: odd\n"},
      {"both streams keep the order of writing", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5", {},
       "1\n2\n3\n4\n5\n"},
      {"output is returned unchanged", "printf '  a\\tb  \\n\\n'", {}, "  a\tb  \n\n"},
      {"killed by a signal", "echo partial; kill -KILL $$", {}, "error: <path> failed: signal: killed: partial\n"},
      // The output ends well before the tool does: its exit still decides the run.
      {"runs on after closing its output", "echo before; exec >&- 2>&-; sleep 1; exit 3", {},
       "error: <path> failed: exit status 3: before\n"},
      {"runs on after closing its output, then succeeds", "echo before; exec >&- 2>&-; sleep 1", {}, "before\n"},
      {"arguments one for one, no shell", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", {"a b", "", "$HOME", "*", "'q'"},
       "[a b][][$HOME][*]['q']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tool("tool", c.body);
    std::string want = c.want;
    if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(outcome(systemRunner().run(path, c.args)), want);
  }
}

TEST_F(CommandRunnerTest, ToolThatCannotStartKeepsTheSystemCause) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer turns vfork into fork, so the child's report never reaches the parent's memory.
  GTEST_SKIP() << "vfork is a fork under ThreadSanitizer";
#endif
  const std::string missing = file("missing");
  const auto r = systemRunner().run(missing, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), missing + " failed: No such file or directory: ");
  EXPECT_TRUE(r.error().notFound());
}

TEST_F(CommandRunnerTest, EndedScopeStartsNothing) {
  const std::string marker = file("started");
  const std::string path = tool("tool", "touch '" + marker + "'");
  const CancelScope scope = CancelScope::background().child();
  scope.cancel();
  const Runner run = contextRunner(scope);
  const auto r = run.run(path, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), path + " failed: scope cancelled: ");
  EXPECT_TRUE(r.error().is(ECANCELED));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(systemRunner().run(path, {}).ok()) << "the process's root scope never refuses";
}

// Sets variables of our own environment for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* before = ::getenv(name.c_str());
      saved_.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, before] : saved_) {
      if (before) {
        ::setenv(name.c_str(), before->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The tool sees only what the runner gives it, whatever state the helper is in: its own
// environment, a blocked or ignored signal, or a descriptor opened without close-on-exec.
TEST_F(CommandRunnerTest, ToolGetsAFixedCleanStart) {
  const std::string probe = file("leak-probe");
  std::ofstream(probe) << "x";
  UniqueFD inheritable(::open(probe.c_str(), O_RDONLY));
  UniqueFD cloexec(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(inheritable.valid() && cloexec.valid());

  const ScopedEnv env({{"PATH", "/opt/elsewhere/bin"}, {"LC_ALL", "de_DE.UTF-8"}, {"FOO", "bar"}});
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {}, previousTerm{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previousTerm), 0);

  // The tool's own report (tool_probe.cpp) on every platform; on Linux also a shell that reads
  // its state from /proc, as no program of ours does.
  std::vector<std::pair<const char*, std::string>> tools = {{"the tool's own view", MACTUN_TOOL_PROBE}};
#if defined(__linux__)
  tools.emplace_back("the view through /proc",
                     tool("tool",
                          "echo \"stdin $(readlink /proc/$$/fd/0)\"\n"
                          // A builtin loop, not grep: the shell blocks every signal
                          // while it starts a child, and a child would read that mask.
                          "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\";; esac; "
                          "done < /proc/$$/status\n"
                          "echo \"pgid-is-own $([ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo yes)\"\n"
                          "echo \"helper-descriptors $(for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c leak-probe)\"\n"
                          "tr '\\0' '\\n' < /proc/$$/environ"));
#endif
  std::vector<std::pair<const char*, Result<std::string>>> runs;
  for (const auto& [name, path] : tools) runs.emplace_back(name, systemRunner().run(path, {probe}));

  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  for (const auto& [name, r] : runs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string seen = *r;
    const std::string ignoredTag = "SigIgn:\t";
    const auto at = seen.find(ignoredTag);
    ASSERT_NE(at, std::string::npos) << seen;
    const auto end = seen.find('\n', at);
    const unsigned long long ignored =
        std::stoull(seen.substr(at + ignoredTag.size(), end - at - ignoredTag.size()), nullptr, 16);
    seen.erase(at, end + 1 - at);
    EXPECT_EQ(seen,
              "stdin /dev/null\n"
              "SigBlk:\t0000000000000000\n"
              "pgid-is-own yes\n"
              "helper-descriptors 0\n"
              "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\nLANG=C\n");
    // The C library's own reserved signals (on Linux 32 up to SIGRTMIN) may be left ignored in
    // a child; no one sends those to a tool. Every other signal must be at its default.
    for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
#if defined(__linux__)
      if (sig >= 32 && sig < SIGRTMIN) continue;
#endif
      EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " ignored";
    }
  }
}

TEST_F(CommandRunnerTest, OutputPastTheLimitFailsInsteadOfBeingCut) {
#if UNDER_THREAD_SANITIZER
  // No threads here, and checking every byte of 16 MiB twice over can outlast the time-out.
  GTEST_SKIP() << "too slow under the thread sanitizer";
#endif
  const std::string path = tool("tool", "yes | head -c 17000000");
  const auto r = systemRunner().run(path, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), path + " failed: output longer than 16 MiB: " + repeat("y\n", 128));
}

TEST_F(CommandRunnerTest, ConcurrentRunsShareNothing) {
  const std::string path = tool("tool", "i=0; while [ $i -lt 200 ]; do echo \"$1\"; i=$((i+1)); done");
  const Runner run = contextRunner(CancelScope::background().child());
  std::vector<std::optional<Result<std::string>>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = run.run(path, {std::to_string(i)}); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]->ok()) << results[i]->error().text();
    EXPECT_EQ(results[i]->value(), repeat(std::to_string(i) + "\n", 200));
  }
}

TEST_F(CommandRunnerTest, CancellingTheScopeKillsTheRunningTool) {
  testing::ToolChannel running(file("running"));
  ASSERT_TRUE(running.valid()) << running.error();
  const std::string path = tool("tool", "echo started; echo running > \"$1\"; exec sleep 60");
  const CancelScope scope = CancelScope::background().child();
  std::thread canceller([&] {
    running.readLine();
    scope.cancel();
  });
  const auto r = contextRunner(scope).run(path, {running.path()});
  running.release();  // should the tool never have said so
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), path + " failed: signal: killed: started\n");
}

// The 5-second time-out. Each case takes that long, so they run as separate tests.
struct TimeoutCase {
  const char* name;
  const char* body;       // the tool
  bool underSystemRunner;
  const char* wantCause;  // the error text between "<path> failed: " and ": <output>"
  const char* wantOutputStart;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ToolTimeoutTest : public CommandRunnerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ToolTimeoutTest, ToolIsKilledAtTheDeadline) {
  const TimeoutCase& c = GetParam();
  const std::string pidFile = file("grandchild.pid");
  const std::string path = tool("tool", std::string(c.body) + "\n");
  const Runner run = c.underSystemRunner ? systemRunner() : contextRunner(CancelScope::background().child());
  const auto started = std::chrono::steady_clock::now();
  const auto r = run.run(path, {pidFile});
  // A guard against hanging until the tool ends by itself (60 s), not a speed goal.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(r.ok());
  const std::string prefix = path + " failed: " + c.wantCause + ": " + c.wantOutputStart;
  EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix);
  if (std::ifstream in(pidFile); in) {
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Killed with its group, it ends at once; else only by itself after 60 s.
    EXPECT_TRUE(testing::waitForExit(pid, 30s)) << "the tool's group was not killed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ToolTimeoutTest,
    ::testing::Values(
        TimeoutCase{"SleeperUnderSystemRunner", "echo waiting; exec sleep 60", true, "signal: killed", "waiting\n"},
        TimeoutCase{"SleeperUnderContextRunner", "sleep 60", false, "signal: killed", ""},
        TimeoutCase{"EndlessWriter", "exec yes", true, "signal: killed", "y\ny\n"},
        // The output ends at once, the tool does not: its exit is watched until the deadline.
        TimeoutCase{"ClosesItsOutputAndRunsOn", "echo closing; exec >&- 2>&-; exec sleep 60", false, "signal: killed",
                    "closing\n"},
        // The tool itself exits at once, but a child it left in its group holds the output open.
        TimeoutCase{"GrandchildHoldsTheOutput", "sleep 60 & echo $! > \"$1\"; echo left", true, "deadline exceeded",
                    "left\n"}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mactun
