#include "mactun/full_flush.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace mactun {

// macOS's fsync only hands the data to the drive, which may keep it in its volatile cache;
// F_FULLFSYNC also flushes that cache. Some file systems (SMB, some FUSE mounts) refuse it, and
// only then is an ordinary fsync the best that can be had.
int fullFlush(int fd) noexcept {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) != -1) return 0;
    if (errno == EINTR) continue;
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    break;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace mactun
