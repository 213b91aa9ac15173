// Hostile routing tables ("netstat -rn -f <family>" output) through every reader of them:
// defaultRoute, routeOwner, egressPlan and scopedGateway. The first byte of an input picks the
// reader and the rest is the table: each reader cuts the whole table into lines and fields, so
// running all of them on every input would read it a dozen times for little more coverage.
#include "fuzz_support.hpp"
#include "mactun/constants.hpp"
#include "mactun/egress_routes.hpp"
#include "mactun/recovery_journal.hpp"
#include "mactun/routing_table.hpp"

namespace mactun::fuzz {
namespace {

// A plan is the valid IPv4 route through the physical gateway, then at most one valid IPv6 route.
void checkPlan(const Runner& run, const PhysicalNetwork& physical) {
  const Result<std::vector<EgressRoute>> plan = egressPlan(run, physical);
  if (!plan.ok()) return;
  FUZZ_CHECK(plan->size() == 1 || plan->size() == 2);
  const EgressRoute& v4 = plan->front();
  FUZZ_CHECK(v4.family == "inet" && v4.gateway == physical.gateway);
  for (const EgressRoute& route : *plan) {
    FUZZ_CHECK(validEgressRoute(route));
    FUZZ_CHECK(route.interface == physical.interface && route.interfaceIndex == physical.index);
  }
  if (plan->size() == 2) FUZZ_CHECK(plan->back().family == "inet6");
}

void checkScopedGateways(const Runner& run, const std::string& interface) {
  for (const char* family : {"inet", "inet6"}) {
    const Result<std::string> gateway = scopedGateway(run, EgressRoute{family, "", interface, 1});
    FUZZ_CHECK(gateway.ok());
    FUZZ_CHECK(gateway->empty() || isOneField(*gateway));
  }
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun;
  using namespace mactun::fuzz;
  if (size == 0) return 0;
  const Runner run = toolPrinting(inputText(data + 1, size - 1));

  constexpr std::size_t Readers = 3 + TunnelRoutes.size();
  switch (const std::size_t reader = data[0] % Readers) {
    case 0: {
      const Result<RouteHop> hop = defaultRoute(run);
      if (!hop.ok()) {
        FUZZ_CHECK(hop.error().text() == "ambiguous physical default network" ||
                   hop.error().text() == "no unscoped physical default network");
        break;
      }
      FUZZ_CHECK(isOneField(hop->interface) && isOneField(hop->gateway));
      checkPlan(run, PhysicalNetwork{hop->interface, 4, hop->gateway, ""});
      checkScopedGateways(run, hop->interface);
      break;
    }
    case 1:
      // A plausible physical network, so that the IPv6 part of the plan is explored whatever the
      // default route of the input.
      checkPlan(run, PhysicalNetwork{"en0", 6, "192.168.1.1", ""});
      break;
    case 2:
      checkScopedGateways(run, "en0");
      break;
    default: {
      const TunnelRoute& route = TunnelRoutes[reader - 3];
      const Result<std::string> owner = routeOwner(run, route.family, route.prefix);
      FUZZ_CHECK(owner.ok());
      FUZZ_CHECK(owner->empty() || isOneField(*owner));
      break;
    }
  }
  return 0;
}
