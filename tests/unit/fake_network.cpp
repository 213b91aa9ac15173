/*
 * Implements FakeNetwork: run() wraps execute, which logs each command, applies any armed failure,
 * then hands it to dispatch, which picks a handler by tool path. The handlers read or change the
 * public routes, services, interfaces and ifconfigs and answer in the text and exit forms the
 * tools use, so a failing tool becomes an Error and a refused route change becomes ordinary
 * output. snapshot() sorts the routes so that two networks compare equal whatever order their
 * routes were added in. The helpers in the anonymous namespace build route's report and refusal
 * text and match a destination against a prefix.
 */
#include "fake_network.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "mactun/ip_address.hpp"

namespace mactun {
namespace {

// The tool paths dispatch recognises; any other path fails as an executable that cannot be
// started.
const std::string Netstat = "/usr/sbin/netstat";
const std::string Route = "/sbin/route";
const std::string Networksetup = "/usr/sbin/networksetup";
const std::string Ifconfig = "/sbin/ifconfig";

// For example "/sbin/route failed: exit status 64: usage: route\n".
Error toolFailure(const std::string& path, const std::string& cause, const std::string& output) {
  return Error::msg(path + " failed: " + cause + ": " + output);
}

// route exits with status 0 when the routing socket refuses a change or finds no route: the
// reason is only in its output, first on standard error, then at the end of the report line of
// an add or delete (`report`; empty for a lookup).
std::string refusal(const std::string& report, const std::string& reason) {
  std::string out = "route: writing to routing socket: " + reason + "\n";
  if (!report.empty()) out += report + ": " + reason + "\n";
  return out;
}

// What route prints for an add or delete (empty for any other command): the verb, the
// destination as given without its length (0.0.0.0 for 0.0.0.0/1, default), the gateway as given.
std::string reportLine(const FakeNetwork::Command& cmd) {
  if (cmd.size() != 8 || (cmd[2] != "add" && cmd[2] != "delete")) return {};
  const std::string destination = cmd[4] == "-net" ? cmd[5].substr(0, cmd[5].find('/')) : cmd[6];
  return cmd[2] + " net " + destination + ": gateway " + cmd[7];
}

bool startsWith(const FakeNetwork::Command& cmd, const FakeNetwork::Command& prefix) {
  // Compares element by element; an empty prefix matches every command.
  return cmd.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cmd.begin());
}

// Whether `destination` (an address) falls inside the route's prefix; the prefix length or -1.
int matchLength(const FakeRoute& route, const std::string& destination) {
  auto address = parseIPAddress(destination, true);
  if (!address.ok()) return -1;
  // A default route matches any address of its family with length 0, so any real prefix that
  // covers the address beats it.
  if (route.prefix == "default") return address->v6 == (route.family == "inet6") ? 0 : -1;
  auto prefix = parseIPPrefix(route.prefix);
  if (!prefix.ok() || prefix->address.v6 != address->v6) return -1;
  IPAddress bare = *address;
  bare.zone.clear();
  const IPPrefix candidate{bare, prefix->length};
  return candidate.masked().address == prefix->masked().address ? prefix->length : -1;
}

std::string pad(const std::string& text, std::size_t width) {
  // Text as wide as the column or wider still gets one trailing space, so columns never run
  // together.
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

FakeRoute FakeRoute::net(std::string family, std::string prefix, std::string interface) {
  // The gateway is the interface name and the flags lack "I", so the route is unscoped.
  return FakeRoute{std::move(family), std::move(prefix), interface, "USc", interface};
}

FakeRoute FakeRoute::defaultVia(std::string family, std::string gateway, std::string interface, bool scoped) {
  // The scoped form is the only one whose flags hold "I".
  return FakeRoute{std::move(family), "default", std::move(gateway), scoped ? "UGScIg" : "UGScg", std::move(interface)};
}

bool FakeRoute::scoped() const { return flags.find('I') != std::string::npos; }

std::string FakeRoute::printed() const {
  // netstat's short notation, as the captured outputs show it.
  static const std::map<std::string, std::string> shortForms{{"0.0.0.0/1", "0/1"}, {"128.0.0.0/1", "128.0/1"},
                                                             {"224.0.0.0/4", "224.0.0/4"}};
  // Prefixes netstat abbreviates are looked up first; all others go on to the host-length rule.
  if (auto known = shortForms.find(prefix); known != shortForms.end()) return known->second;
  const std::string hostLength = family == "inet6" ? "/128" : "/32";
  if (prefix.ends_with(hostLength)) return prefix.substr(0, prefix.size() - hostLength.size());
  return prefix;
}

std::ostream& operator<<(std::ostream& out, const NetworkSnapshot& snapshot) {
  // One line per route and per service, so a failed snapshot comparison shows which entry differs.
  for (const FakeRoute& r : snapshot.routes) {
    out << "\n  route " << r.family << " " << r.prefix << " " << r.gateway << " " << r.flags << " " << r.interface;
  }
  for (const FakeService& s : snapshot.services) {
    out << "\n  service " << s.name << (s.enabled ? "" : " (disabled)") << " dns";
    for (const std::string& a : s.dns) out << " " << a;
  }
  return out;
}

FakeNetwork FakeNetwork::typical() {
  FakeNetwork network;
  // The tunnel appears with its own index, so owns() can tell it from a recreated interface.
  network.interfaces = {{"lo0", 1}, {"en0", 6}, {"en1", 7}, {Tunnel, TunnelIndex}};
  // The default routes are unscoped, so a scoped add for en0 does not collide with them.
  network.routes = {
      FakeRoute::defaultVia("inet", "192.168.1.1", "en0", false),
      {"inet", "127.0.0.0/8", "127.0.0.1", "UCS", "lo0"},
      {"inet", "127.0.0.1/32", "127.0.0.1", "UH", "lo0"},
      {"inet", "192.168.1.0/24", "link#6", "UCS", "en0"},
      {"inet", "192.168.1.20/32", "link#6", "UCS", "en0"},
      {"inet", "224.0.0.0/4", "link#6", "UmCS", "en0"},
      {"inet", "198.18.0.2/32", "198.18.0.2", "UH", Tunnel},
      FakeRoute::defaultVia("inet6", "fe80::1%en0", "en0", false),
      {"inet6", "::1/128", "::1", "UHL", "lo0"},
      {"inet6", "2001:db8:1234::/64", "link#6", "UC", "en0"},
      {"inet6", "ff00::/8", "::1", "UmCI", "lo0"},
  };
  // The third service is disabled and lists no DNS servers.
  network.services = {
      {"Wi-Fi", true, {"192.168.1.1"}},
      {"USB 10/100/1000 LAN", true, {}},
      {"Thunderbolt Bridge", false, {}},
      {"Office VPN", true, {"10.0.0.53", "2001:db8::53"}},
  };
  return network;
}

PhysicalNetwork FakeNetwork::typicalPhysical() {
  PhysicalNetwork physical;
  physical.interface = "en0";
  physical.index = 6;
  physical.gateway = "192.168.1.1";
  physical.addresses = "192.168.1.20/24";
  return physical;
}

Runner FakeNetwork::run() {
  // The runner keeps a pointer to this network; each call becomes one Command of path then
  // arguments.
  return Runner([this](std::string_view path, const std::vector<std::string>& args) -> Result<std::string> {
    Command cmd{std::string(path)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return execute(cmd);
  });
}

bool FakeNetwork::owns(const std::string& name, std::int64_t index) const {
  auto found = interfaces.find(name);
  // Both name and index must match: an interface of the same name at another index is not owned.
  return found != interfaces.end() && found->second == index;
}

NetworkSnapshot FakeNetwork::snapshot() const {
  // Routes are sorted for an order-free comparison; services stay in order, so their order is
  // compared too.
  NetworkSnapshot snap{routes, services};
  std::sort(snap.routes.begin(), snap.routes.end());
  return snap;
}

// remaining starts at nth and counts down; with nth of zero or below the failure never fires.
void FakeNetwork::failNth(Command prefix, int nth) { failures_.push_back({std::move(prefix), nth, {}, false}); }

void FakeNetwork::refuseNth(Command prefix, int nth, std::string reason) {
  failures_.push_back({std::move(prefix), nth, std::move(reason), false});
}

void FakeNetwork::failNthAfterEffect(Command prefix, int nth) {
  failures_.push_back({std::move(prefix), nth, {}, true});
}

std::vector<FakeNetwork::Command> FakeNetwork::commandsFrom(std::size_t from, const Command& prefix) const {
  std::vector<Command> matching;
  // Scans only log entries from index from on, keeping their order.
  for (std::size_t i = from; i < log.size(); ++i) {
    if (startsWith(log[i], prefix)) matching.push_back(log[i]);
  }
  return matching;
}

Result<std::string> FakeNetwork::execute(const Command& cmd) {
  // Logged before any failure is applied, so failed and refused commands appear in the log.
  log.push_back(cmd);
  const Failure* injected = nullptr;
  for (Failure& f : failures_) {
    // Every armed failure that matches counts down, even when another fires on the same command;
    // if two reach zero together the later one in the list wins. A spent failure never matches
    // again.
    if (f.remaining > 0 && startsWith(cmd, f.prefix) && --f.remaining == 0) injected = &f;
  }
  if (injected != nullptr && !injected->refusal.empty()) {
    // A refusal skips dispatch, so the network is unchanged, and returns output as a successful
    // run.
    return refusal(reportLine(cmd), injected->refusal);
  }
  if (injected != nullptr) {
    // The command is applied and its own result discarded before the failure is reported.
    if (injected->takesEffect) (void)dispatch(cmd);
    return toolFailure(cmd[0], "exit status 1", "injected failure\n");
  }
  return dispatch(cmd);
}

Result<std::string> FakeNetwork::dispatch(const Command& cmd) {
  if (cmd[0] == Netstat) return netstat(cmd);
  if (cmd[0] == Route) return route(cmd);
  if (cmd[0] == Networksetup) return networksetup(cmd);
  if (cmd[0] == Ifconfig) return ifconfig(cmd);
  return toolFailure(cmd[0], "fork/exec " + cmd[0], "");
}

Result<std::string> FakeNetwork::netstat(const Command& cmd) const {
  // Only the exact four-word form with family inet or inet6 is answered.
  if (cmd.size() != 4 || cmd[1] != "-rn" || cmd[2] != "-f" || (cmd[3] != "inet" && cmd[3] != "inet6")) {
    return toolFailure(cmd[0], "exit status 64", "usage: netstat\n");
  }
  const bool v6 = cmd[3] == "inet6";
  std::ostringstream out;
  out << "Routing tables\n\n" << (v6 ? "Internet6:\n" : "Internet:\n");
  // Destination and gateway columns are 40 wide for IPv6 and 19 for IPv4.
  const std::size_t width = v6 ? 40 : 19;
  out << pad("Destination", width) << pad("Gateway", width) << pad("Flags", 20) << "Netif Expire\n";
  for (const FakeRoute& r : routes) {
    // Routes print in table order, filtered to the asked family.
    if (r.family != cmd[3]) continue;
    out << pad(r.printed(), width) << pad(r.gateway, width) << pad(r.flags, 20) << pad(r.interface, 6) << "\n";
  }
  return out.str();
}

Result<std::string> FakeNetwork::route(const Command& cmd) {
  // Any route command whose second and third words are -n get goes to the lookup, which checks its
  // own shape.
  if (cmd.size() >= 3 && cmd[1] == "-n" && cmd[2] == "get") return routeGet(cmd);
  if (cmd.size() != 8 || cmd[1] != "-n" || (cmd[2] != "add" && cmd[2] != "delete") ||
      (cmd[3] != "-inet" && cmd[3] != "-inet6")) {
    return toolFailure(cmd[0], "exit status 64", "usage: route\n");
  }
  const bool add = cmd[2] == "add";
  // "-inet" becomes "inet", "-inet6" becomes "inet6".
  const std::string family = cmd[3].substr(1);
  FakeRoute wanted;
  if (cmd[4] == "-net" && cmd[6] == "-interface") {
    wanted = FakeRoute::net(family, cmd[5], cmd[7]);
  } else if (cmd[4] == "-ifscope" && cmd[6] == "default") {
    // cmd[5] is the interface and cmd[7] the gateway, and the result is always scoped.
    wanted = FakeRoute::defaultVia(family, cmd[7], cmd[5], true);
  } else {
    return toolFailure(cmd[0], "exit status 64", "usage: route\n");
  }
  // The kernel keys a route on its destination and, for a scoped one, its interface.
  auto sameKey = [&](const FakeRoute& r) {
    // The gateway is not part of the key: a delete removes the first route with the same
    // destination and scope whatever its gateway.
    return r.family == family && r.prefix == wanted.prefix && r.scoped() == wanted.scoped() &&
           (!wanted.scoped() || r.interface == wanted.interface);
  };
  const auto existing = std::find_if(routes.begin(), routes.end(), sameKey);
  const std::string what = reportLine(cmd);
  // Checked before add and delete are told apart, so deleting an interface route whose interface
  // is gone fails with a non-zero status instead of "not in table".
  if (cmd[6] == "-interface" && !interfaces.contains(wanted.interface)) {
    // As on macOS: route resolves "-interface NAME" before it writes to the routing socket, and
    // a name no interface has is looked up as a host name, which fails.
    if (family == "inet") return toolFailure(cmd[0], "exit status 68", "route: bad address: " + wanted.interface + "\n");
    return toolFailure(cmd[0], "exit status 1", wanted.interface + ": nodename nor servname provided, or not known\n");
  }
  if (add) {
    // Reached on an add only for the -ifscope form; deleting a scoped default on a vanished
    // interface still goes on to the key lookup.
    if (!interfaces.contains(wanted.interface)) {
      return toolFailure(cmd[0], "exit status 1", "route: bad interface name: " + wanted.interface + "\n");
    }
    // A duplicate add is refused with exit status 0 and leaves the table as it was.
    if (existing != routes.end()) return refusal(what, "File exists");
    routes.push_back(wanted);
    return what + "\n";
  }
  if (existing == routes.end()) return refusal(what, "not in table");
  routes.erase(existing);
  return what + "\n";
}

Result<std::string> FakeNetwork::routeGet(const Command& cmd) const {
  std::string family, scope, destination;
  // Either "-FAMILY DEST" (five words) or "-FAMILY -ifscope IF DEST" (seven words).
  if (cmd.size() == 5 && (cmd[3] == "-inet" || cmd[3] == "-inet6")) {
    family = cmd[3].substr(1);
    destination = cmd[4];
  } else if (cmd.size() == 7 && (cmd[3] == "-inet" || cmd[3] == "-inet6") && cmd[4] == "-ifscope") {
    family = cmd[3].substr(1);
    scope = cmd[5];
    destination = cmd[6];
  } else {
    return toolFailure(cmd[0], "exit status 64", "usage: route\n");
  }
  const FakeRoute* best = nullptr;
  int bestLength = -1;
  for (const FakeRoute& r : routes) {
    if (r.family != family) continue;
    // An unscoped lookup sees only unscoped routes; a scoped one sees every route on that
    // interface, scoped or not.
    if (scope.empty() ? r.scoped() : r.interface != scope) continue;
    const int length = matchLength(r, destination);
    // A scoped route wins over an unscoped one of the same length on its interface.
    if (length > bestLength || (length == bestLength && length >= 0 && r.scoped() && !best->scoped())) {
      best = &r;
      bestLength = length;
    }
  }
  if (best == nullptr) return refusal("", "not in table");
  std::string interface = best->interface;
  // capturedBy replaces only the interface line; destination and gateway still come from the
  // table.
  if (auto captured = capturedBy.find(family); captured != capturedBy.end()) interface = captured->second;
  std::ostringstream out;
  out << "   route to: " << destination << "\n"
      << "destination: " << best->printed() << "\n";
  if (best->prefix == "default") out << "       mask: default\n";
  // Omitted for interface routes made by net(), whose gateway is the interface name.
  if (best->gateway != best->interface) out << "    gateway: " << best->gateway << "\n";
  out << "  interface: " << interface << "\n"
      << "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING" << (best->scoped() ? ",IFSCOPE" : "") << ",GLOBAL>\n"
      << " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      << "       0         0         0         0         0         0      1500         0 \n";
  return out.str();
}

// Returns the first service with that name, or nullptr if none has it.
FakeService* FakeNetwork::service(const std::string& name) {
  for (FakeService& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<std::string> FakeNetwork::networksetup(const Command& cmd) {
  if (cmd.size() == 2 && cmd[1] == "-listallnetworkservices") {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    // A disabled service is prefixed with "*" under the heading line.
    for (const FakeService& s : services) out += (s.enabled ? "" : "*") + s.name + "\n";
    return out;
  }
  if (cmd.size() >= 3 && (cmd[1] == "-getdnsservers" || cmd[1] == "-setdnsservers")) {
    FakeService* target = service(cmd[2]);
    // networksetup reports an unknown service on its output and still exits with status 0.
    if (target == nullptr) return cmd[2] + " is not a recognized network service.\n** Error: The parameters were not valid.\n";
    if (cmd[1] == "-getdnsservers" && cmd.size() == 3) {
      if (target->dns.empty()) return "There aren't any DNS Servers set on " + target->name + ".\n";
      std::string out;
      for (const std::string& a : target->dns) out += a + "\n";
      return out;
    }
    if (cmd[1] == "-setdnsservers" && cmd.size() >= 4) {
      // "Empty" only when alone clears the list; otherwise all arguments replace it in order,
      // "Empty" included.
      if (cmd.size() == 4 && cmd[3] == "Empty") {
        target->dns.clear();
      } else {
        target->dns.assign(cmd.begin() + 3, cmd.end());
      }
      return std::string();
    }
  }
  // Any other shape, including -getdnsservers with extra arguments, gets a usage failure.
  return toolFailure(cmd[0], "exit status 4", "Usage: networksetup\n");
}

Result<std::string> FakeNetwork::ifconfig(const Command& cmd) {
  // A missing name or an unknown interface fails; nothing is recorded.
  if (cmd.size() < 2 || !interfaces.contains(cmd[1])) {
    return toolFailure(cmd[0], "exit status 1", "ifconfig: interface " + (cmd.size() < 2 ? "" : cmd[1]) + " does not exist\n");
  }
  // Records the arguments after the name; interfaces and routes are left unchanged.
  ifconfigs[cmd[1]].push_back(Command(cmd.begin() + 2, cmd.end()));
  return std::string();
}

}  // namespace mactun
