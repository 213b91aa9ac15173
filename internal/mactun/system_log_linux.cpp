#include "mactun/system_log.hpp"

namespace mactun {

// Nothing: the tests run the daemon in a sandbox that shares the host's /dev, and its lines
// must not end up in the host's log.
void systemLog(std::string_view) {}

}  // namespace mactun
