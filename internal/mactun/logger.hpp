// The process's standard logger: one line on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Safe to call from any thread; each line is one write. The same
// message also goes to the system log (see system_log.hpp).
#pragma once

#include <string_view>

namespace mactun {

void logLine(std::string_view message);

}  // namespace mactun
