#include <fcntl.h>
#include <sys/socket.h>

#include "mactun/system_calls_platform.hpp"

namespace mactun::sys::platform {

// macOS has no accept4: the window before FD_CLOEXEC is closed for our own children by
// POSIX_SPAWN_CLOEXEC_DEFAULT.
int acceptCloseOnExec(int listeningSocket) noexcept {
  const int fd = ::accept(listeningSocket, nullptr, nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// SIGPIPE is kept away by the socket's SO_NOSIGPIPE, set where a connection is adopted.
const int SendFlags = 0;

}  // namespace mactun::sys::platform
