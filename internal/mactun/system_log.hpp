// The system's log, beside standard error. launchd throws a daemon's standard error away unless
// its job names a file, and ours names none; on macOS each log line therefore also goes to
// syslog(3) with facility daemon, which macOS keeps in its unified log (`log show`). On Linux,
// where the helper only runs in tests, nothing is sent: standard error is the whole record there.
#pragma once

#include <string_view>

namespace mactun {

// Sends one message, without a time stamp (the system log stamps its own). Safe to call from
// any thread; never fails the caller.
void systemLog(std::string_view message);

}  // namespace mactun
