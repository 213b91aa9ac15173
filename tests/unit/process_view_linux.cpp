// Linux: processes and threads as /proc and a pidfd show them.
#include <cerrno>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "mactun/system_calls.hpp"
#include "process_view.hpp"

namespace mactun::testing {
namespace {

// The fields of /proc/<pid>/stat from the state (field 3) on; the name before them may hold
// anything, so they count from the last ')'. Empty when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

bool waitForExit(pid_t pid, std::chrono::milliseconds guard) {
  auto watch = sys::pidfdOpen(pid);
  if (!watch.ok()) return watch.error().is(ESRCH);  // reaped already
  pollfd ended{watch->get(), POLLIN, 0};
  auto ready = sys::poll({&ended, 1}, static_cast<int>(guard.count()));
  return ready.ok() && *ready == 1;
}

std::optional<std::string> processStartTime(pid_t pid) {
  const auto fields = statFields(pid);
  if (fields.size() < 20) return std::nullopt;
  return fields[19];  // field 22: clock ticks since boot
}

std::string runningExecutable() { return "/proc/self/exe"; }

ThreadID currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long blockedSyscall(ThreadID thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  if (!file) return Gone;
  std::string first;
  file >> first;
  if (first.empty() || first == "running") return RunningNow;
  return std::stol(first);
}

}  // namespace mactun::testing
