// Hostile route lookups ("route -n get -<family> <destination>" output) through physicalRoute.
#include "fuzz_support.hpp"
#include "mactun/routing_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun;
  using namespace mactun::fuzz;
  const Runner run = toolPrinting(inputText(data, size));
  for (const auto& [family, destination] : {std::pair{"inet", "1.1.1.1"}, std::pair{"inet6", "2606:4700:4700::1111"}}) {
    const Result<RouteHop> hop = physicalRoute(run, family, destination);
    if (!hop.ok()) {
      FUZZ_CHECK(hop.error().text() == "no physical default network");
      continue;
    }
    FUZZ_CHECK(isOneField(hop->interface));
    FUZZ_CHECK(hop->gateway.empty() || isOneField(hop->gateway));
  }
  return 0;
}
