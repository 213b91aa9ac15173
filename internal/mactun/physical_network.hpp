// The physical default network a tunnel lease is granted for: reading its identity, the refusal to
// start beside another VPN, and the tick rule of the watch that the tunnel session runs over the
// lease (one check is currentPhysical compared with the identity prepared).
#pragma once

#include <cstdint>
#include <string>

#include "mactun/cancel_scope.hpp"
#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"
#include "mactun/network_interfaces.hpp"

namespace mactun {

struct PhysicalNetwork {
  std::string interface;  // carries the unscoped IPv4 default route, for example en0
  std::int64_t index = 0;
  std::string gateway;    // that route's gateway column, as printed
  // Every address of the interface as "address/prefixlen", sorted by bytes, joined with ",".
  // Only compared, never interpreted.
  std::string addresses;
  friend bool operator==(const PhysicalNetwork&, const PhysicalNetwork&) = default;
};

// Reads the identity now: the unscoped default route (defaultRoute's errors unchanged), refused
// with "another VPN owns the default route" on a "utun..." interface, "physical interface is
// down" when the interface is not up; lookup and address failures unchanged.
Result<PhysicalNetwork> currentPhysical(const Runner& run);
Result<PhysicalNetwork> currentPhysical(const Runner& run, const InterfaceSource& interfaces);

// Fails with "another VPN already captures traffic; disconnect it first" when the route to
// 1.1.1.1, or to 2606:4700:4700::1111, leaves through a "utun..." interface. A failed IPv4 lookup
// is returned unchanged; a failed IPv6 lookup is ignored (machines without IPv6).
Error rejectCompetingTunnel(const Runner& run);

// The check after the one due at `tick`, like a ticker with room for one pending tick: after an
// overrun the next check follows at once, and the ticks missed before it are dropped.
CancelScope::Clock::time_point nextWatchTick(CancelScope::Clock::time_point tick, CancelScope::Clock::duration period,
                                             CancelScope::Clock::time_point now);

}  // namespace mactun
