#include "mactun/egress_route.hpp"

#include "mactun/constants.hpp"
#include "mactun/ip_address.hpp"

namespace mactun {

bool validEgressRoute(const egressRoute& route) {
  const Result<IPAddress> parsed = parseIPAddress(route.Gateway, true);
  if (!parsed) return false;
  const IPAddress& gateway = *parsed;
  // A zoned "::" is not the unspecified address: the rule is on the plain form only.
  if (gateway.isUnspecified() && gateway.zone.empty()) return false;
  if (gateway.isMulticast() || gateway.isLoopback()) return false;
  if (route.Family == "inet") {
    if (gateway.v6) return false;
  } else if (route.Family == "inet6") {
    if (!gateway.v6 || gateway.isIPv4Mapped()) return false;
  } else {
    return false;
  }
  if (!gateway.zone.empty() && gateway.zone != route.Interface) return false;
  if (!isPhysicalInterfaceName(route.Interface)) return false;
  if (route.Interface.starts_with("utun") || route.Interface == "lo0") return false;
  return route.InterfaceIndex > 0;
}

}  // namespace mactun
