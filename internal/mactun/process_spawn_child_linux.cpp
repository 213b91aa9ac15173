#include "mactun/process_spawn_child_linux.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mactun/process_spawn.hpp"

namespace mactun {
namespace {

constexpr std::size_t PidDigits = 24;

// The kernel's own sigaction record, for resetting a disposition without the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] void childFailed(int statusFd, int err) {
  ::syscall(SYS_write, statusFd, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

std::size_t putDecimal(char* at, unsigned long value) {
  char digits[PidDigits];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
  return n;
}

// "<pid> <start>\n" with the start time of /proc/self/stat (field 22), the same text as
// processStartOf gives. Returns its length, or 0 when the file cannot be read.
std::size_t ownRecordText(char* text, std::size_t room, long pid) {
  char stat[1024];
  const long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t filled = 0;
  for (;;) {
    const long n = ::syscall(SYS_read, fd, stat + filled, sizeof stat - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == sizeof stat) break;
  }
  ::syscall(SYS_close, fd);
  std::size_t at = filled;
  while (at > 0 && stat[at - 1] != ')') --at;
  if (at == 0) return 0;
  // Fields from the state (field 3) on, each after one blank.
  int field = 2;
  std::size_t start = 0, end = 0;
  for (std::size_t i = at; i < filled; ++i) {
    if (stat[i] == ' ') {
      if (field == 22) {
        end = i;
        break;
      }
      ++field;
      if (field == 22) start = i + 1;
    }
  }
  if (start == 0 || end <= start || room < PidDigits + 2 + (end - start)) return 0;
  std::size_t n = putDecimal(text, static_cast<unsigned long>(pid));
  text[n++] = ' ';
  for (std::size_t i = start; i < end; ++i) text[n++] = stat[i];
  text[n++] = '\n';
  return n;
}

void recordSelf(int record, int statusFd) {
  const long pid = ::syscall(SYS_getpid);
  char text[PidDigits + 64];
  const std::size_t length = ownRecordText(text, sizeof text, pid);
  if (length == 0) childFailed(statusFd, EIO);
  if (::syscall(SYS_write, record, text, length) != static_cast<long>(length)) childFailed(statusFd, EIO);
}

// Makes `fd` (at least 3) the descriptor `target`, inherited by the tool.
void placeAt(int fd, int target, int statusFd) {
  if (::syscall(SYS_dup3, fd, target, 0) < 0) childFailed(statusFd, errno);
}

// The child, from vfork to exec. All signals are blocked on entry.
[[noreturn]] void runChild(const ChildPlan& plan) {
  // Both out of the way of 0, 1 and 2 first, so that no dup onto those overwrites them.
  const long st = ::syscall(SYS_fcntl, plan.status, F_DUPFD_CLOEXEC, 3);
  if (st < 0) childFailed(plan.status, errno);
  const int status = static_cast<int>(st);
  const long out = ::syscall(SYS_fcntl, plan.output, F_DUPFD_CLOEXEC, 3);
  if (out < 0) childFailed(status, errno);

  // A group of its own, so that a time-out also reaches whatever the tool left running.
  ::syscall(SYS_setpgid, 0, 0);
  // Every catchable signal at its default: a tool must not inherit an ignored signal (an
  // ignored SIGPIPE would change how a tool ends on a closed pipe), nor a handler of ours.
  const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(unsigned long));
  }

  // The parent opened the null device and the record: the child opens nothing itself but its
  // own /proc entry.
  const long devNull = ::syscall(SYS_fcntl, plan.devNull, F_DUPFD_CLOEXEC, 3);
  if (devNull < 0) childFailed(status, errno);
  placeAt(static_cast<int>(devNull), STDIN_FILENO, status);
  // One pipe for both, so the output keeps the order in which the tool wrote it.
  placeAt(static_cast<int>(out), STDOUT_FILENO, status);
  placeAt(static_cast<int>(out), STDERR_FILENO, status);
  // No descriptor of ours reaches the tool, not even one a library opened without close-on-exec.
  if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.maxFd; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }

  // The record exists before the tool's first instruction, whatever becomes of the parent.
  if (plan.record >= 0) recordSelf(plan.record, status);

  // Nothing blocked: not the helper's blocked SIGTERM/SIGINT, nor what the parent blocked for
  // the vfork.
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan.path, plan.argv, ToolEnvironment);
  childFailed(status, errno);
}

// vfork in a frame of its own: the child leaves it only through exec or exit.
__attribute__((noinline)) pid_t vforkChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  return pid;
}

}  // namespace

pid_t startChild(const ChildPlan& plan, int& forkError) {
  // Blocked around the vfork, so that no handler of ours runs in the child before it has reset
  // them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = vforkChild(plan);
  forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

}  // namespace mactun
