// Close-on-exec Unix-domain stream sockets for the control service. Linux sets the flag
// atomically at creation; macOS sets it right after (its tools are spawned with
// POSIX_SPAWN_CLOEXEC_DEFAULT, so the short window leaks nothing to them).
#pragma once

#include "mactun/error.hpp"
#include "mactun/system_calls.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

Result<UniqueFd> newUnixStreamSocket();
// Accepts one pending connection. The error keeps the system's errno.
inline Result<UniqueFd> acceptConnection(int listeningSocket) { return sys::accept(listeningSocket); }

}  // namespace mactun
