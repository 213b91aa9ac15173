// macOS: processes and threads as the kernel's tables and events show them.
#include <cerrno>
#include <ctime>
#include <libproc.h>
#include <mach/mach.h>
#include <pthread.h>
#include <string>
#include <sys/event.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include "mactun/process_start.hpp"
#include "mactun/system_calls.hpp"
#include "process_view.hpp"

namespace mactun::testing {

// Registers a one-shot NOTE_EXIT watch on `pid` in a fresh kqueue and then waits for that single
// event. The result is false if the kqueue cannot be made, the guard runs out, or some other error
// occurs.
bool waitForExit(pid_t pid, std::chrono::milliseconds guard) {
  auto queue = sys::kqueue();
  if (!queue.ok()) return false;
  struct kevent watch {};
  EV_SET(&watch, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // A process that has ended already, reaped or not, cannot be watched any more.
  if (Error failed = sys::kevent(queue->get(), {&watch, 1})) return failed.is(ESRCH);
  // Splits the guard into whole seconds and leftover nanoseconds for the timespec. For example,
  // 1500 ms gives {1, 500000000}.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(guard);
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(guard - seconds).count())};
  struct kevent seen {};
  for (;;) {
    const int n = ::kevent(queue->get(), nullptr, 0, &seen, 1, &limit);
    // A wait cut short by a signal starts again with the full limit, not with the time that was
    // left.
    if (n < 0 && errno == EINTR) continue;
    // A timeout returns 0 events, which gives false here, as does any error other than EINTR.
    return n == 1 && seen.filter == EVFILT_PROC && (seen.fflags & NOTE_EXIT) != 0;
  }
}

std::optional<std::string> processStartTime(pid_t pid) {
  const auto start = processStartOf(pid);
  // Returns nullopt when the lookup fails, when it finds no such process, or when it finds one
  // that has already exited.
  if (!start.ok() || !start->has_value() || (*start)->exited) return std::nullopt;
  return (*start)->start;
}

std::string runningExecutable() {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  // proc_pidpath returns the length it wrote. Zero or less means failure, and the result is then
  // an empty string.
  if (::proc_pidpath(::getpid(), path, sizeof path) <= 0) return {};
  return path;
}

ThreadID currentThread() { return ::pthread_mach_thread_np(::pthread_self()); }

long blockedSyscall(ThreadID thread) {
  thread_basic_info_data_t info{};
  mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
  // Any failure to read the thread's basic info, such as a port that no longer names a thread, is
  // reported as Gone.
  if (::thread_info(thread, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS) {
    return Gone;
  }
  // Only TH_STATE_WAITING counts as asleep. Every other run state is reported as RunningNow.
  return info.run_state == TH_STATE_WAITING ? UnnamedCall : RunningNow;
}

}  // namespace mactun::testing
