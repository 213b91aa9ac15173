// One interface-scoped default route pinned on the physical interface: a journal entry and an
// item of the egress plan.
#pragma once

#include <cstdint>
#include <string>

namespace mactun {

struct egressRoute {
  std::string Family;   // "inet" or "inet6"
  std::string Gateway;  // an IPv6 link-local gateway carries "%" and the interface name
  std::string Interface;
  std::int64_t InterfaceIndex = 0;
  friend bool operator==(const egressRoute&, const egressRoute&) = default;
};

// Whether the route may be pinned (and so whether a journal may list it). Runs no command.
bool validEgressRoute(const egressRoute& route);

}  // namespace mactun
