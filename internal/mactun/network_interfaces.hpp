// The system's list of network interfaces, reached through a small seam so that the physical
// network identity can be computed from a fake list in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mactun/error.hpp"

namespace mactun {

struct InterfaceStatus {
  std::int64_t index = 0;
  bool up = false;  // the administrative up flag
};

struct InterfaceSource {
  // The interface of that name; a missing interface fails with the system's message.
  std::function<Result<InterfaceStatus>(std::string_view name)> lookup;
  // Every IPv4 and IPv6 address of the interface as "address/prefixlen", in the system's order.
  // The text of one address is the same on every read.
  std::function<Result<std::vector<std::string>>(std::string_view name)> addresses;
};

// The live list (if_nametoindex and getifaddrs).
InterfaceSource systemInterfaces();

}  // namespace mactun
