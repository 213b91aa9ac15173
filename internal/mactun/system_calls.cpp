/*
 * Implements the sys wrappers: each makes its call, repeats it while EINTR interrupts it, and
 * turns a failure into an Error that carries errno and an operation text. The anonymous-namespace
 * helpers are shared by all of them: retryInterrupted runs the loop, failure reads errno right
 * after the call, withPath builds texts such as "mkdir /path", and succeeded maps a 0 or -1
 * result. Descriptors come back owned by UniqueFD. The platform namespace supplies close-on-exec
 * creation and the send flag.
 */
#include "mactun/system_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mactun/system_calls_platform.hpp"

namespace mactun::sys {
namespace {

// Runs `call` until a signal no longer interrupts it; its result, with errno as it left it.
template <typename Call>
auto retryInterrupted(Call call) {
  // Only -1 together with EINTR repeats the call. Any other result, including other failures, is
  // returned with errno untouched so that failure can still read it.
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Reads errno at this point, so it must run before anything else can change errno. An empty what
// gives the bare system message.
Error failure(std::string_view what) { return what.empty() ? Error::sys(errno) : Error::sys(errno, what); }

// "<operation> <path>" for the calls whose errors name their path.
std::string withPath(std::string_view operation, std::string_view path) {
  std::string text(operation);
  text += ' ';
  text += path;
  return text;
}

Error succeeded(int result, std::string_view what) { return result == 0 ? Error() : failure(what); }

}  // namespace

Result<UniqueFD> open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is added to every open, and the path appears in the error text.
  const int fd = retryInterrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return failure("open " + path);
  return UniqueFD(fd);
}

Result<std::size_t> read(int fd, void* buffer, std::size_t size, std::string_view what) {
  const ssize_t n = retryInterrupted([&] { return ::read(fd, buffer, size); });
  if (n < 0) return failure(what);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> write(int fd, const void* data, std::size_t size, std::string_view what) {
  const ssize_t n = retryInterrupted([&] { return ::write(fd, data, size); });
  if (n < 0) return failure(what);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> readFull(int fd, void* buffer, std::size_t size, std::string_view what) {
  char* const bytes = static_cast<char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    // A read may return fewer bytes than asked, so the loop asks for the remainder. A read of 0
    // ends the loop early, so a short count means end of file.
    const std::size_t n = MACTUN_TRY(read(fd, bytes + filled, size - filled, what));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<int> poll(std::span<pollfd> fds, int timeoutMs, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before the first wait, so each retry waits only for the time that is
  // left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int wait = timeoutMs;
  for (;;) {
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
    if (ready >= 0) return ready;
    if (errno != EINTR) return failure(what);
    // A negative timeout means no limit and is passed unchanged on every retry.
    if (timeoutMs < 0) continue;
    // Rounding up avoids a zero wait while a fraction of a millisecond remains. For example, with
    // 100 ms and a signal after 30.4 ms, left is 70 and the next wait is 70 ms. Once the deadline
    // has passed, poll runs once with 0, and the value is clamped to INT_MAX before the cast.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  }
}

Result<UniqueFD> accept(int listeningSocket, std::string_view what) {
  // The platform layer chooses how the descriptor becomes close-on-exec: accept4 with
  // SOCK_CLOEXEC, or accept followed by fcntl.
  const int fd = retryInterrupted([&] { return platform::acceptCloseOnExec(listeningSocket); });
  if (fd < 0) return failure(what);
  return UniqueFD(fd);
}

Result<std::size_t> sendmsg(int socket, const msghdr* message, int flags, std::string_view what) {
  // platform::SendFlags is ORed into the caller's flags, so that where the system has such a flag
  // a closed peer gives EPIPE instead of SIGPIPE.
  const ssize_t n = retryInterrupted([&] { return ::sendmsg(socket, message, flags | platform::SendFlags); });
  if (n < 0) return failure(what);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> recv(int socket, void* buffer, std::size_t size, int flags, std::string_view what) {
  const ssize_t n = retryInterrupted([&] { return ::recv(socket, buffer, size, flags); });
  if (n < 0) return failure(what);
  return static_cast<std::size_t>(n);
}

Error shutdown(int socket, int how, std::string_view what) {
  // shutdown and setsockopt are called once, without the EINTR loop.
  if (::shutdown(socket, how) != 0) return failure(what);
  return Error();
}

Error setsockopt(int socket, int level, int option, const void* value, socklen_t size, std::string_view what) {
  if (::setsockopt(socket, level, option, value, size) != 0) return failure(what);
  return Error();
}

Result<pid_t> waitpid(pid_t pid, int* status, int options, std::string_view what) {
  const pid_t reaped = retryInterrupted([&] { return ::waitpid(pid, status, options); });
  if (reaped < 0) return failure(what);
  return reaped;
}

Error chown(const std::string& path, uid_t owner, gid_t group) {
  return succeeded(retryInterrupted([&] { return ::chown(path.c_str(), owner, group); }), withPath("chown", path));
}

Result<struct stat> lstat(const std::string& path) {
  struct stat status {};
  if (retryInterrupted([&] { return ::lstat(path.c_str(), &status); }) != 0) return failure(withPath("lstat", path));
  return status;
}

Result<struct stat> fstat(int fd, std::string_view what) {
  struct stat status {};
  if (retryInterrupted([&] { return ::fstat(fd, &status); }) != 0) return failure(what);
  return status;
}

Error mkdir(const std::string& path, mode_t mode) {
  return succeeded(retryInterrupted([&] { return ::mkdir(path.c_str(), mode); }), withPath("mkdir", path));
}

Error chmod(const std::string& path, mode_t mode) {
  return succeeded(retryInterrupted([&] { return ::chmod(path.c_str(), mode); }), withPath("chmod", path));
}

Error fchmod(int fd, mode_t mode, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::fchmod(fd, mode); }), what);
}

Error rename(const std::string& from, const std::string& to) {
  // The error text names both paths, as "rename <from> <to>".
  return succeeded(retryInterrupted([&] { return ::rename(from.c_str(), to.c_str()); }),
                   withPath(withPath("rename", from), to));
}

Error unlink(const std::string& path, std::string_view what) {
  if (retryInterrupted([&] { return ::unlink(path.c_str()); }) == 0) return Error();
  // An empty what gives "remove <path>"; any other what replaces that text completely.
  return what.empty() ? failure(withPath("remove", path)) : failure(what);
}

Result<std::vector<std::string>> readDirectory(const std::string& path) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  DIR* opened = nullptr;
  // opendir signals failure with a null pointer, not -1, so retryInterrupted does not fit and the
  // loop is written out here.
  do {
    opened = ::opendir(path.c_str());
  } while (opened == nullptr && errno == EINTR);
  if (opened == nullptr) return failure(withPath("open", path));
  // The unique_ptr closes the directory on every return, including a read failure.
  const std::unique_ptr<DIR, Closer> listing(opened);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. errno is cleared first, so only a
    // failure leaves it nonzero.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return failure(withPath("read", path));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<std::string> getcwd() {
  // Working directories can be deeper than PATH_MAX; grow until getcwd is satisfied.
  std::string buffer(1024, '\0');
  // ERANGE means the buffer was too small, and the buffer doubles (1024, 2048, ...) until the path
  // fits. Any other error stops the loop.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return failure("getcwd");
    buffer.resize(buffer.size() * 2);
  }
  // Cutting at the first NUL leaves just the path out of the larger buffer.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

Error flock(int fd, int operation, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::flock(fd, operation); }), what);
}

Error ioctl(int fd, unsigned long request, void* argument, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::ioctl(fd, request, argument); }), what);
}

Result<UniqueFD> socket(int domain, int type, int protocol, std::string_view what) {
  // socket is called once, without the EINTR loop.
  const int fd = platform::socketCloseOnExec(domain, type, protocol);
  if (fd < 0) return failure(what);
  return UniqueFD(fd);
}

Error bind(int socket, const sockaddr* address, socklen_t size, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::bind(socket, address, size); }), what);
}

Error listen(int socket, int backlog, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::listen(socket, backlog); }), what);
}

Error connect(int socket, const sockaddr* address, socklen_t size, std::string_view what) {
  // connect is not wrapped in retryInterrupted, so EINTR comes back to the caller as the error.
  return succeeded(::connect(socket, address, size), what);
}

Error getsockopt(int socket, int level, int option, void* value, socklen_t* size, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::getsockopt(socket, level, option, value, size); }), what);
}

Error kill(pid_t pid, int signal, std::string_view what) {
  return succeeded(retryInterrupted([&] { return ::kill(pid, signal); }), what);
}

Error sigaction(int signal, const struct sigaction& action, struct sigaction* previous) {
  // The call is not repeated, and its error text is always "sigaction".
  return succeeded(::sigaction(signal, &action, previous), "sigaction");
}

Result<rlimit> getrlimit(int resource, std::string_view what) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return failure(what);
  return limit;
}

Error fsync(int fd, std::string_view what) { return succeeded(retryInterrupted([&] { return ::fsync(fd); }), what); }

Result<int> fcntl(int fd, int command, int argument, std::string_view what) {
  const int result = retryInterrupted([&] { return ::fcntl(fd, command, argument); });
  // Only -1 counts as a failure. Any other result, such as the flags read by F_GETFL, is returned
  // as it is.
  if (result == -1) return failure(what);
  return result;
}

}  // namespace mactun::sys
