// What a received tunnel descriptor is. The check differs by system: on macOS the descriptor
// is a utun kernel-control socket, on Linux (where the helper is tested) an open /dev/net/tun.
#pragma once

#include <string>

#include "control_client.hpp"

namespace quorvel::client {

// The name of the tunnel interface behind `fd`, or an error when `fd` is not a kernel tunnel
// descriptor.
Result<std::string> tunnelInterfaceName(int fd);

// The helper hands the descriptor over in non-blocking mode, ready for a packet engine's loop.
bool isNonBlocking(int fd);

}  // namespace quorvel::client
