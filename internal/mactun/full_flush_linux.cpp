#include "mactun/full_flush.hpp"

#include "mactun/system_calls.hpp"

namespace mactun {

// Linux's fsync already asks the drive to flush its cache on file systems with write barriers.
int fullFlush(int fd) noexcept { return sys::fsync(fd).code(); }

}  // namespace mactun
