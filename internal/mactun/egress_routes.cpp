#include "mactun/egress_routes.hpp"

#include <optional>

#include "mactun/constants.hpp"
#include "mactun/tool_output.hpp"

namespace mactun {

Result<std::vector<egressRoute>> egressPlan(const runner& run, const physicalNetwork& physical) {
  const egressRoute v4{"inet", physical.Gateway, physical.Interface, physical.Index};
  if (!validEgressRoute(v4)) return Error::msg("invalid physical IPv4 gateway");
  const std::string out = MACTUN_TRY(run.Run(NetstatTool, {"-rn", "-f", "inet6"}));
  std::optional<egressRoute> v6;
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    if (f.size() < 4 || f[0] != "default" || f[3] != physical.Interface) continue;
    egressRoute candidate{"inet6", std::string(f[1]), physical.Interface, physical.Index};
    if (!validEgressRoute(candidate)) return Error::msg("invalid physical IPv6 gateway");
    if (v6 && *v6 != candidate) return Error::msg("ambiguous physical IPv6 gateway");
    v6 = std::move(candidate);
  }
  std::vector<egressRoute> plan{v4};
  if (v6) plan.push_back(std::move(*v6));
  return plan;
}

Result<std::string> scopedGateway(const runner& run, const egressRoute& route) {
  const std::string out = MACTUN_TRY(run.Run(NetstatTool, {"-rn", "-f", route.Family}));
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    if (f.size() >= 4 && f[0] == "default" && f[3] == route.Interface && f[2].find('I') != std::string_view::npos) {
      return std::string(f[1]);
    }
  }
  return std::string();
}

}  // namespace mactun
