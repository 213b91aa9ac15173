// What system_calls.cpp needs from each platform (system_calls_<os>.cpp).
#pragma once

namespace mactun::sys::platform {

// One socket(2) and one accept(2) whose descriptor is close-on-exec; -1 with errno set when it
// fails.
int socketCloseOnExec(int domain, int type, int protocol) noexcept;
int acceptCloseOnExec(int listeningSocket) noexcept;

// Added to every send: the flag that turns a write to a closed peer into EPIPE instead of
// SIGPIPE, where the system has one. The only place that decides it.
extern const int SendFlags;

}  // namespace mactun::sys::platform
