#include "mactun/process_spawn.hpp"

#include <fcntl.h>

#include <string>

#include "mactun/process_spawn_child_linux.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {

// The parent's share: the record file when records are on, and the wait for the child's exec
// (vfork returns then). The null device is opened by the child and nothing is reported through a
// pipe, so none is made.
Result<pid_t> spawnTool(const char* path, char* const argv[], int outputWrite, const std::string& recordPath) {
  UniqueFD record;
  if (!recordPath.empty()) record = MACTUN_TRY(sys::open(recordPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  volatile int failure = 0;
  const ChildPlan plan{path, argv, outputWrite, record.get(), &failure};

  int forkError = 0;
  const pid_t pid = startChild(plan, forkError);
  if (pid < 0) {
    if (record) static_cast<void>(sys::unlink(recordPath));
    return Error::sys(forkError, "vfork");
  }

  // The child has exec'd, or it has written why not and exited.
  const int err = failure;
  if (err == 0) return pid;
  int ignored = 0;
  static_cast<void>(sys::waitpid(pid, &ignored, 0));
  if (record) static_cast<void>(sys::unlink(recordPath));  // the tool never ran
  return Error::sys(err);
}

Result<UniqueFD> watchProcessExit(pid_t pid) {
  // A pidfd (Linux 5.3) polls readable when the process exits; it is close-on-exec by default.
  // The child is not reaped yet, so the pid cannot have been reused.
  return sys::pidfdOpen(pid);
}

}  // namespace mactun
