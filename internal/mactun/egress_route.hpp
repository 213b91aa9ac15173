// One interface-scoped default route pinned on the physical interface: a journal entry and an
// item of the egress plan.
#pragma once

#include <cstdint>
#include <string>

namespace mactun {

struct EgressRoute {
  std::string family;   // "inet" or "inet6"
  std::string gateway;  // an IPv6 link-local gateway carries "%" and the interface name
  std::string interface;
  std::int64_t interfaceIndex = 0;
  friend bool operator==(const EgressRoute&, const EgressRoute&) = default;
};

// Whether the route may be pinned (and so whether a journal may list it). Runs no command.
bool validEgressRoute(const EgressRoute& route);

}  // namespace mactun
