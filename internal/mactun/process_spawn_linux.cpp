#include "mactun/process_spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mactun {
namespace {

// Where the held child keeps what it still needs once 0, 1 and 2 are set up.
constexpr int ChildGateFd = 3;
constexpr int ChildStatusFd = 4;
// Descriptors are first moved at least this high, so that no dup2 onto 0 to 4 can overwrite one
// that is still needed.
constexpr int ChildScratchFloor = 10;
constexpr rlim_t MaxDescriptorsToClose = 1 << 16;

// The child's end: reports why it could not start the tool, and exits.
[[noreturn]] void childFailed(int statusFd, int err) {
  [[maybe_unused]] const ssize_t n = ::write(statusFd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the child between fork and exec, so it makes async-signal-safe calls only: the other
// threads of the helper may have held any lock at the fork.
[[noreturn]] void runHeldChild(const char* path, char* const argv[], int output, int gate, int status, int maxFd) {
  const int st = ::fcntl(status, F_DUPFD_CLOEXEC, ChildScratchFloor);
  if (st < 0) childFailed(status, errno);
  const int out = ::fcntl(output, F_DUPFD, ChildScratchFloor);
  if (out < 0) childFailed(st, errno);
  const int g = ::fcntl(gate, F_DUPFD, ChildScratchFloor);
  if (g < 0) childFailed(st, errno);

  // A group of its own, so that a time-out also reaches whatever the tool left running.
  ::setpgid(0, 0);
  // Nothing blocked and every catchable signal at its default: a tool must not inherit the
  // helper's blocked SIGTERM/SIGINT or any ignored signal (an ignored SIGPIPE would change how
  // a tool ends on a closed pipe).
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0) childFailed(st, errno);
  if (devNull != STDIN_FILENO) {
    if (::dup2(devNull, STDIN_FILENO) < 0) childFailed(st, errno);
    ::close(devNull);
  }
  // One pipe for both, so the output keeps the order in which the tool wrote it.
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) childFailed(st, errno);
  if (::dup2(g, ChildGateFd) < 0 || ::dup2(st, ChildStatusFd) < 0) childFailed(st, errno);
  ::fcntl(ChildStatusFd, F_SETFD, FD_CLOEXEC);
  // No descriptor of ours reaches the tool, not even one a library opened without
  // close-on-exec, and none of another held child's gates stays open here.
  if (::close_range(ChildStatusFd + 1, ~0U, 0) != 0) {
    for (int fd = ChildStatusFd + 1; fd < maxFd; ++fd) ::close(fd);
  }

  // Held until the parent has recorded us; if it dies first, the gate ends and so do we.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(ChildGateFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::close(ChildGateFd);

  ::execve(path, argv, ToolEnvironment);
  childFailed(ChildStatusFd, errno);
}

int descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MaxDescriptorsToClose;
  return static_cast<int>(std::min(limit.rlim_cur, MaxDescriptorsToClose));
}

}  // namespace

Result<heldChild> spawnHeld(const char* path, char* const argv[], int outputWrite) {
  // A socket for the gate: sending on it never raises SIGPIPE when the child is gone.
  int gatePair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gatePair) != 0) return Error::sys(errno, "socketpair");
  UniqueFd gate(gatePair[0]), childGate(gatePair[1]);
  auto status = makePipe();
  if (!status.ok()) return status.error();
  const int maxFd = descriptorLimit();

  const pid_t pid = ::fork();
  if (pid < 0) return Error::sys(errno, "fork");
  if (pid == 0) runHeldChild(path, argv, outputWrite, childGate.get(), status->write.get(), maxFd);

  heldChild child;
  child.pid_ = pid;
  child.gate_ = std::move(gate);
  child.status_ = std::move(status->read);
  // The child does the same; whichever comes first, the group exists once we return.
  ::setpgid(pid, pid);
  return child;
}

Result<pid_t> heldChild::release() {
  const char go = 1;
  // A child that failed before the gate has reported why on the status pipe.
  while (::send(gate_.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  gate_.reset();
  int err = 0;
  std::size_t filled = 0;
  while (filled < sizeof err) {
    const ssize_t n = ::read(status_.get(), reinterpret_cast<char*>(&err) + filled, sizeof err - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  status_.reset();
  const pid_t pid = pid_;
  if (filled == 0) {  // the status pipe closed at the exec: the tool runs
    pid_ = -1;
    return pid;
  }
  // The child exits by itself after reporting; the destructor's kill finds it gone or ending.
  return Error::sys(filled == sizeof err && err != 0 ? err : EIO);
}

Result<UniqueFd> watchProcessExit(pid_t pid) {
  // A pidfd (Linux 5.3) polls readable when the process exits; it is close-on-exec by default.
  // The child is not reaped yet, so the pid cannot have been reused.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Error::sys(errno, "pidfd_open");
  return UniqueFd(static_cast<int>(fd));
}

Result<std::optional<processStart>> processStartOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<processStart>();
    return Error::sys(errno, "open " + path);
  }
  char buffer[1024];
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer + filled, sizeof buffer - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ESRCH) return std::optional<processStart>();  // it ended while we read
      return Error::sys(errno, "read " + path);
    }
    if (n == 0 || (filled += static_cast<std::size_t>(n)) == sizeof buffer) break;
  }
  // "pid (comm) state ppid ...": the name may hold anything, so fields count from the last ')'.
  // The state is field 3 and the start time (clock ticks since boot) field 22.
  const std::string_view text(buffer, filled);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error::msg("unreadable " + path);
  std::vector<std::string_view> fields;
  std::size_t at = close + 1;
  while (at < text.size() && fields.size() < 20) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 20) return Error::msg("unreadable " + path);
  processStart start;
  start.start = std::string(fields[19]);
  start.exited = fields[0] == "Z" || fields[0] == "X";
  return std::optional<processStart>(std::move(start));
}

}  // namespace mactun
