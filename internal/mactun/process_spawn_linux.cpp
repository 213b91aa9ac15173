#include "mactun/process_spawn.hpp"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace mactun {

Error keepDescriptorsFromChild(short&, posix_spawn_file_actions_t& actions) {
  // Our descriptors are all close-on-exec; closing everything above 2 in the child as well
  // covers any a library opened without it (glibc 2.34 and later).
  const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  return rc == 0 ? Error() : Error::sys(rc);
}

Result<UniqueFd> watchProcessExit(pid_t pid) {
  // A pidfd (Linux 5.3) polls readable when the process exits; it is close-on-exec by default.
  // The child is not reaped yet, so the pid cannot have been reused.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Error::sys(errno, "pidfd_open");
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace mactun
