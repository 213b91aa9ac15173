// route(8) and netstat(1) over the simulated tables, in the shapes macOS 13-14 prints.
#include <algorithm>
#include <cstdio>

#include "tool.hpp"

namespace macossim {
namespace {

// Never truncates: a string already at or past the width is returned unchanged.
std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
std::string padLeft(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Collects one family's routes as pointers into s.routes, valid only until that vector changes,
// ordered by address key, then longer prefix first, then unscoped before scoped; stable_sort keeps
// table order among equals.
std::vector<const Route*> sortedRoutes(const State& s, Family f) {
  std::vector<const Route*> out;
  for (const auto& r : s.routes)
    if (r.family() == f) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const Route* a, const Route* b) {
    const auto ka = sortKey(a->destination.address), kb = sortKey(b->destination.address);
    if (ka != kb) return ka < kb;
    if (a->destination.length != b->destination.length)
      return a->destination.length > b->destination.length;
    return !a->scoped() && b->scoped();
  });
  return out;
}

// Destination and gateway are each padded to column - 1 and followed by a space, so for IPv4
// (column 19) each field takes 19 characters unless it is longer.
std::string netstatLine(const Route& r, std::size_t column) {
  const std::string flagsAndIf = r.flags + " " + r.netif;
  std::string line = padRight(netstatDestination(r.destination, r.host()), column - 1) + " " +
                     padRight(r.gateway, column - 1) + " ";
  // Flags left-aligned and the interface right-aligned share one 25-character column.
  line += r.flags + std::string(flagsAndIf.size() >= 25 ? 1 : 25 - r.flags.size() - r.netif.size(), ' ') +
          r.netif;
  // Expire is right-aligned in six characters, the width of the header's "Expire".
  line += " " + padLeft(r.expire, 6);
  return line;
}

// Expands the letters in this table's order, not the route's order; for example, flags "UGSc" give
// "<UP,GATEWAY,DONE,STATIC,PRCLONING>".
std::string flagNames(const Route& r) {
  static const std::pair<char, const char*> names[] = {
      {'U', "UP"},       {'G', "GATEWAY"},   {'H', "HOST"},      {'D', "DONE"},
      {'C', "CLONING"},  {'L', "LLINFO"},    {'S', "STATIC"},    {'c', "PRCLONING"},
      {'W', "WASCLONED"}, {'m', "MULTICAST"}, {'I', "IFSCOPE"},  {'g', "GLOBAL"},
  };
  std::string out;
  for (const auto& [letter, name] : names) {
    // Every route in the table is complete, so a lookup reports DONE for all of them; a lookup
    // also reports a gateway route as STATIC even when netstat shows the router-learned IPv6
    // default without S (both captured that way).
    const bool implied = letter == 'D' || (letter == 'S' && r.flags.find('G') != std::string::npos);
    if (implied || r.flags.find(letter) != std::string::npos) {
      if (!out.empty()) out += ",";
      out += name;
    }
  }
  return "<" + out + ">";
}

struct RouteCommand {
  std::string verb;  // add, delete, get
  Family family = Family::Inet;
  // Set by -host and cleared by -net; whichever comes last wins.
  bool host = false;
  // Set by -interface: the gateway argument names an interface instead of an address.
  bool interfaceGateway = false;
  // Empty when no -ifscope was given.
  std::string ifscope;
  // The destination, then the gateway for add and delete, in the order given.
  std::vector<std::string> positional;
};

const char* usage =
    "usage: route [-dnqtv] command [[modifiers] args]\n";

// -n, -q and -v are recognized only before the verb. After it, modifiers set fields, -static,
// -nostatic and -cloning are accepted and ignored, and other arguments become positional. On
// failure, error holds the text to print.
std::optional<RouteCommand> parseRouteCommand(const Args& args, std::string& error) {
  RouteCommand c;
  std::size_t i = 0;
  while (i < args.size() && (args[i] == "-n" || args[i] == "-q" || args[i] == "-v")) ++i;
  if (i == args.size()) {
    error = usage;
    return std::nullopt;
  }
  c.verb = args[i++];
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-inet") c.family = Family::Inet;
    else if (a == "-inet6") c.family = Family::Inet6;
    else if (a == "-net") c.host = false;
    else if (a == "-host") c.host = true;
    else if (a == "-interface") c.interfaceGateway = true;
    else if (a == "-ifscope") {
      if (++i == args.size()) {
        error = "route: -ifscope: missing interface name\n" + std::string(usage);
        return std::nullopt;
      }
      c.ifscope = args[i];
    } else if (a == "-static" || a == "-nostatic" || a == "-cloning") {
    } else if (!a.empty() && a[0] == '-' && a.size() > 1 && !std::isdigit(static_cast<unsigned char>(a[1]))) {
      // Reached for a dash followed by a non-digit, so "-foo" reports "bad keyword: foo"; a lone
      // dash or a dash followed by a digit stays positional.
      error = "route: bad keyword: " + a.substr(1) + "\n" + usage;
      return std::nullopt;
    } else {
      c.positional.push_back(a);
    }
  }
  return c;
}

// How route(8) names the destination in its report: the address as parsed, without a length.
std::string reportedDestination(const std::string& given) {
  if (given == "default") return given;
  return given.substr(0, given.find('/'));
}

// The line route prints for an add or delete: what, the destination as given without its
// length, the gateway as given.
std::string reportLine(const RouteCommand& c) {
  // Empty when the argument count is wrong, and refusalOutput then prints no report line.
  if (c.positional.size() != 2) return "";
  return c.verb + " " + (c.host ? "host " : "net ") + reportedDestination(c.positional[0]) + ": gateway " +
         c.positional[1];
}

// A refusal of the routing socket: its reason on standard error, then (add, delete) the report
// line with the reason appended on standard output, which is flushed at exit and so comes last.
std::string refusalOutput(const std::string& report, const std::string& reason) {
  std::string out = "route: writing to routing socket: " + reason + "\n";
  if (!report.empty()) out += report + ": " + reason + "\n";
  return out;
}

// Exits 64 with the usage text unless exactly one destination is given; "default" becomes an
// address of the command's family with its other fields empty.
ToolResult routeGet(const State& s, const RouteCommand& c) {
  if (c.positional.size() != 1) return {usage, 64};
  const std::string& given = c.positional[0];
  std::optional<Address> dest;
  if (given == "default") {
    dest = Address{c.family, {}, ""};
  } else {
    dest = parseAddress(c.family, given);
  }
  if (!dest) return {"route: bad address: " + given + "\n", 1};
  // A non-empty c.ifscope restricts the lookup to routes scoped to that interface.
  const Route* r = lookupRoute(s, *dest, c.ifscope);
  // route exits 0 on a failed lookup too: the reason is only in its output.
  if (!r) return {refusalOutput("", "not in table"), 0};
  std::string out = "   route to: " + given + "\n";
  if (r->destination.isDefault()) {
    out += "destination: default\n       mask: default\n";
  } else {
    Address shown = r->destination.address;
    out += "destination: " + shown.text() + "\n";
    // Host routes get no mask line.
    if (!r->host()) out += "       mask: " + netmaskText(c.family, r->destination.length) + "\n";
  }
  // A gateway that does not parse as an address of the family, such as an interface name, is left
  // out.
  if (parseAddress(c.family, r->gateway)) out += "    gateway: " + r->gateway + "\n";
  out += "  interface: " + r->netif + "\n";
  out += "      flags: " + flagNames(*r) + "\n";
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  // Only the mtu column carries a value; each column is right-aligned in eight characters and the
  // last is followed by a single space.
  const int metrics[] = {0, 0, 0, 0, 0, 0, interfaceMTU(s, r->netif), 0};
  for (std::size_t k = 0; k < std::size(metrics); ++k) {
    out += padLeft(std::to_string(metrics[k]), 8) + (k + 1 < std::size(metrics) ? "  " : " ");
  }
  out += "\n";
  return {out, 0};
}

// The argument count and the destination parse are checked before the root check, so a bad address
// fails with exit 1 even for a non-root user; -interface is resolved before the table is touched.
ToolResult routeChange(State& s, const Context& ctx, const RouteCommand& c) {
  if (c.positional.size() != 2) return {usage, 64};
  const std::string& destText = c.positional[0];
  const std::string& gateway = c.positional[1];
  const bool adding = c.verb == "add";
  auto dest = parsePrefix(c.family, destText);
  if (!dest) return {"route: bad address: " + destText + "\n", 1};
  // -host forces the prefix to the family's full address length, so the route is stored as a host
  // route.
  if (c.host) dest->length = addressBits(c.family);
  // route(8) reports a /32 or /128 network as a host route, as the kernel stores it.
  const bool host = dest->isHostLength();
  const std::string report = reportLine(c);
  // A change the routing socket refuses still exits 0 (route ends add and delete with exit(0)).
  auto fail = [&](const std::string& why) { return ToolResult{refusalOutput(report, why), 0}; };
  if (ctx.uid != 0) return {"route: must be root to alter routing table\n", 1};
  if (c.interfaceGateway && interfaceIndexIn(s, ctx, gateway) == 0) {
    // route resolves "-interface NAME" before it writes to the routing socket; a name no
    // interface has is then looked up as a host name (a DNS query), which fails.
    if (c.family == Family::Inet) return {"route: bad address: " + gateway + "\n", 68};
    return {gateway + ": nodename nor servname provided, or not known\n", 1};
  }

  // Matches only a route with the same destination and the same scoping: an unscoped route without
  // -ifscope, or a route scoped to that interface with it, so one prefix can exist once unscoped
  // and once per scope.
  auto existing = std::find_if(s.routes.begin(), s.routes.end(), [&](const Route& r) {
    if (!(r.destination == *dest)) return false;
    return c.ifscope.empty() ? !r.scoped() : (r.scoped() && r.netif == c.ifscope);
  });
  if (!adding) {
    if (existing == s.routes.end()) return fail("not in table");
    s.routes.erase(existing);
    return {report + "\n", 0};
  }
  if (existing != s.routes.end()) return fail("File exists");

  Route r;
  r.destination = *dest;
  r.gateway = gateway;
  r.fromTool = true;
  if (c.interfaceGateway) {
    r.netif = gateway;
    // Interface routes carry no G flag: a host route is "UHS" and a network route is "USc".
    r.flags = host ? "UHS" : "USc";
  } else {
    auto gw = parseAddress(c.family, gateway);
    if (!gw) return {"route: bad address: " + gateway + "\n", 1};
    if (!c.ifscope.empty()) {
      r.netif = c.ifscope;
    } else {
      // Without -ifscope, the interface is the one the current table uses to reach the gateway,
      // and an unreachable gateway refuses the add.
      const Route* via = lookupRoute(s, *gw, "");
      if (!via) return fail("Network is unreachable");
      r.netif = via->netif;
    }
    r.flags = std::string(host ? "UGHS" : "UGSc") + (c.ifscope.empty() ? "" : "I") + "g";
  }
  if (!c.ifscope.empty() && r.flags.find('I') == std::string::npos) r.flags += "I";
  // The recorded index lets pruneVanishedInterfaces drop this route later if its interface
  // vanishes or is renumbered.
  r.ifindex = interfaceIndexIn(s, ctx, r.netif);
  if (r.ifindex == 0) return fail("Network is unreachable");
  s.routes.push_back(r);
  return {report + "\n", 0};
}

}  // namespace

// Used when the interface has no entry: 16384 for lo0, 1500 for anything else.
int interfaceMTU(const State& s, const std::string& netif) {
  if (auto it = s.interfaces.find(netif); it != s.interfaces.end()) return it->second.mtu;
  return netif == "lo0" ? 16384 : 1500;
}

const Route* lookupRoute(const State& s, const Address& dest, const std::string& ifscope) {
  const Route* best = nullptr;
  for (const Route* r : sortedRoutes(s, dest.family)) {
    // Without ifscope only unscoped routes qualify; with it only routes scoped to that interface.
    if (ifscope.empty() ? r->scoped() : (!r->scoped() || r->netif != ifscope)) continue;
    // A zoned route needs the same zone. Copying the route's zone into the probe lets contains
    // compare the address alone, so an unzoned route also matches a zoned destination.
    if (!r->destination.address.zone.empty() && r->destination.address.zone != dest.zone) continue;
    Address probe = dest;
    probe.zone = r->destination.address.zone;
    if (!r->destination.contains(probe)) continue;
    // The strict comparison keeps the earliest match in sorted order when prefix lengths tie.
    if (!best || r->destination.length > best->destination.length) best = r;
  }
  return best;
}

std::string netstatTable(const State& s, Family f) {
  // Column widths of 19 for IPv4 and 40 for IPv6 line the header up with the rows that netstatLine
  // builds.
  const std::size_t column = f == Family::Inet ? 19 : 40;
  std::string out = f == Family::Inet ? "Internet:\n" : "Internet6:\n";
  out += padRight("Destination", column) + padRight("Gateway", column) +
         "Flags               Netif Expire\n";
  for (const Route* r : sortedRoutes(s, f)) out += netstatLine(*r, column) + "\n";
  return out;
}

ToolResult runNetstat(const State& s, const Args& args) {
  bool routes = false, numeric = false;
  std::optional<Family> family;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f") {
      if (++i == args.size()) return {"netstat: option requires an argument -- f\n", 1};
      family = familyFromName(args[i]);
      if (!family) return {"netstat: " + args[i] + ": unknown address family\n", 1};
      continue;
    }
    // Every other argument must be a dash followed by letters, so "-rn", "-nr" and "-r -n" all
    // work and any other letter is a usage error.
    if (a.size() < 2 || a[0] != '-') return {"usage: netstat -rn [-f address_family]\n", 64};
    for (char ch : a.substr(1)) {
      if (ch == 'r') routes = true;
      else if (ch == 'n') numeric = true;
      else return {"usage: netstat -rn [-f address_family]\n", 64};
    }
  }
  // Both -r and -n are required, with or without -f.
  if (!routes || !numeric) return {"usage: netstat -rn [-f address_family]\n", 64};
  std::string out = "Routing tables\n";
  // Without -f both tables are printed, IPv4 first.
  if (!family || *family == Family::Inet) out += "\n" + netstatTable(s, Family::Inet);
  if (!family || *family == Family::Inet6) out += "\n" + netstatTable(s, Family::Inet6);
  return {out, 0};
}

// Prints a refusal the way route would and leaves the table untouched; an empty reason becomes
// "File exists" for add and "not in table" otherwise, and the exit status is 0 as for a real
// refusal.
ToolResult refuseRoute(const Args& args, const std::string& reason) {
  std::string error;
  auto c = parseRouteCommand(args, error);
  if (!c) return {error, 64};
  const bool change = c->verb == "add" || c->verb == "delete";
  const std::string why = !reason.empty() ? reason : c->verb == "add" ? "File exists" : "not in table";
  return {refusalOutput(change ? reportLine(*c) : "", why), 0};
}

ToolResult runRoute(State& s, const Context& ctx, const Args& args) {
  std::string error;
  auto c = parseRouteCommand(args, error);
  if (!c) return {error, 64};
  if (c->verb == "get") return routeGet(s, *c);
  if (c->verb == "add" || c->verb == "delete") return routeChange(s, ctx, *c);
  return {"route: " + c->verb + ": unknown command\n" + usage, 64};
}

// A name in s.extraInterfaces gets 1000 plus its position, so the third one is 1002; other names
// go to the context's callback, and 0 means no such interface, which includes the case where no
// callback is set.
unsigned interfaceIndexIn(const State& s, const Context& ctx, const std::string& name) {
  if (std::find(s.extraInterfaces.begin(), s.extraInterfaces.end(), name) != s.extraInterfaces.end()) {
    return 1000 + static_cast<unsigned>(std::find(s.extraInterfaces.begin(), s.extraInterfaces.end(), name) -
                                        s.extraInterfaces.begin());
  }
  return ctx.interfaceIndex ? ctx.interfaceIndex(name) : 0;
}

// Routes are checked before interface entries, both against the current indices; routes not added
// by the tool stay even if their interface is gone.
void pruneVanishedInterfaces(State& s, const Context& ctx) {
  std::erase_if(s.routes, [&](const Route& r) {
    return r.fromTool && interfaceIndexIn(s, ctx, r.netif) != r.ifindex;
  });
  std::erase_if(s.interfaces, [&](const auto& entry) {
    return interfaceIndexIn(s, ctx, entry.first) != entry.second.index;
  });
}

}  // namespace macossim
