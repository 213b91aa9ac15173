/*
 * Supplies the Linux side of the platform layer. Sockets are made close-on-exec at creation
 * through SOCK_CLOEXEC and accept4. MSG_NOSIGNAL is the send flag that turns a closed peer into
 * EPIPE. pidfdOpen calls pidfd_open through the raw syscall interface.
 */
#include <cerrno>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mactun/system_calls.hpp"
#include "mactun/system_calls_platform.hpp"

namespace mactun::sys {

namespace platform {

int socketCloseOnExec(int domain, int type, int protocol) noexcept {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int acceptCloseOnExec(int listeningSocket) noexcept {
  return ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
}

const int SendFlags = MSG_NOSIGNAL;

}  // namespace platform

Result<UniqueFD> pidfdOpen(pid_t pid, std::string_view what) {
  // Close-on-exec by default (Linux 5.3).
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Error::sys(errno, what);
  return UniqueFD(static_cast<int>(fd));
}

}  // namespace mactun::sys
