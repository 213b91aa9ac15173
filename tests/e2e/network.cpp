/*
 * Builds a comparable snapshot of the simulated network and reports what a lease left changed.
 * networkNow filters the simulator's routes and sorts them by their JSON text, so two snapshots
 * compare equal regardless of listing order. unrestored compares against such a snapshot after
 * polling for leftover tunnel interfaces, then checks the recovery journal. The remaining helpers
 * read the state directory or add services through simctl.
 */
#include "network.hpp"

#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace e2e {
namespace {

// The tunnel's own point-to-point route comes and goes with its address, not with a lease.
bool tunnelAddressRoute(const Json& route) {
  return route.value("flags", "") == "UH" && route.value("gateway", "") == "198.18.0.2";
}

bool throughVanishedTunnel(const Json& route) {
  const std::string netif = route.value("netif", "");
  // Prefix test via rfind at 0. if_nametoindex gives 0 for a vanished name, and a reused name gets
  // a new index; either differs from the recorded ifindex.
  return route.value("fromTool", false) && netif.rfind("utun", 0) == 0 &&
         ::if_nametoindex(netif.c_str()) != route.value("ifindex", 0u);
}

}  // namespace

Json networkNow() {
  const Json state = simState();
  std::vector<Json> routes;
  for (const auto& route : state["routes"])
    if (!tunnelAddressRoute(route) && !throughVanishedTunnel(route)) routes.push_back(route);
  // Sorting by dump gives a total order, so `now != before` in unrestored ignores the simulator's
  // ordering.
  std::sort(routes.begin(), routes.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return Json{{"routes", routes}, {"services", state["services"]}};
}

std::string unrestored(const Json& before, TunnelKept kept) {
  std::string found;
  const std::size_t allowed = kept == TunnelKept::Yes ? 1 : 0;
  // Polled, since the kernel drops an interface only after its last descriptor closes.
  if (!eventually([allowed] { return ourTunnelInterfaces().size() <= allowed; })) {
    found += "tunnel interface left:";
    for (const auto& name : ourTunnelInterfaces()) found += " " + name;
    found += "\n";
  }
  if (journalExists()) found += "recovery journal left: " + journalText() + "\n";
  const Json now = networkNow();
  if (now != before) found += "network differs: " + Json::diff(before, now).dump() + "\n";
  return found;
}

std::vector<std::string> ourTunnelInterfaces() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload, an unreadable directory yields an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    const std::string n = entry.path().filename().string();
    // For example, "utun12" gives atoi 12 and is kept, while "utun3" gives 3 and "utunx" gives 0,
    // so both are skipped.
    if (n.rfind("utun", 0) == 0 && n.size() > 4 && std::atoi(n.c_str() + 4) >= 4) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool interfaceGone(const std::string& name) {
  return eventually([&] { return ::if_nametoindex(name.c_str()) == 0; });
}

std::string journalText() { return readFile(JournalPath); }

bool journalExists() { return pathExists(JournalPath); }

std::vector<std::string> temporaryFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(StateDirectory, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".quorvel-tun-", 0) == 0) out.push_back(name);
  }
  return out;
}

void addVariedServices() {
  simctl({"service", "add", "Ethernet Adaptor (en5)", "--dns", "10.0.0.53,10.0.1.53,fd00::53"});
  simctl({"service", "add", "iPhone USB", "--dns", "172.20.10.1"});
}

}  // namespace e2e
