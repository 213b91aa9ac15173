#include "tunnel_descriptor.hpp"

#include <fcntl.h>

namespace quorvel::client {

bool isNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

}  // namespace quorvel::client
