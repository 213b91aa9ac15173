#include "mactun/process_start.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <vector>

#include "mactun/system_calls.hpp"

namespace mactun {

Result<std::optional<ProcessStart>> processStartOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto file = sys::open(path, O_RDONLY);
  if (!file.ok()) {
    if (file.error().is(ENOENT) || file.error().is(ESRCH)) return std::optional<ProcessStart>();
    return file.error();
  }
  char buffer[1024];
  auto read = sys::readFull(file->get(), buffer, sizeof buffer, "read " + path);
  if (!read.ok()) {
    if (read.error().is(ESRCH)) return std::optional<ProcessStart>();  // it ended while we read
    return read.error();
  }
  const std::size_t filled = *read;
  // "pid (comm) state ppid ...": the name may hold anything, so fields count from the last ')'.
  // The state is field 3 and the start time (clock ticks since boot) field 22.
  const std::string_view text(buffer, filled);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error::msg("unreadable " + path);
  std::vector<std::string_view> fields;
  std::size_t at = close + 1;
  while (at < text.size() && fields.size() < 20) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 20) return Error::msg("unreadable " + path);
  ProcessStart start;
  start.start = std::string(fields[19]);
  start.exited = fields[0] == "Z" || fields[0] == "X";
  return std::optional<ProcessStart>(std::move(start));
}

}  // namespace mactun
