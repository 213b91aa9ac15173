/*
 * Reads the identity of the network that carries the default route, refuses to start while a utun
 * interface carries traffic, and computes when the watch checks next. currentPhysical reads the
 * route, then the interface status, then its addresses, and stops at the first failure.
 */
#include "mactun/physical_network.hpp"

#include <algorithm>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/routing_table.hpp"

namespace mactun {
namespace {

// A plain prefix test on purpose: "utun" and "utunX" count as tunnels too.
bool isTunnelInterface(std::string_view name) { return name.starts_with("utun"); }

}  // namespace

Result<PhysicalNetwork> currentPhysical(const Runner& run) { return currentPhysical(run, systemInterfaces()); }

Result<PhysicalNetwork> currentPhysical(const Runner& run, const InterfaceSource& interfaces) {
  RouteHop route = MACTUN_TRY(defaultRoute(run));
  if (isTunnelInterface(route.interface)) return Error::msg("another VPN owns the default route");
  const InterfaceStatus status = MACTUN_TRY(interfaces.lookup(route.interface));
  if (!status.up) return Error::msg("physical interface is down");
  std::vector<std::string> addresses = MACTUN_TRY(interfaces.addresses(route.interface));
  // Sorted so that the same set of addresses, listed in another order, still compares equal.
  std::sort(addresses.begin(), addresses.end());
  std::string joined;
  for (const std::string& text : addresses) {
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  return PhysicalNetwork{std::move(route.interface), status.index, std::move(route.gateway), std::move(joined)};
}

Error rejectCompetingTunnel(const Runner& run) {
  const RouteHop v4 = MACTUN_TRY(physicalRoute(run, "inet", ProbeIPv4));
  if (isTunnelInterface(v4.interface)) return Error::msg("another VPN already captures traffic; disconnect it first");
  // Kept as a Result rather than passed to MACTUN_TRY, so that a failed IPv6 lookup is not
  // returned.
  Result<RouteHop> v6 = physicalRoute(run, "inet6", ProbeIPv6);
  if (v6 && isTunnelInterface(v6->interface)) {
    return Error::msg("another VPN already captures traffic; disconnect it first");
  }
  return Error();
}

CancelScope::Clock::time_point nextWatchTick(CancelScope::Clock::time_point tick, CancelScope::Clock::duration period,
                                             CancelScope::Clock::time_point now) {
  tick += period;
  // Integer division drops only whole missed periods: tick 0, period 10 and now 35 give 10, then
  // 10 + 2*10 = 30, which is already due. The period check avoids dividing by zero.
  if (tick < now && period > CancelScope::Clock::duration::zero()) tick += (now - tick) / period * period;
  return tick;
}

}  // namespace mactun
