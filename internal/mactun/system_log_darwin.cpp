#include "mactun/system_log.hpp"

#include <string>
#include <syslog.h>

namespace mactun {

// Notice, not info: the unified log keeps notices on disk by default, while info messages live
// only in memory unless a profile asks for them.
void systemLog(std::string_view message) {
  const std::string text(message);
  ::syslog(LOG_DAEMON | LOG_NOTICE, "%s", text.c_str());
}

}  // namespace mactun
