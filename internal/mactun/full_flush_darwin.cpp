#include "mactun/full_flush.hpp"

#include <cerrno>
#include <fcntl.h>

#include "mactun/system_calls.hpp"

namespace mactun {

// macOS's fsync only hands the data to the drive, which may keep it in its volatile cache;
// F_FULLFSYNC also flushes that cache. Some file systems (SMB, some FUSE mounts) refuse it, and
// only then is an ordinary fsync the best that can be had.
int fullFlush(int fd) noexcept {
  const auto flushed = sys::fcntl(fd, F_FULLFSYNC);
  if (flushed.ok()) return 0;
  const int err = flushed.error().code();
  if (err != ENOTSUP && err != EOPNOTSUPP) return err;
  return sys::fsync(fd).code();
}

}  // namespace mactun
