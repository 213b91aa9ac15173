#include "mactun/system_calls.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mactun/system_calls_platform.hpp"

namespace mactun::sys {
namespace {

// Runs `call` until a signal no longer interrupts it; its result, with errno as it left it.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

Error failure(std::string_view what) { return Error::sys(errno, what); }

}  // namespace

Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) {
  const int fd = retryInterrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return failure("open " + path);
  return UniqueFd(fd);
}

Result<UniqueFd> openat(int directory, const std::string& name, int flags, mode_t mode) {
  const int fd = retryInterrupted([&] { return ::openat(directory, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return failure("open " + name);
  return UniqueFd(fd);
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
    const std::size_t n = MACTUN_TRY(read(fd, bytes + filled, size - filled, what));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<int> poll(std::span<pollfd> fds, int timeoutMs, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int wait = timeoutMs;
  for (;;) {
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
    if (ready >= 0) return ready;
    if (errno != EINTR) return failure(what);
    if (timeoutMs < 0) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  }
}

Result<UniqueFd> accept(int listeningSocket, std::string_view what) {
  const int fd = retryInterrupted([&] { return platform::acceptCloseOnExec(listeningSocket); });
  if (fd < 0) return failure(what);
  return UniqueFd(fd);
}

Result<std::size_t> recvmsg(int socket, msghdr* message, int flags, std::string_view what) {
  const ssize_t n = retryInterrupted([&] { return ::recvmsg(socket, message, flags); });
  if (n < 0) return failure(what);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> sendmsg(int socket, const msghdr* message, int flags, std::string_view what) {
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
  if (retryInterrupted([&] { return ::chown(path.c_str(), owner, group); }) != 0) return failure("chown " + path);
  return Error();
}

Error fsync(int fd, std::string_view what) {
  if (retryInterrupted([&] { return ::fsync(fd); }) != 0) return failure(what);
  return Error();
}

Result<int> fcntl(int fd, int command, int argument, std::string_view what) {
  const int result = retryInterrupted([&] { return ::fcntl(fd, command, argument); });
  if (result == -1) return failure(what);
  return result;
}

}  // namespace mactun::sys
