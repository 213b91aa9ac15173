#include "mactun/tool_records.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/process_start.hpp"
#include "mactun/root_files.hpp"
#include "mactun/system_calls.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {
namespace {

constexpr std::string_view RecordPrefix = "tool-";
constexpr std::size_t MaxRecordBytes = 128;
constexpr auto EndPollInterval = std::chrono::milliseconds(5);

std::mutex recordsMutex;
std::string recordsDirectory;  // empty while nothing is recorded

struct RecordedTool {
  pid_t pid = 0;
  std::string start;
};

std::string recordText(pid_t pid, const std::string& start) { return std::to_string(pid) + " " + start + "\n"; }

// "<pid> <start>\n"; nullopt for anything else.
std::optional<RecordedTool> parseRecord(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank + 1 == text.size()) return std::nullopt;
  RecordedTool tool;
  const char* end = text.data() + blank;
  const auto [ptr, ec] = std::from_chars(text.data(), end, tool.pid);
  if (ec != std::errc() || ptr != end || tool.pid <= 0) return std::nullopt;
  tool.start = std::string(text.substr(blank + 1));
  if (tool.start.find_first_of(" \n") != std::string::npos) return std::nullopt;
  return tool;
}

Result<std::string> readRecord(const std::string& path) {
  const UniqueFD file = MACTUN_TRY(sys::open(path, O_RDONLY | O_NOFOLLOW));
  char buffer[MaxRecordBytes];
  const std::size_t filled = MACTUN_TRY(sys::readFull(file.get(), buffer, sizeof buffer, "read " + path));
  return std::string(buffer, filled);
}

// True while `tool` is that very start of the process and has not ended.
Result<bool> stillRunning(const RecordedTool& tool) {
  const std::optional<ProcessStart> current = MACTUN_TRY(processStartOf(tool.pid));
  return current.has_value() && current->start == tool.start && !current->exited;
}

// Kills the tool's group and waits until the tool itself has ended: a SIGKILL takes effect only
// when the process leaves the kernel, so a change under way may still land until then.
Error endTool(const RecordedTool& tool) {
  if (!MACTUN_TRY(stillRunning(tool))) return Error();
  static_cast<void>(sys::kill(-tool.pid, SIGKILL));
  static_cast<void>(sys::kill(tool.pid, SIGKILL));  // in case it left its group
  const auto deadline = std::chrono::steady_clock::now() + ToolTimeout;
  for (;;) {
    if (!MACTUN_TRY(stillRunning(tool))) return Error();
    if (std::chrono::steady_clock::now() > deadline) {
      return Error::msg("tool " + std::to_string(tool.pid) + " of an earlier helper did not end");
    }
    std::this_thread::sleep_for(EndPollInterval);
  }
}

Error endRecordedTool(const std::string& path) {
  MACTUN_TRY(rootFile(path, /*wantDirectory=*/false));
  const std::string text = MACTUN_TRY(readRecord(path));
  // A record cut short cannot be written by a live tool's start: records are written whole
  // before the tool runs, so a partial one names a tool that never ran.
  if (auto tool = parseRecord(text)) MACTUN_TRY(endTool(*tool));
  if (Error removed = sys::unlink(path); removed && !removed.is(ENOENT)) return removed;
  return Error();
}

}  // namespace

std::string toolRecordDirectory(std::string_view runtimeDirectory) {
  return std::string(runtimeDirectory) + "/tools";
}

// Runs once, at the daemon's start.
[[gnu::cold]] Error endEarlierTools(std::string_view directory) {
  const std::string dir(directory);
  MACTUN_TRY(ensureRootDirectory(dir));
  const std::vector<std::string> names = MACTUN_TRY(sys::readDirectory(dir));
  for (const std::string& name : names) {
    if (name.starts_with(RecordPrefix)) MACTUN_TRY(endRecordedTool(dir + "/" + name));
  }
  return Error();
}

ToolRecording::ToolRecording(std::string_view directory) {
  std::lock_guard<std::mutex> lock(recordsMutex);
  recordsDirectory = std::string(directory);
}

ToolRecording::~ToolRecording() {
  std::lock_guard<std::mutex> lock(recordsMutex);
  recordsDirectory.clear();
}

std::string newToolRecordPath() {
  static std::atomic<unsigned long> next{0};
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(recordsMutex);
    dir = recordsDirectory;
  }
  if (dir.empty()) return dir;
  // Unique among the records of this process; an earlier process's records are gone by now.
  return dir + "/" + std::string(RecordPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

Error writeToolRecord(const std::string& recordPath, pid_t pid) {
  const std::optional<ProcessStart> start = MACTUN_TRY(processStartOf(pid));
  if (!start.has_value()) return Error::sys(ESRCH, "record tool");
  const std::string text = recordText(pid, start->start);
  UniqueFD file = MACTUN_TRY(sys::open(recordPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  const auto n = sys::write(file.get(), text.data(), text.size(), "write " + recordPath);
  Error failed;
  if (!n.ok()) {
    failed = n.error();
  } else if (*n != text.size()) {
    failed = Error::sys(EIO, "write " + recordPath);
  } else {
    failed = file.close();
  }
  if (failed) static_cast<void>(sys::unlink(recordPath));
  return failed;
}

void forgetTool(const std::string& record) {
  if (!record.empty()) static_cast<void>(sys::unlink(record));
}

}  // namespace mactun
