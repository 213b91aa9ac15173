// What the self-test believes about the network, read from the system's own tools exactly as
// a person would read them in a terminal: routing tables from netstat, route lookups from
// route, services and their DNS servers from networksetup.
#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system_tool.hpp"

namespace quorvel::client {

// The fixed address plan of the helper, as the tools print it.
inline constexpr std::string_view TunnelDNS = "198.18.0.1";
inline constexpr std::string_view ProbeIPv4 = "1.1.1.1";
inline constexpr std::string_view TunnelRoutesIPv4[] = {"0/1", "128.0/1", "198.18.0.1"};
inline constexpr std::string_view TunnelRoutesIPv6[] = {"::/1", "8000::/1"};

std::vector<std::string> splitFields(std::string_view line);

// netstat -rn -f FAMILY: every line of four or more fields, reduced to destination, gateway,
// flags and interface. The Expire column counts down by itself, so it takes no part in any
// comparison.
std::set<std::string> routeLines(std::string_view netstatOutput);

// The interface of the first route whose destination is printed exactly as `destination`;
// empty when there is none.
std::string routeInterface(std::string_view netstatOutput, std::string_view destination);

// route -n get: the value of the "interface:" line; empty when there is none.
std::string lookupInterface(std::string_view routeGetOutput);

struct NetworkService {
  std::string name;  // without the "*" that marks a disabled service
  bool enabled = true;
};

// networksetup -listallnetworkservices: the legend line is skipped.
std::vector<NetworkService> listServices(std::string_view output);

// Everything a tunnel lease may change, as seen from the user's side.
struct NetworkSnapshot {
  std::set<std::string> inetRoutes;
  std::set<std::string> inet6Routes;
  std::vector<NetworkService> services;
  // Per service, what -getdnsservers printed (trimmed), or its failure.
  std::map<std::string, std::string> dns;
};

Result<NetworkSnapshot> takeSnapshot(const ToolRunner& run);

// One line per difference, empty when the two agree.
std::vector<std::string> snapshotDifferences(const NetworkSnapshot& before, const NetworkSnapshot& after);

// A list of named checks, printed as they are made.
class CheckReport {
 public:
  explicit CheckReport(std::ostream& out) : out_(out) {}
  // Records one check; `detail` says what was found instead when it failed.
  bool check(bool passed, std::string_view what, std::string_view detail = {});
  bool passed() const { return failures_ == 0 && checks_ > 0; }
  int failures() const { return failures_; }

 private:
  std::ostream& out_;
  int checks_ = 0;
  int failures_ = 0;
};

// While the tunnel is active: traffic of both families and the tunnel's DNS address go into
// `tunnel`, the DNS of every enabled service is the tunnel's, and traffic scoped to the
// physical interface still leaves through it.
void checkSteering(const ToolRunner& run, std::string_view tunnel, std::string_view physical,
                   CheckReport& report);

}  // namespace quorvel::client
