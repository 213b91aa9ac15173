#include "mactun/command_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/process_spawn.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

// The whole output is kept in memory. A tool that writes more than this is still drained (so
// it does not block on a full pipe) until it exits or the time-out kills it, but the run fails:
// a reader must never parse output that was silently cut.
constexpr std::size_t OutputLimit = 16u << 20;
constexpr std::size_t QuotedOutputChars = 256;
// Without a wake-up descriptor for a scope that can be cancelled, cancellation is noticed by
// looking this often.
constexpr int ScopeCheckIntervalMs = 50;

class CollectedOutput {
 public:
  // One read of what the pipe holds (one per wake-up, so that a tool writing without pause
  // cannot keep us from the deadline). False at end of file.
  bool readOnce(int fd) {
    char chunk[64 * 1024];
    const auto n = sys::read(fd, chunk, sizeof chunk);
    if (!n.ok()) return n.error().is(EAGAIN) || n.error().is(EWOULDBLOCK);
    if (*n == 0) return false;
    append(chunk, *n);
    return true;
  }

  // After a kill: takes what is already in the pipe, without waiting for writers that may
  // have escaped the tool's group (the pipe blocks, so each read waits for poll's word that it
  // will not). Bounded for the same reason.
  void takeRest(int fd) {
    for (int i = 0; i < 16; ++i) {
      pollfd ready{fd, POLLIN, 0};
      const auto polled = sys::poll({&ready, 1}, 0);
      if (!polled.ok() || *polled == 0) return;
      const std::size_t before = stored_ + dropped_;
      if (!readOnce(fd) || stored_ + dropped_ == before) return;
    }
  }

  bool overflowed() const { return dropped_ > 0; }
  std::string& text() { return text_; }

 private:
  void append(const char* data, std::size_t n) {
    const std::size_t keep = std::min(n, OutputLimit - stored_);
    text_.append(data, keep);
    stored_ += keep;
    dropped_ += n - keep;
  }

  std::string text_;
  std::size_t stored_ = 0;
  std::size_t dropped_ = 0;
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGFPE: return "floating point exception";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

// Why a tool that ended with `status` failed; success for exit status 0.
Error exitCause(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::msg("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::msg(std::move(text));
  }
  return Error::msg("wait status " + std::to_string(status));
}

// Ends the run early: the tool's whole group dies at once, then the tool is reaped. The tool's
// own end (normally "signal: killed") is the cause; if it had already exited with status 0,
// `why` is, since its output is incomplete.
Error stopTool(ToolProcess& tool, CollectedOutput& out, const Error& why) {
  tool.killGroup();
  const int status = tool.reap();
  out.takeRest(tool.outputFD());
  if (Error cause = exitCause(status)) return cause;
  return why;
}

// Waits for the tool's output to end and for the tool to exit, until `run` ends. Per run of a tool
// that ends its output by exiting, as tools do: a poll per wake-up (the output, and the scope's
// descriptor when it has one), a read per wake-up, and one waitpid that reaps the tool. Only a
// tool still running when its output has ended gets an exit watch (a pidfd) to poll, so that the
// time limit and the scope still hold while it runs on.
//
// `run` is a child of `scope` that nothing cancels by itself: it ends by its deadline, which the
// poll's time-out covers, or with `scope`, whose wake-up descriptor is polled (made once per scope,
// not per run); the root scope, which nothing cancels, needs none.
Error collect(const CancelScope& scope, const CancelScope& run, ToolProcess& tool, CollectedOutput& out) {
  const int scopeFD = scope.cancellable() ? scope.waitFD() : -1;
  bool outputOpen = true;
  std::optional<int> status;
  while (true) {
    if (run.done()) return stopTool(tool, out, run.reason());
    if (!outputOpen) {
      status = tool.tryReap();
      if (status.has_value()) break;
      if (Error failed = tool.watchExit()) return stopTool(tool, out, failed);
    }

    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = pollfd{outputOpen ? tool.outputFD() : tool.exitFD(), POLLIN, 0};
    if (scopeFD >= 0) fds[n++] = pollfd{scopeFD, POLLIN, 0};
    int timeout = pollTimeoutMs(run.deadline());
    if (scopeFD < 0 && scope.cancellable() && (timeout < 0 || timeout > ScopeCheckIntervalMs)) {
      timeout = ScopeCheckIntervalMs;
    }

    if (auto polled = sys::poll({fds, n}, timeout); !polled.ok()) return stopTool(tool, out, polled.error());
    if (fds[0].revents == 0) continue;
    if (outputOpen) {
      outputOpen = out.readOnce(tool.outputFD());
    } else {
      status = tool.reap();  // the exit watch says it has exited
      break;
    }
  }
  if (Error cause = exitCause(*status)) return cause;
  if (out.overflowed()) return Error::msg("output longer than " + std::to_string(OutputLimit >> 20) + " MiB");
  return Error();
}

Error toolFailure(std::string_view path, const Error& cause, std::string_view output) {
  std::string before(path);
  before += " failed: ";
  std::string after = ": ";
  after += truncateUTF8Chars(output, QuotedOutputChars);
  return Error::wrap(before, cause, after);
}

}  // namespace

Result<std::string> runTool(const CancelScope& scope, std::string_view path, const std::vector<std::string>& args) {
  // Counted from the call: start-up, the run and the collection of output all fit in it.
  // The child scope is released on every way out with `run`.
  const CancelScope run = scope.childWithTimeout(ToolTimeout);
  if (run.done()) return toolFailure(path, run.reason(), {});

  auto tool = ToolProcess::start(path, args);
  if (!tool.ok()) return toolFailure(path, tool.error(), {});

  CollectedOutput out;
  if (Error cause = collect(scope, run, *tool, out)) return toolFailure(path, cause, out.text());
  return std::move(out.text());
}

Runner contextRunner(CancelScope scope) {
  return Runner([scope = std::move(scope)](std::string_view path, const std::vector<std::string>& args) {
    return runTool(scope, path, args);
  });
}

Runner systemRunner() {
  return Runner([](std::string_view path, const std::vector<std::string>& args) {
    return runTool(CancelScope::background(), path, args);
  });
}

}  // namespace mactun
