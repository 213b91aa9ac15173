// Which interface-scoped default routes to pin on the physical interface so that the client's
// own traffic keeps leaving through it, and which scoped default a family has on an interface.
#pragma once

#include <string>
#include <vector>

#include "mactun/command_runner.hpp"
#include "mactun/egress_route.hpp"
#include "mactun/error.hpp"
#include "mactun/physical_network.hpp"

namespace mactun {

// The IPv4 route through the physical gateway, then at most one IPv6 route through the gateway of
// the IPv6 defaults on the physical interface ("netstat -rn -f inet6", scoped or not). Fails with
// "invalid physical IPv4 gateway" (before running anything), "invalid physical IPv6 gateway" or
// "ambiguous physical IPv6 gateway". `physical.addresses` plays no part.
Result<std::vector<EgressRoute>> egressPlan(const Runner& run, const PhysicalNetwork& physical);

// The gateway of the first interface-scoped (flag I) default of route.family on
// route.interface; empty when there is none. Reads only those two fields.
Result<std::string> scopedGateway(const Runner& run, const EgressRoute& route);

}  // namespace mactun
