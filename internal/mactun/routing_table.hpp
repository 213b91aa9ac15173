// Readers of the routing tools' text output. Each runs exactly one tool through the given runner,
// keeps nothing and changes nothing; a tool failure is returned unchanged.
#pragma once

#include <string>
#include <string_view>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"

namespace mactun {

// Where traffic leaves: an interface and its gateway as the tools print them.
struct RouteHop {
  std::string interface;
  std::string gateway;  // may be empty (physicalRoute without a "gateway:" line)
  friend bool operator==(const RouteHop&, const RouteHop&) = default;
};

// The machine's unscoped IPv4 default route, from "netstat -rn -f inet". Scoped defaults (flag I)
// are skipped; two unscoped defaults on different interfaces are "ambiguous physical default
// network"; none is "no unscoped physical default network". On one interface the last wins.
Result<RouteHop> defaultRoute(const Runner& run);

// What the kernel would use to reach `destination` in `family` ("inet" or "inet6"), from
// "route -n get -<family> <destination>". Without an "interface:" line: "no physical default
// network".
Result<RouteHop> physicalRoute(const Runner& run, std::string_view family, std::string_view destination);

// The interface of the first route in "netstat -rn -f <family>" whose destination has exactly the
// canonical form `prefix`; empty when there is none. `prefix` must itself be canonical (and not
// empty: that would match the first line without a canonical destination).
Result<std::string> routeOwner(const Runner& run, std::string_view family, std::string_view prefix);

// The canonical "address/length" of a routing-table destination in the tools' short notation
// (0/1 -> 0.0.0.0/1, 198.18.0.1 -> 198.18.0.1/32, FD00::2 -> fd00::2/128, masked to its length);
// empty for "default", zoned or otherwise malformed destinations.
std::string canonicalPrefix(std::string_view destination);

}  // namespace mactun
