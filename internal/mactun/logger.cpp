#include "mactun/logger.hpp"

#include <ctime>
#include <string>
#include <unistd.h>

#include "mactun/system_calls.hpp"
#include "mactun/system_log.hpp"

namespace mactun {

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  line += '\n';
  // One write per line so that lines of concurrent tasks never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    const auto w = sys::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (!w.ok() || *w == 0) break;
    off += *w;
  }
  systemLog(message);
}

}  // namespace mactun
