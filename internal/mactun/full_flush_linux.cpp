#include "mactun/full_flush.hpp"

#include <cerrno>
#include <unistd.h>

namespace mactun {

// Linux's fsync already asks the drive to flush its cache on file systems with write barriers.
int fullFlush(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace mactun
