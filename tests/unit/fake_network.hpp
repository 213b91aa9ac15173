// A small model of a Mac's routing table, network services and interfaces, answering the system
// tools as macOS prints them (see tests/testdata/macos-tools/). Tests drive the code under test
// through FakeNetwork::run() and then look at the end state and at the commands run.
//
// Modelled:
//   netstat -rn -f FAMILY
//   route -n add|delete -FAMILY -net PREFIX -interface IF
//   route -n add|delete -FAMILY -ifscope IF default GATEWAY
//   route -n get -FAMILY [-ifscope IF] DESTINATION   (longest prefix on IF, or among unscoped)
//   networksetup -listallnetworkservices | -getdnsservers S | -setdnsservers S ADDR...|Empty
//   ifconfig IF ...                                   (recorded per interface)
// Failures: the nth command matching a prefix can be made to fail without effect, to fail after
// taking effect (as a run that was cancelled or timed out after the tool did its work), or (route)
// to be refused the way route reports it: exit status 0, the reason only in the output. A change
// route cannot make (an add that exists, a delete or lookup that finds nothing) is refused so.
// Not thread-safe: one test thread drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mactun/command_runner.hpp"
#include "mactun/constants.hpp"
#include "mactun/physical_network.hpp"

namespace mactun {

struct FakeRoute {
  std::string family;     // "inet" or "inet6"
  std::string prefix;     // canonical prefix, or "default"
  std::string gateway;    // an address, or the interface name for an interface route
  std::string flags;      // an "I" marks an interface-scoped route
  std::string interface;

  // An unscoped route to a prefix through an interface, as `route add -net P -interface IF` makes.
  static FakeRoute net(std::string family, std::string prefix, std::string interface);
  // A default route through a gateway, scoped to its interface or not.
  static FakeRoute defaultVia(std::string family, std::string gateway, std::string interface, bool scoped);

  bool scoped() const;
  // The destination column as netstat prints it (0/1, 128.0/1, 198.18.0.1, ::/1, default).
  std::string printed() const;
  friend auto operator<=>(const FakeRoute&, const FakeRoute&) = default;
};

struct FakeService {
  std::string name;
  bool enabled = true;
  std::vector<std::string> dns;
  friend bool operator==(const FakeService&, const FakeService&) = default;
};

// What the network looks like: the comparable part of a FakeNetwork.
struct NetworkSnapshot {
  std::vector<FakeRoute> routes;  // sorted
  std::vector<FakeService> services;
  friend bool operator==(const NetworkSnapshot&, const NetworkSnapshot&) = default;
};
std::ostream& operator<<(std::ostream& out, const NetworkSnapshot& snapshot);

class FakeNetwork {
 public:
  using Command = std::vector<std::string>;  // the tool's path, then its arguments

  // Wi-Fi on en0 (index 6): IPv4 default via 192.168.1.1, IPv6 default via fe80::1%en0; enabled
  // services Wi-Fi (DNS 192.168.1.1), USB LAN (no DNS) and Office VPN (two servers), one disabled
  // service; the tunnel utun6 (index 19) is up.
  static FakeNetwork typical();
  static PhysicalNetwork typicalPhysical();
  static constexpr const char* Tunnel = "utun6";
  static constexpr std::int64_t TunnelIndex = 19;

  std::map<std::string, std::int64_t> interfaces;  // name -> index
  std::vector<FakeRoute> routes;                   // in table order
  std::vector<FakeService> services;               // in the system's order
  std::map<std::string, std::vector<Command>> ifconfigs;  // arguments of each ifconfig, per interface
  // A route lookup for this family answers the given interface whatever the table says (a
  // route that captured the probe).
  std::map<std::string, std::string> capturedBy;

  // Every command run through run(), failed ones included, in order.
  std::vector<Command> log;

  // A runner over this network; the network must outlive it.
  Runner run();
  bool owns(const std::string& name, std::int64_t index) const;
  NetworkSnapshot snapshot() const;

  // The nth (1-based) command from now on that starts with `prefix` fails without effect.
  void failNth(Command prefix, int nth);
  // The nth route command from now on that starts with `prefix` is refused for `reason` (for
  // example "File exists", "not in table") without effect, and exits with status 0.
  void refuseNth(Command prefix, int nth, std::string reason);
  // The nth (1-based) command from now on that starts with `prefix` takes effect, then fails.
  void failNthAfterEffect(Command prefix, int nth);

  // The commands of the log from `from` on that start with `prefix`.
  std::vector<Command> commandsFrom(std::size_t from, const Command& prefix) const;

 private:
  struct Failure {
    Command prefix;
    int remaining;
    std::string refusal;  // empty: the tool fails with a non-zero status
    bool takesEffect = false;
  };
  Result<std::string> execute(const Command& cmd);
  Result<std::string> dispatch(const Command& cmd);
  Result<std::string> netstat(const Command& cmd) const;
  Result<std::string> route(const Command& cmd);
  Result<std::string> routeGet(const Command& cmd) const;
  Result<std::string> networksetup(const Command& cmd);
  Result<std::string> ifconfig(const Command& cmd);
  FakeService* service(const std::string& name);

  std::vector<Failure> failures_;
};

}  // namespace mactun
