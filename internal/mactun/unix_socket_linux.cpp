/*
 * Creates a Unix-domain stream socket whose close-on-exec flag is set atomically by SOCK_CLOEXEC.
 */
#include <cerrno>
#include <sys/socket.h>

#include "mactun/unix_socket.hpp"

namespace mactun {

Result<UniqueFd> newUnixStreamSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::sys(errno, "socket");
  return fd;
}

}  // namespace mactun
