/*
 * Decides whether an egress route may be pinned: a parseable gateway of the route's family on a
 * physical interface that is neither a utun one nor lo0, with a positive index.
 */
#include "mactun/egress_route.hpp"

#include "mactun/constants.hpp"
#include "mactun/ip_address.hpp"

namespace mactun {

bool validEgressRoute(const EgressRoute& route) {
  const Result<IPAddress> parsed = parseIPAddress(route.gateway, true);
  if (!parsed) return false;
  const IPAddress& gateway = *parsed;
  // A zoned "::" is not the unspecified address: the rule is on the plain form only.
  if (gateway.isUnspecified() && gateway.zone.empty()) return false;
  if (gateway.isMulticast() || gateway.isLoopback()) return false;
  if (route.family == "inet") {
    if (gateway.v6) return false;
  } else if (route.family == "inet6") {
    if (!gateway.v6 || gateway.isIPv4Mapped()) return false;
  } else {
    return false;
  }
  // A zone must name the route's own interface: fe80::1%en0 passes only with interface en0.
  if (!gateway.zone.empty() && gateway.zone != route.interface) return false;
  if (!isPhysicalInterfaceName(route.interface)) return false;
  if (route.interface.starts_with("utun") || route.interface == "lo0") return false;
  return route.interfaceIndex > 0;
}

}  // namespace mactun
