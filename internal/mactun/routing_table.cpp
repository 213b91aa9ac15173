/*
 * Parses the text output of netstat and route, run through a Runner, into the default hop, the hop
 * toward one destination and the interface that owns a route. canonicalPrefix rewrites the tools'
 * short destinations so that routeOwner can compare them with a canonical prefix as plain text.
 * Each function runs its tool once, and a runner failure comes back through MACTUN_TRY before any
 * parsing.
 */
#include "mactun/routing_table.hpp"

#include <vector>

#include "mactun/constants.hpp"
#include "mactun/ip_address.hpp"
#include "mactun/tool_output.hpp"

namespace mactun {

Result<RouteHop> defaultRoute(const Runner& run) {
  const std::string out = MACTUN_TRY(run.run(NetstatTool, {"-rn", "-f", "inet"}));
  RouteHop found;
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    // A usable row needs a fourth field, the interface. Rows for other destinations are skipped,
    // and so are rows whose flags in the third field contain I.
    if (f.size() <= 3 || f[0] != "default" || f[2].find('I') != std::string_view::npos) continue;
    // A second unscoped default on another interface fails at once. A repeat on the same interface
    // only overwrites the gateway, so the last row wins.
    if (!found.interface.empty() && f[3] != found.interface) {
      return Error::msg("ambiguous physical default network");
    }
    found.interface = std::string(f[3]);
    found.gateway = std::string(f[1]);
  }
  if (found.interface.empty()) return Error::msg("no unscoped physical default network");
  return found;
}

Result<RouteHop> physicalRoute(const Runner& run, std::string_view family, std::string_view destination) {
  const std::string out = MACTUN_TRY(run.run(RouteTool, {"-n", "get", "-" + std::string(family), std::string(destination)}));
  RouteHop found;
  bool haveInterface = false;
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    // Only two-field lines such as "interface: en0" count. Without a "gateway:" line the gateway
    // stays empty.
    if (f.size() != 2) continue;
    if (f[0] == "interface:") {
      found.interface = std::string(f[1]);
      haveInterface = true;
    } else if (f[0] == "gateway:") {
      found.gateway = std::string(f[1]);
    }
  }
  if (!haveInterface) return Error::msg("no physical default network");
  return found;
}

Result<std::string> routeOwner(const Runner& run, std::string_view family, std::string_view prefix) {
  const std::string out = MACTUN_TRY(run.run(NetstatTool, {"-rn", "-f", std::string(family)}));
  for (std::string_view line : splitLines(out)) {
    const auto f = splitFields(line);
    if (f.size() < 4) continue;
    if (canonicalPrefix(f[0]) == prefix) return std::string(f[3]);
  }
  return std::string();
}

std::string canonicalPrefix(std::string_view destination) {
  if (destination == "default") return {};
  std::string candidate;
  // A colon marks IPv6: the text is kept as printed, and a bare address gets /128.
  if (destination.find(':') != std::string_view::npos) {
    candidate = std::string(destination);
    if (destination.find('/') == std::string_view::npos) candidate += "/128";
  } else {
    const auto slash = destination.find('/');
    const std::string_view address = destination.substr(0, slash);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      const auto dot = address.find('.', start);
      parts.push_back(address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // More than four dotted parts cannot be an IPv4 address.
    if (parts.size() > 4) return {};
    // The tools drop trailing zero octets of networks; a short destination without a length is
    // still a host, not a classful network.
    while (parts.size() < 4) parts.push_back("0");
    candidate = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + "." +
                std::string(parts[3]);
    candidate += slash == std::string_view::npos ? std::string("/32") : std::string(destination.substr(slash));
  }
  const Result<IPPrefix> prefix = parseIPPrefix(candidate);
  if (!prefix) return {};
  // Masking clears the host bits, so one network written in two ways gives the same text.
  return prefix->masked().text();
}

}  // namespace mactun
