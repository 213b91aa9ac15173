#include "mactun/process_spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>

#include <string>

#include "mactun/process_spawn_child_linux.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

constexpr rlim_t MaxDescriptorsToClose = 1 << 16;

int descriptorLimit() {
  const auto limit = sys::getrlimit(RLIMIT_NOFILE);
  if (!limit.ok() || limit->rlim_cur == RLIM_INFINITY) return MaxDescriptorsToClose;
  return static_cast<int>(std::min(limit->rlim_cur, MaxDescriptorsToClose));
}

}  // namespace

Result<pid_t> spawnTool(const char* path, char* const argv[], int outputWrite, const std::string& recordPath) {
  PipeFds status = MACTUN_TRY(makePipe());
  const UniqueFd devNull = MACTUN_TRY(sys::open("/dev/null", O_RDONLY));
  UniqueFd record;
  if (!recordPath.empty()) record = MACTUN_TRY(sys::open(recordPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  const ChildPlan plan{path, argv, outputWrite, status.write.get(), devNull.get(), record.get(), descriptorLimit()};

  int forkError = 0;
  const pid_t pid = startChild(plan, forkError);
  if (pid < 0) {
    if (record) static_cast<void>(sys::unlink(recordPath));
    return Error::sys(forkError, "vfork");
  }

  // The child has exec'd (its end of the status pipe closed with the exec) or reports why not.
  status.write.reset();
  int err = 0;
  // A failed read is taken for an exec: the tool is reaped later, by its owner.
  const auto report = sys::readFull(status.read.get(), &err, sizeof err);
  const std::size_t filled = report.ok() ? *report : 0;
  if (filled == 0) return pid;
  int ignored = 0;
  static_cast<void>(sys::waitpid(pid, &ignored, 0));
  if (record) static_cast<void>(sys::unlink(recordPath));  // the tool never ran
  return Error::sys(filled == sizeof err && err != 0 ? err : EIO);
}

Result<UniqueFd> watchProcessExit(pid_t pid) {
  // A pidfd polls readable when the process exits. The child is not reaped yet, so the pid
  // cannot have been reused.
  return sys::pidfdOpen(pid);
}

}  // namespace mactun
