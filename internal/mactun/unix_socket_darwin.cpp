/*
 * Creates a Unix-domain stream socket and marks it close-on-exec in a separate fcntl step.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

#include "mactun/unix_socket.hpp"

namespace mactun {

Result<UniqueFd> newUnixStreamSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return Error::sys(errno, "socket");
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace mactun
