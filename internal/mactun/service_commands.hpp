// The three entry operations that the command line dispatches to. Each checks for administrator
// rights itself and returns its failure as an Error; the command line turns it into exit status 1.
#pragma once

#include <cstdint>

#include "mactun/error.hpp"

namespace mactun {

// Installs the helper executable and its launchd job for the authorized user `uid`.
Error install(std::uint32_t uid);
// Stops the daemon and removes what Install put in place.
Error uninstall();
// Runs the daemon for the authorized user `uid` until SIGINT or SIGTERM; a clean stop is success.
Error serve(std::uint32_t uid);

}  // namespace mactun
