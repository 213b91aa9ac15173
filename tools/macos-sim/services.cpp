// networksetup(8): the network services, their enabled flags and their DNS servers.
#include <algorithm>

#include "tool.hpp"

namespace macossim {
namespace {

// Exit status that networksetup returns for bad parameters. The unknown-service answer, the
// bad-address answer and the final fallthrough all use it.
constexpr int InvalidParameters = 4;

ToolResult unknownService(const std::string& name) {
  return {name + " is not a recognized network service.\n** Error: The parameters were not valid.\n",
          InvalidParameters};
}

// Linear search by exact, case-sensitive name. The pointer aims into s.services and stays valid
// only while that vector is not resized.
Service* findService(State& s, const std::string& name) {
  auto it = std::find_if(s.services.begin(), s.services.end(),
                         [&](const Service& svc) { return svc.name == name; });
  return it == s.services.end() ? nullptr : &*it;
}

// A DNS server is accepted when it parses as either an IPv4 or an IPv6 address.
bool validDNSAddress(const std::string& text) {
  return parseAddress(Family::Inet, text) || parseAddress(Family::Inet6, text);
}

}  // namespace

// Each verb is recognised only with its exact argument count; -setdnsservers needs at least one
// server. Any other shape, such as "-getdnsservers" alone, falls through to the generic error with
// status 4.
ToolResult runNetworksetup(State& s, const Context& ctx, const Args& args) {
  if (args.empty()) return {"Usage: networksetup -listallnetworkservices | -getdnsservers <service> | -setdnsservers <service> <dns1> [dns2] [...]\n", 1};
  const std::string& verb = args[0];
  if (verb == "-listallnetworkservices" && args.size() == 1) {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& svc : s.services) out += (svc.enabled ? "" : "*") + svc.name + "\n";
    return {out, 0};
  }
  if (verb == "-getdnsservers" && args.size() == 2) {
    Service* svc = findService(s, args[1]);
    if (!svc) return unknownService(args[1]);
    if (svc->dns.empty()) return {"There aren't any DNS Servers set on " + svc->name + ".\n", 0};
    std::string out;
    for (const auto& a : svc->dns) out += a + "\n";
    return {out, 0};
  }
  if (verb == "-setdnsservers" && args.size() >= 3) {
    Service* svc = findService(s, args[1]);
    if (!svc) return unknownService(args[1]);
    // The service lookup comes before the privilege check, so a non-root caller naming an unknown
    // service still gets status 4. Only a known service yields 14.
    if (ctx.uid != 0) return {"** Error: Command requires admin privileges.\n", 14};
    std::vector<std::string> servers(args.begin() + 2, args.end());
    // Only the lone word "Empty" clears the list. If "Empty" appears among other servers, it is
    // checked as an address and rejected.
    if (servers.size() == 1 && servers[0] == "Empty") {
      svc->dns.clear();
      return {"", 0};
    }
    // Every server is validated before any is stored, so one bad address leaves the previous list
    // untouched.
    for (const auto& a : servers) {
      if (!validDNSAddress(a)) {
        return {a + " is not a valid IP address.\n** Error: The parameters were not valid.\n",
                InvalidParameters};
      }
    }
    svc->dns = servers;
    return {"", 0};
  }
  return {"** Error: The parameters were not valid.\n", InvalidParameters};
}

}  // namespace macossim
