/*
 * Works out which default routes to pin on the physical interface, and reads back a family's
 * scoped default gateway. Both functions do this by scanning the text of netstat's routing table.
 * In each row, field 0 is read as the destination, field 1 as the gateway, field 2 as the flags
 * and field 3 as the interface.
 */
#include "mactun/egress_routes.hpp"

#include <optional>

#include "mactun/constants.hpp"
#include "mactun/tool_output.hpp"

namespace mactun {

Result<std::vector<EgressRoute>> egressPlan(const Runner& run, const PhysicalNetwork& physical) {
  const EgressRoute v4{"inet", physical.gateway, physical.interface, physical.index};
  if (!validEgressRoute(v4)) return Error::msg("invalid physical IPv4 gateway");
  const std::string out = MACTUN_TRY(run.run(NetstatTool, {"-rn", "-f", "inet6"}));
  std::optional<EgressRoute> v6;
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    // Only rows that are defaults on the physical interface count; a row with fewer than four
    // fields is skipped.
    if (f.size() < 4 || f[0] != "default" || f[3] != physical.interface) continue;
    EgressRoute candidate{"inet6", std::string(f[1]), physical.interface, physical.index};
    if (!validEgressRoute(candidate)) return Error::msg("invalid physical IPv6 gateway");
    // Several matching rows are accepted while they name the same gateway; two different gateways
    // fail.
    if (v6 && *v6 != candidate) return Error::msg("ambiguous physical IPv6 gateway");
    v6 = std::move(candidate);
  }
  std::vector<EgressRoute> plan{v4};
  if (v6) plan.push_back(std::move(*v6));
  return plan;
}

Result<std::string> scopedGateway(const Runner& run, const EgressRoute& route) {
  const std::string out = MACTUN_TRY(run.run(NetstatTool, {"-rn", "-f", route.family}));
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    // Unlike egressPlan, a row counts only when its flags field contains I.
    if (f.size() >= 4 && f[0] == "default" && f[3] == route.interface && f[2].find('I') != std::string_view::npos) {
      return std::string(f[1]);
    }
  }
  // No scoped default is not an error: the caller gets an empty string.
  return std::string();
}

}  // namespace mactun
