// The UID of the process at the other end of a connected Unix-domain socket, as the kernel
// recorded it when the peer connected. Nothing the client sends or names plays a part.
#pragma once

#include <cstdint>

#include "mactun/error.hpp"

namespace mactun {

// Fails with EINVAL for a closed connection (a negative descriptor), else with the system's error.
Result<std::uint32_t> peerUID(int socket);

}  // namespace mactun
