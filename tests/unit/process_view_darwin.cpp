// macOS: processes and threads as the kernel's tables show them.
#include <libproc.h>
#include <mach/mach.h>
#include <pthread.h>
#include <string>
#include <sys/proc_info.h>
#include <unistd.h>

#include "mactun/process_start.hpp"
#include "process_view.hpp"

namespace mactun::testing {

bool processGone(pid_t pid) {
  const auto start = processStartOf(pid);
  return start.ok() && (!start->has_value() || (*start)->exited);
}

std::optional<std::string> processStartTime(pid_t pid) {
  const auto start = processStartOf(pid);
  if (!start.ok() || !start->has_value() || (*start)->exited) return std::nullopt;
  return (*start)->start;
}

std::string runningExecutable() {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(::getpid(), path, sizeof path) <= 0) return {};
  return path;
}

ThreadId currentThread() { return ::pthread_mach_thread_np(::pthread_self()); }

long blockedSyscall(ThreadId thread) {
  thread_basic_info_data_t info{};
  mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
  if (::thread_info(thread, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS) {
    return Gone;
  }
  return info.run_state == TH_STATE_WAITING ? UnnamedCall : RunningNow;
}

}  // namespace mactun::testing
