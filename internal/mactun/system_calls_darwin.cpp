#include <cerrno>
#include <fcntl.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include "mactun/system_calls.hpp"
#include "mactun/system_calls_platform.hpp"

namespace mactun::sys {

namespace platform {

// macOS has neither SOCK_CLOEXEC nor accept4: the window before FD_CLOEXEC is closed for our
// own children by POSIX_SPAWN_CLOEXEC_DEFAULT.
int socketCloseOnExec(int domain, int type, int protocol) noexcept {
  const int fd = ::socket(domain, type, protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int acceptCloseOnExec(int listeningSocket) noexcept {
  const int fd = ::accept(listeningSocket, nullptr, nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// SIGPIPE is kept away by the socket's SO_NOSIGPIPE, set where a connection is adopted.
const int SendFlags = 0;

}  // namespace platform

Result<UniqueFD> kqueue(std::string_view what) {
  UniqueFD queue(::kqueue());
  if (!queue) return Error::sys(errno, what);
  ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC);
  return queue;
}

Error kevent(int queue, std::span<const struct kevent> changes, std::string_view what) {
  const int count = static_cast<int>(changes.size());
  for (;;) {
    if (::kevent(queue, changes.data(), count, nullptr, 0, nullptr) == 0) return Error();
    if (errno != EINTR) return Error::sys(errno, what);
  }
}

Error sysctl(std::span<int> name, void* value, std::size_t* size, std::string_view what) {
  if (::sysctl(name.data(), static_cast<unsigned>(name.size()), value, size, nullptr, 0) == 0) return Error();
  return Error::sys(errno, what);
}

}  // namespace mactun::sys
