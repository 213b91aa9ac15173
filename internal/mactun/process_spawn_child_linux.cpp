#include "mactun/process_spawn_child_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mactun/process_spawn.hpp"

namespace mactun {
namespace {

constexpr rlim_t MaxDescriptorsToClose = 1 << 16;
constexpr std::size_t PIDDigits = 24;

// The kernel's own sigaction record, for resetting a disposition without the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] void childFailed(const ChildPlan& plan, int err) {
  *plan.failure = err != 0 ? err : EIO;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

std::size_t putDecimal(char* at, unsigned long value) {
  char digits[PIDDigits];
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
  if (start == 0 || end <= start || room < PIDDigits + 2 + (end - start)) return 0;
  std::size_t n = putDecimal(text, static_cast<unsigned long>(pid));
  text[n++] = ' ';
  for (std::size_t i = start; i < end; ++i) text[n++] = stat[i];
  text[n++] = '\n';
  return n;
}

void recordSelf(const ChildPlan& plan) {
  const long pid = ::syscall(SYS_getpid);
  char text[PIDDigits + 64];
  const std::size_t length = ownRecordText(text, sizeof text, pid);
  if (length == 0) childFailed(plan, EIO);
  if (::syscall(SYS_write, plan.record, text, length) != static_cast<long>(length)) childFailed(plan, EIO);
}

// Makes `fd` the descriptor `target`, inherited by the tool (already so when they are one).
void placeAt(const ChildPlan& plan, int fd, int target) {
  if (fd == target) {
    if (::syscall(SYS_fcntl, fd, F_SETFD, 0) < 0) childFailed(plan, errno);
  } else if (::syscall(SYS_dup3, fd, target, 0) < 0) {
    childFailed(plan, errno);
  }
}

// Marks every descriptor from 3 on close-on-exec: one close_range (Linux 5.11), or one fcntl per
// possible descriptor on an older kernel.
void closeOursOnExec() {
  if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  rlim_t last = MaxDescriptorsToClose;
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = std::min(limit.rlim_cur, MaxDescriptorsToClose);
  }
  for (rlim_t fd = 3; fd < last; ++fd) ::syscall(SYS_fcntl, static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The child, from vfork to exec. All signals are blocked on entry. Every call is needed:
//   fcntl    only when the output descriptor is one of 0, 1 and 2 (ours were closed), to move it
//            out of the way of the dups below;
//   setpgid  a group of its own, so that a time-out reaches whatever the tool left running;
//   rt_sigaction, one per catchable signal: every disposition at its default;
//   openat   the null device for standard input;
//   dup3 x3  standard input, output and error;
//   close_range  no descriptor of ours reaches the tool;
//   openat, read, close, write  only with tool records on: the record, from /proc/self/stat;
//   rt_sigprocmask  an empty mask; execve.
[[noreturn]] void runChild(const ChildPlan& plan) {
  int out = plan.output;
  if (out < 3) {
    const long moved = ::syscall(SYS_fcntl, out, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) childFailed(plan, errno);
    out = static_cast<int>(moved);
  }

  // A group of its own, so that a time-out also reaches whatever the tool left running.
  ::syscall(SYS_setpgid, 0, 0);
  // Every catchable signal at its default: a tool must not inherit an ignored signal (an
  // ignored SIGPIPE would change how a tool ends on a closed pipe), nor a handler of ours (the
  // exec would reset a handler, but one that ran here, before it, would run in our memory).
  const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(unsigned long));
  }

  // Standard input from the null device; the descriptor opened here goes with the exec.
  const long devNull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) childFailed(plan, errno);
  placeAt(plan, static_cast<int>(devNull), STDIN_FILENO);
  // One pipe for both, so the output keeps the order in which the tool wrote it.
  placeAt(plan, out, STDOUT_FILENO);
  placeAt(plan, out, STDERR_FILENO);
  // No descriptor of ours reaches the tool, not even one a library opened without close-on-exec.
  closeOursOnExec();

  // The record exists before the tool's first instruction, whatever becomes of the parent.
  if (plan.record >= 0) recordSelf(plan);

  // Nothing blocked: not the helper's blocked SIGTERM/SIGINT, nor what the parent blocked for
  // the vfork.
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan.path, plan.argv, ToolEnvironment);
  childFailed(plan, errno);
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
