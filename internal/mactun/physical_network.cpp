#include "mactun/physical_network.hpp"

#include <algorithm>
#include <vector>

#include "mactun/logger.hpp"
#include "mactun/routing_table.hpp"

namespace mactun {
namespace {

// A plain prefix test on purpose: "utun" and "utunX" count as tunnels too.
bool isTunnelInterface(std::string_view name) { return name.starts_with("utun"); }

}  // namespace

Result<physicalNetwork> currentPhysical(const runner& run) { return currentPhysical(run, systemInterfaces()); }

Result<physicalNetwork> currentPhysical(const runner& run, const interfaceSource& interfaces) {
  routeHop route = MACTUN_TRY(defaultRoute(run));
  if (isTunnelInterface(route.Interface)) return Error::msg("another VPN owns the default route");
  const interfaceStatus status = MACTUN_TRY(interfaces.lookup(route.Interface));
  if (!status.Up) return Error::msg("physical interface is down");
  std::vector<std::string> addresses = MACTUN_TRY(interfaces.addresses(route.Interface));
  std::sort(addresses.begin(), addresses.end());
  std::string joined;
  for (const std::string& text : addresses) {
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  return physicalNetwork{std::move(route.Interface), status.Index, std::move(route.Gateway), std::move(joined)};
}

Error rejectCompetingTunnel(const runner& run) {
  const routeHop v4 = MACTUN_TRY(physicalRoute(run, "inet", ProbeIPv4));
  if (isTunnelInterface(v4.Interface)) return Error::msg("another VPN already captures traffic; disconnect it first");
  Result<routeHop> v6 = physicalRoute(run, "inet6", ProbeIPv6);
  if (v6 && isTunnelInterface(v6->Interface)) {
    return Error::msg("another VPN already captures traffic; disconnect it first");
  }
  return Error();
}

void monitorPhysical(const CancelScope& scope, const std::function<void()>& fire, const physicalNetwork& prepared,
                     CancelScope::Clock::duration period, const runner& run, const interfaceSource& interfaces) {
  using Clock = CancelScope::Clock;
  Clock::time_point tick = Clock::now() + period;
  while (!scope.waitFor(tick - Clock::now())) {
    const Result<physicalNetwork> now = currentPhysical(run, interfaces);
    if (!now || *now != prepared) {
      logLine("physical network changed; ending tunnel lease");
      fire();
      return;
    }
    // Like a ticker with room for one pending tick: after an overrun the next check follows at
    // once, and the ticks missed before it are dropped.
    tick += period;
    const Clock::time_point after = Clock::now();
    if (tick < after && period > Clock::duration::zero()) tick += (after - tick) / period * period;
  }
}

}  // namespace mactun
