#include "mactun/system_calls.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <functional>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/ioctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "process_view.hpp"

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

// Waits until the thread sleeps in one of `calls`; false when it ends first.
bool waitBlockedIn(testing::ThreadID thread, const std::set<long>& calls, const std::atomic<bool>& ended) {
  for (;;) {
    if (ended.load()) return false;
    if (calls.contains(testing::blockedSyscall(thread))) return true;
    std::this_thread::yield();
  }
}

struct BlockingCall {
  const char* name;
  std::set<long> syscalls;  // where the call sleeps, by the system's numbering where it has one
  // Blocks until a byte is written to the pipe whose read end it gets; the call's failure.
  std::function<Error(int readEnd)> run;
};

// A call interrupted by a signal is repeated inside the wrapper: the thread goes back to sleep
// in the same system call, and the call ends with the event it waited for, not with EINTR.
TEST(SystemCalls, InterruptedCallsAreRepeated) {
  const InterruptingSignal handler;
#if defined(__linux__)
  const std::set<long> readCalls{SYS_read}, waitCalls{SYS_wait4};
  std::set<long> pollCalls{SYS_ppoll};
#ifdef SYS_poll
  pollCalls.insert(SYS_poll);
#endif
#else
  // macOS tells only that a thread sleeps, not in which call: the thread does nothing else.
  const std::set<long> readCalls{testing::UnnamedCall}, pollCalls = readCalls, waitCalls = readCalls;
#endif
  const std::vector<BlockingCall> cases = {
      {"read", readCalls,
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
      {"waitpid", waitCalls,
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
    std::atomic<testing::ThreadID> tid{0};
    std::atomic<bool> ended{false};
    Error outcome;
    std::thread blocked([&] {
      tid.store(testing::currentThread());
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
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFD ours(pair[0]);
  UniqueFD theirs(pair[1]);
  theirs.reset();
#if defined(__APPLE__)
  // As on every connection the helper adopts: macOS has no per-send flag against SIGPIPE.
  const int on = 1;
  ASSERT_FALSE(sys::setsockopt(ours.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on));
#endif
  char byte = 'x';
  iovec iov{&byte, 1};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;

  const std::string missing = "/nonexistent/mactun";
  struct sigaction anyAction {};
  winsize size{};
  std::vector<FailedCall> cases = {
      {"read of a closed descriptor", [&] { return sys::read(-1, &byte, 1).error(); }, EBADF, "read"},
      {"named read", [&] { return sys::read(-1, &byte, 1, "read /the/file").error(); }, EBADF, "read /the/file"},
      {"open of a missing file", [&] { return sys::open(missing, O_RDONLY).error(); }, ENOENT, "open " + missing},
      {"lstat of a missing path", [&] { return sys::lstat(missing).error(); }, ENOENT, "lstat " + missing},
      {"fstat of a closed descriptor", [] { return sys::fstat(-1, "stat the file").error(); }, EBADF,
       "stat the file"},
      {"mkdir under a missing parent", [&] { return sys::mkdir(missing + "/x", 0755); }, ENOENT,
       "mkdir " + missing + "/x"},
      {"chmod of a missing path", [&] { return sys::chmod(missing, 0600); }, ENOENT, "chmod " + missing},
      {"fchmod of a closed descriptor", [] { return sys::fchmod(-1, 0600); }, EBADF, "fchmod"},
      {"rename of a missing path", [&] { return sys::rename(missing, missing + ".new"); }, ENOENT,
       "rename " + missing + " " + missing + ".new"},
      {"unlink of a missing path", [&] { return sys::unlink(missing); }, ENOENT, "remove " + missing},
      {"named unlink", [&] { return sys::unlink(missing, "clear the record"); }, ENOENT, "clear the record"},
      {"listing of a missing directory", [&] { return sys::readDirectory(missing).error(); }, ENOENT,
       "open " + missing},
      {"listing of a file", [] { return sys::readDirectory("/dev/null").error(); }, ENOTDIR, "open /dev/null"},
      {"flock of a closed descriptor", [] { return sys::flock(-1, LOCK_EX); }, EBADF, "flock"},
      {"ioctl no pipe knows", [&] { return sys::ioctl(pipe->read.get(), TIOCGWINSZ, &size); }, ENOTTY, "ioctl"},
      {"waitpid for a stranger", [] { return sys::waitpid(1, nullptr, 0).error(); }, ECHILD, "waitpid"},
      {"fsync of a closed descriptor", [] { return sys::fsync(-1); }, EBADF, "fsync"},
      {"socket of no family", [] { return sys::socket(-1, SOCK_STREAM, 0).error(); }, EAFNOSUPPORT, "socket"},
      {"bind on a pipe", [&] { return sys::bind(pipe->read.get(), nullptr, 0); }, ENOTSOCK, "bind"},
      {"listen on a pipe", [&] { return sys::listen(pipe->read.get(), 1, "listen unix /x"); }, ENOTSOCK,
       "listen unix /x"},
      {"connect on a pipe", [&] { return sys::connect(pipe->read.get(), nullptr, 0); }, ENOTSOCK, "connect"},
      {"accept on a pipe", [&] { return sys::accept(pipe->read.get()).error(); }, ENOTSOCK, "accept"},
      // An empty `what` leaves the system's message alone.
      {"getsockopt on a pipe, bare", [&] {
         int value = 0;
         socklen_t size = sizeof value;
         return sys::getsockopt(pipe->read.get(), SOL_SOCKET, SO_TYPE, &value, &size, "");
       }, ENOTSOCK, ""},
      // A closed peer is an error, never a SIGPIPE that would end this process.
      {"send to a closed peer", [&] { return sys::sendmsg(ours.get(), &message, 0).error(); }, EPIPE, "sendmsg"},
      {"kill of no process", [] { return sys::kill(std::numeric_limits<pid_t>::max(), 0); }, ESRCH, "kill"},
      {"sigaction of no signal", [&] { return sys::sigaction(0, anyAction); }, EINVAL, "sigaction"},
      {"getrlimit of no resource", [] { return sys::getrlimit(-1).error(); }, EINVAL, "getrlimit"},
  };
#if defined(__linux__)
  cases.push_back({"fsync of a pipe", [&] { return sys::fsync(pipe->read.get()); }, EINVAL, "fsync"});
  cases.push_back({"pidfd of no process", [] { return sys::pidfdOpen(0).error(); }, EINVAL, "pidfd_open"});
#endif
  for (const FailedCall& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_EQ(err.code(), c.errnum);
    EXPECT_TRUE(err.is(c.errnum));
    EXPECT_EQ(err.text(), c.text.empty() ? std::string(std::strerror(c.errnum)) : c.text + ": " + std::strerror(c.errnum));
  }
}

// Every descriptor the layer opens is close-on-exec, whether or not the caller asked.
TEST(SystemCalls, OpenedDescriptorsAreCloseOnExec) {
  auto file = sys::open("/dev/null", O_WRONLY);
  ASSERT_TRUE(file.ok()) << file.error().text();
#if defined(__linux__)
  auto listening = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);  // other flags kept
#else
  auto listening = sys::socket(AF_UNIX, SOCK_STREAM, 0);
#endif
  ASSERT_TRUE(listening.ok()) << listening.error().text();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t size = sizeof(sa_family_t);  // an unnamed address: Linux binds a free abstract name
#if !defined(__linux__)
  char directory[] = "/tmp/mactun-cloexec-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string socketPath = std::string(directory) + "/s";
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  size = sizeof address;
#endif
  ASSERT_FALSE(sys::bind(listening->get(), reinterpret_cast<const sockaddr*>(&address), size));
  ASSERT_FALSE(sys::listen(listening->get(), 1));
  size = sizeof address;
  ASSERT_EQ(::getsockname(listening->get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const UniqueFD clientOwner(client);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), size), 0);
  auto accepted = sys::accept(listening->get());
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
#if defined(__linux__)
  auto exitWatch = sys::pidfdOpen(::getpid());
#else
  auto exitWatch = sys::kqueue();
  ::unlink(socketPath.c_str());
  ::rmdir(directory);
#endif
  ASSERT_TRUE(exitWatch.ok()) << exitWatch.error().text();

  for (const UniqueFD* fd : {&*file, &*listening, &*accepted, &*exitWatch}) {
    auto flags = sys::fcntl(fd->get(), F_GETFD);
    ASSERT_TRUE(flags.ok()) << flags.error().text();
    EXPECT_NE(*flags & FD_CLOEXEC, 0);
  }
  auto written = sys::write(file->get(), "abc", 3);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, 3u);
}

// The listing holds every name but "." and "..", and nothing twice.
TEST(SystemCalls, ReadDirectoryListsEveryEntry) {
  char pattern[] = "/tmp/mactun-listing-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::vector<std::string> names{"a", ".hidden", "tool-1-2"};
  for (const std::string& name : names) {
    ASSERT_TRUE(sys::open(dir + "/" + name, O_WRONLY | O_CREAT | O_EXCL, 0600).ok());
  }
  auto listed = sys::readDirectory(dir);
  for (const std::string& name : names) ASSERT_FALSE(sys::unlink(dir + "/" + name));
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(std::multiset<std::string>(listed->begin(), listed->end()),
            std::multiset<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace mactun
