// Flushing a file's data (or a directory's entries) to permanent storage, including the drive's
// own write cache where the system offers that: an atomic replacement is only durable when both
// the new file and the directory that names it have reached the disk.
#pragma once

namespace mactun {

// Returns 0 on success or the errno of the failed flush. Interrupted calls are repeated.
int fullFlush(int fd) noexcept;

}  // namespace mactun
