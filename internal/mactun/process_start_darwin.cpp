/*
 * Reads a process's start time and state from the kernel's process table through sysctl, and
 * treats ESRCH or an empty answer as no such process.
 */
#include "mactun/process_start.hpp"

#include <cerrno>
#include <sys/proc.h>
#include <sys/sysctl.h>

#include "mactun/system_calls.hpp"

namespace mactun {

Result<std::optional<ProcessStart>> processStartOf(pid_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (Error failed = sys::sysctl(mib, &info, &size, "sysctl kern.proc.pid")) {
    if (failed.is(ESRCH)) return std::optional<ProcessStart>();
    return failed;
  }
  if (size == 0) return std::optional<ProcessStart>();  // no such process
  ProcessStart start;
  const timeval& t = info.kp_proc.p_starttime;
  // Seconds, a dot, then microseconds without zero padding: 12 s and 5000 µs give "12.5000".
  start.start = std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::to_string(static_cast<long long>(t.tv_usec));
  start.exited = info.kp_proc.p_stat == SZOMB;
  return std::optional<ProcessStart>(std::move(start));
}

}  // namespace mactun
