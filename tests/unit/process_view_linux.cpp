// Linux: processes and threads as /proc shows them.
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

bool processGone(pid_t pid) {
  const auto fields = statFields(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

std::optional<std::string> processStartTime(pid_t pid) {
  const auto fields = statFields(pid);
  if (fields.size() < 20) return std::nullopt;
  return fields[19];  // field 22: clock ticks since boot
}

std::string runningExecutable() { return "/proc/self/exe"; }

ThreadId currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long blockedSyscall(ThreadId thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  if (!file) return Gone;
  std::string first;
  file >> first;
  if (first.empty() || first == "running") return RunningNow;
  return std::stol(first);
}

}  // namespace mactun::testing
