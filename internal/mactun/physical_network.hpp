// The physical default network a tunnel lease is granted for, the refusal to start beside another
// VPN, and the watch that ends the lease when that network changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mactun/cancel_scope.hpp"
#include "mactun/command_runner.hpp"
#include "mactun/constants.hpp"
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

// Checks the identity every `period` (the first check one period after the start) until `scope`
// ends. A changed or unreadable identity logs "physical network changed; ending tunnel lease"
// once, calls `fire` (which ends the session's scope) and returns. Checks never overlap; a
// check that overruns is followed at once by one more and further missed ticks are dropped.
// The checks run under `run` and `interfaces`, never under the scope: a check that has begun
// finishes even when the scope ends meanwhile.
void monitorPhysical(const CancelScope& scope, const std::function<void()>& fire, const PhysicalNetwork& prepared,
                     CancelScope::Clock::duration period, const Runner& run, const InterfaceSource& interfaces);

// The check after the one due at `tick`, like a ticker with room for one pending tick: after an
// overrun the next check follows at once, and the ticks missed before it are dropped.
CancelScope::Clock::time_point nextWatchTick(CancelScope::Clock::time_point tick, CancelScope::Clock::duration period,
                                             CancelScope::Clock::time_point now);

// The production watch: checks through systemRunner() and the live interface list.
inline void monitorPhysical(const CancelScope& scope, const std::function<void()>& fire,
                            const PhysicalNetwork& prepared,
                            CancelScope::Clock::duration period = PhysicalWatchPeriod) {
  monitorPhysical(scope, fire, prepared, period, systemRunner(), systemInterfaces());
}

}  // namespace mactun
