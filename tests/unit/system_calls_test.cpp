#include "mactun/system_calls.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace mactun {
namespace {

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// SIGUSR1 handled without SA_RESTART, so that it makes a blocked call fail with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// The number of the system call thread `tid` of this process sleeps in; -1 while it runs,
// -2 once it is gone.
long blockedSyscall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!file) return -2;
  std::string first;
  file >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

// Waits until the thread sleeps in one of `calls`; false when it ends first.
bool waitBlockedIn(pid_t tid, const std::set<long>& calls, const std::atomic<bool>& ended) {
  for (;;) {
    if (ended.load()) return false;
    if (calls.contains(blockedSyscall(tid))) return true;
    std::this_thread::yield();
  }
}

struct BlockingCall {
  const char* name;
  std::set<long> syscalls;  // where the call sleeps, by the system's numbering
  // Blocks until a byte is written to the pipe whose read end it gets; the call's failure.
  std::function<Error(int readEnd)> run;
};

// A call interrupted by a signal is repeated inside the wrapper: the thread goes back to sleep
// in the same system call, and the call ends with the event it waited for, not with EINTR.
TEST(SystemCalls, InterruptedCallsAreRepeated) {
  const InterruptingSignal handler;
  std::set<long> pollCalls{SYS_ppoll};
#ifdef SYS_poll
  pollCalls.insert(SYS_poll);
#endif
  const std::vector<BlockingCall> cases = {
      {"read", {SYS_read},
       [](int readEnd) {
         char byte = 0;
         auto n = sys::read(readEnd, &byte, 1);
         if (n.ok() && (*n != 1 || byte != 'x')) return Error::msg("read the wrong byte");
         return n.error();
       }},
      {"poll without a time-out", pollCalls,
       [](int readEnd) {
         pollfd fds[1] = {{readEnd, POLLIN, 0}};
         auto ready = sys::poll(fds, -1);
         if (ready.ok() && (*ready != 1 || fds[0].revents != POLLIN)) return Error::msg("woke without the byte");
         return ready.error();
       }},
      {"waitpid", {SYS_wait4},
       [](int readEnd) {
         const pid_t child = ::fork();
         if (child == 0) {
           char byte = 0;
           ::_exit(::read(readEnd, &byte, 1) == 1 ? 0 : 1);
         }
         int status = -1;
         auto reaped = sys::waitpid(child, &status, 0);
         if (reaped.ok() && (*reaped != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
           return Error::msg("reaped the wrong end");
         }
         return reaped.error();
       }},
  };
  for (const BlockingCall& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = makePipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error().text();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    Error outcome;
    std::thread blocked([&] {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      outcome = c.run(pipe->read.get());
      ended.store(true);
    });
    while (tid.load() == 0) std::this_thread::yield();

    ASSERT_TRUE(waitBlockedIn(tid.load(), c.syscalls, ended));
    const int before = interruptions.load();
    ASSERT_EQ(::pthread_kill(blocked.native_handle(), SIGUSR1), 0);
    while (interruptions.load() == before) std::this_thread::yield();
    // Back in the call after the handler ran: only a repeat gets it there.
    EXPECT_TRUE(waitBlockedIn(tid.load(), c.syscalls, ended)) << outcome.text();

    ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
    blocked.join();
    EXPECT_FALSE(outcome) << outcome.text();
  }
}

struct FailedCall {
  const char* name;
  std::function<Error()> call;
  int errnum;
  std::string text;  // before ": <system message>"
};

// A failure keeps the errno and says which operation failed; `what` replaces the call's name.
TEST(SystemCalls, FailuresKeepTheErrnoAndNameTheOperation) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  theirs.reset();
  char byte = 'x';
  iovec iov{&byte, 1};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;

  const std::vector<FailedCall> cases = {
      {"read of a closed descriptor", [&] { return sys::read(-1, &byte, 1).error(); }, EBADF, "read"},
      {"named read", [&] { return sys::read(-1, &byte, 1, "read /the/file").error(); }, EBADF, "read /the/file"},
      {"open of a missing file", [] { return sys::open("/nonexistent/mactun", O_RDONLY).error(); }, ENOENT,
       "open /nonexistent/mactun"},
      {"openat of a missing name", [] { return sys::openat(AT_FDCWD, "/nonexistent/x", O_RDONLY).error(); }, ENOENT,
       "open /nonexistent/x"},
      {"waitpid for a stranger", [] { return sys::waitpid(1, nullptr, 0).error(); }, ECHILD, "waitpid"},
      {"fsync of a pipe", [&] { return sys::fsync(pipe->read.get()); }, EINVAL, "fsync"},
      {"accept on a pipe", [&] { return sys::accept(pipe->read.get()).error(); }, ENOTSOCK, "accept"},
      // A closed peer is an error, never a SIGPIPE that would end this process.
      {"send to a closed peer", [&] { return sys::sendmsg(ours.get(), &message, 0).error(); }, EPIPE, "sendmsg"},
  };
  for (const FailedCall& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_EQ(err.code(), c.errnum);
    EXPECT_TRUE(err.is(c.errnum));
    EXPECT_EQ(err.text(), c.text + ": " + std::strerror(c.errnum));
  }
}

// Every descriptor the layer opens is close-on-exec, whether or not the caller asked.
TEST(SystemCalls, OpenedDescriptorsAreCloseOnExec) {
  auto file = sys::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto relative = sys::openat(AT_FDCWD, "/dev/null", O_WRONLY);
  ASSERT_TRUE(relative.ok()) << relative.error().text();
  for (const UniqueFd* fd : {&*file, &*relative}) {
    auto flags = sys::fcntl(fd->get(), F_GETFD);
    ASSERT_TRUE(flags.ok()) << flags.error().text();
    EXPECT_NE(*flags & FD_CLOEXEC, 0);
  }
  auto written = sys::write(relative->get(), "abc", 3);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, 3u);
}

}  // namespace
}  // namespace mactun
