// ifconfig(8): records the addresses and MTU given to an interface. Only the kernel knows which
// interfaces exist, so the name must be real (or declared to the simulator by a test).
#include <charconv>

#include "tool.hpp"

namespace macossim {
namespace {

// Accepts only a string that is entirely a decimal int, with a leading minus allowed. "12x" or an
// empty string gives nullopt, so callers report trailing junk as a bad value.
std::optional<int> number(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hexMask(const std::string& dotted) {
  auto a = parseAddress(Family::Inet, dotted);
  if (!a) return dotted;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x", a->bytes[0], a->bytes[1], a->bytes[2], a->bytes[3]);
  return buf;
}

ToolResult show(const std::string& name, const InterfaceConfig& cfg) {
  // Names beginning with utun print as point-to-point and all others as broadcast. The leading
  // flags value differs only in the UP bit.
  const bool p2p = name.rfind("utun", 0) == 0;
  std::string out = name + ": flags=" + (cfg.up ? "8051<UP," : "8050<") +
                    (p2p ? "POINTOPOINT,RUNNING,MULTICAST" : "BROADCAST,RUNNING,MULTICAST") +
                    "> mtu " + std::to_string(cfg.mtu) + "\n";
  for (const auto& a : cfg.inet) {
    out += "\tinet " + a.address;
    if (!a.destination.empty()) out += " --> " + a.destination;
    out += " netmask " + hexMask(a.netmask) + "\n";
  }
  for (const auto& a : cfg.inet6) {
    out += "\tinet6 " + a.address + " prefixlen " + std::to_string(a.prefixlen) + "\n";
  }
  return {out, 0};
}

}  // namespace

ToolResult runIfconfig(State& s, const Context& ctx, const Args& args) {
  if (args.empty()) return {"usage: ifconfig interface address_family [address [dest_address]] [parameters]\n", 1};
  const std::string& name = args[0];
  const unsigned index = interfaceIndexIn(s, ctx, name);
  if (index == 0) return {"ifconfig: interface " + name + " does not exist\n", 1};
  InterfaceConfig cfg = s.interfaces.count(name) ? s.interfaces[name] : InterfaceConfig{};
  // A stored config with a different index belongs to an interface that was replaced under the
  // same name, so it is dropped rather than carried over.
  if (cfg.index != index) cfg = InterfaceConfig{};
  cfg.index = index;
  // A bare name prints and returns before the root check, so any user may inspect, and nothing is
  // saved in that case.
  if (args.size() == 1) return show(name, cfg);
  if (ctx.uid != 0) return {"ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n", 1};

  std::optional<Family> family;
  std::vector<std::string> addresses;
  std::string netmask;
  int prefixlen = 0;
  Route peerRoute;
  bool addPeerRoute = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // value consumes the following argument by advancing i, so the loop skips it. At the last
    // argument it yields nullopt.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 == args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "inet" || a == "inet6") {
      family = familyFromName(a);
    } else if (a == "up") {
      cfg.up = true;
    } else if (a == "down") {
      cfg.up = false;
    } else if (a == "mtu" || a == "netmask" || a == "prefixlen") {
      auto v = value();
      if (!v) return {"ifconfig: " + a + ": missing argument\n", 1};
      if (a == "netmask") {
        if (!parseAddress(Family::Inet, *v)) return {"ifconfig: " + *v + ": bad value\n", 1};
        netmask = *v;
      } else {
        auto n = number(*v);
        // mtu must lie in 72..65535 and prefixlen in 0..128. Both reject negatives.
        if (!n || *n < 0 || (a == "mtu" && (*n < 72 || *n > 65535)) || (a == "prefixlen" && *n > 128)) {
          return {"ifconfig: " + *v + ": bad value\n", 1};
        }
        (a == "mtu" ? cfg.mtu : prefixlen) = *n;
      }
    } else if (family && addresses.size() < 2) {
      if (!parseAddress(*family, a)) return {"ifconfig: " + a + ": bad value\n", 1};
      addresses.push_back(a);
    } else {
      return {"ifconfig: " + a + ": bad value\n", 1};
    }
  }
  if (family == Family::Inet && !addresses.empty()) {
    // Without a netmask an IPv4 address gets 255.255.255.255. Adding an address that is already
    // present replaces its entry instead of duplicating it.
    InterfaceAddress entry{addresses[0], addresses.size() > 1 ? addresses[1] : "",
                           netmask.empty() ? "255.255.255.255" : netmask, 0};
    std::erase_if(cfg.inet, [&](const InterfaceAddress& e) { return e.address == entry.address; });
    cfg.inet.push_back(entry);
    if (!entry.destination.empty()) {
      // A point-to-point address brings the kernel's host route to the peer.
      peerRoute.destination = *parsePrefix(Family::Inet, entry.destination);
      peerRoute.gateway = entry.address;
      peerRoute.flags = "UH";
      peerRoute.netif = name;
      peerRoute.fromTool = true;
      peerRoute.ifindex = index;
      addPeerRoute = true;
    }
  } else if (family == Family::Inet6 && !addresses.empty()) {
    // IPv6 entries get prefix length 64 when prefixlen is absent or 0.
    InterfaceAddress entry{addresses[0], "", "", prefixlen ? prefixlen : 64};
    std::erase_if(cfg.inet6, [&](const InterfaceAddress& e) { return e.address == entry.address; });
    cfg.inet6.push_back(entry);
  }
  // Saved even when no address was given, so mtu, up or down alone take effect.
  s.interfaces[name] = cfg;
  if (addPeerRoute) {
    // Any earlier host route to the same peer on this interface is removed first, so repeating the
    // command leaves a single route.
    std::erase_if(s.routes, [&](const Route& r) {
      return r.destination == peerRoute.destination && r.netif == name && r.host();
    });
    s.routes.push_back(peerRoute);
  }
  return {"", 0};
}

}  // namespace macossim
