/*
 * Drives NetworkTransaction against the FakeNetwork fixture. net_ records every tool command in
 * its log and models routes, interfaces and DNS services; saves_ collects each journal passed to
 * the save hook; disk_ holds the journal last written; original_ holds the starting snapshot.
 * Activation reads the routing tables, captures DNS, pins the egress defaults, adds the tunnel
 * routes, probes egress and switches DNS. It saves the journal after the capture and before each
 * route it adds. Rollback walks those changes back newest first. Each test injects a failure or
 * refusal at the nth matching command and checks the log, the save points, the restored snapshot
 * and whether the journal file remains.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "transaction_fixture.hpp"

namespace mactun {
namespace {

using Command = FakeNetwork::Command;

// Routing-table reads, one per family. Activation and rollback read the table before each route
// decision, so these recur throughout the expected logs.
const Command InetTable{Netstat, "-rn", "-f", "inet"};
const Command Inet6Table{Netstat, "-rn", "-f", "inet6"};
// A service name with spaces and a slash, passed to networksetup as one argument.
const std::string Usb = "USB 10/100/1000 LAN";

// The exact command order for the typical fake network. Five table reads (three inet, two inet6)
// confirm that no tunnel prefix is routed yet, and one inet6 read plans the egress. Then the three
// services' DNS is captured, and each family's scoped default via en0 is added after a fresh table
// read. Finally the five tunnel routes go to utun6, both families are probed with route get, and
// every service is switched to the tunnel's DNS.
const std::vector<Command> FullActivation{
    InetTable, InetTable, InetTable, Inet6Table, Inet6Table,  // no tunnel prefix routed yet
    Inet6Table,                                               // egress plan
    {Networksetup, "-listallnetworkservices"},
    {Networksetup, "-getdnsservers", "Wi-Fi"},
    {Networksetup, "-getdnsservers", Usb},
    {Networksetup, "-getdnsservers", "Office VPN"},
    InetTable,
    {Route, "-n", "add", "-inet", "-ifscope", "en0", "default", "192.168.1.1"},
    Inet6Table,
    {Route, "-n", "add", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"},
    {Route, "-n", "add", "-inet", "-net", "198.18.0.1/32", "-interface", "utun6"},
    {Route, "-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun6"},
    {Route, "-n", "add", "-inet", "-net", "128.0.0.0/1", "-interface", "utun6"},
    {Route, "-n", "add", "-inet6", "-net", "::/1", "-interface", "utun6"},
    {Route, "-n", "add", "-inet6", "-net", "8000::/1", "-interface", "utun6"},
    {Route, "-n", "get", "-inet", "-ifscope", "en0", "1.1.1.1"},
    {Route, "-n", "get", "-inet6", "-ifscope", "en0", "2606:4700:4700::1111"},
    {Networksetup, "-setdnsservers", "Wi-Fi", "198.18.0.1"},
    {Networksetup, "-setdnsservers", Usb, "198.18.0.1"},
    {Networksetup, "-setdnsservers", "Office VPN", "198.18.0.1"},
};

// Activation in reverse. First, each service's DNS is read and restored; the USB service, captured
// with no servers, gets networksetup's "Empty". Then each tunnel route is deleted newest first,
// each after a table read. The egress defaults go last, inet6 before inet.
const std::vector<Command> FullRollback{
    {Networksetup, "-getdnsservers", "Wi-Fi"},
    {Networksetup, "-setdnsservers", "Wi-Fi", "192.168.1.1"},
    {Networksetup, "-getdnsservers", Usb},
    {Networksetup, "-setdnsservers", Usb, "Empty"},
    {Networksetup, "-getdnsservers", "Office VPN"},
    {Networksetup, "-setdnsservers", "Office VPN", "10.0.0.53", "2001:db8::53"},
    Inet6Table,
    {Route, "-n", "delete", "-inet6", "-net", "8000::/1", "-interface", "utun6"},
    Inet6Table,
    {Route, "-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun6"},
    InetTable,
    {Route, "-n", "delete", "-inet", "-net", "128.0.0.0/1", "-interface", "utun6"},
    InetTable,
    {Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1", "-interface", "utun6"},
    InetTable,
    {Route, "-n", "delete", "-inet", "-net", "198.18.0.1/32", "-interface", "utun6"},
    Inet6Table,
    {Route, "-n", "delete", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"},
    InetTable,
    {Route, "-n", "delete", "-inet", "-ifscope", "en0", "default", "192.168.1.1"},
};

// The egress entries the journal holds once both scoped defaults are added. The link-local gateway
// keeps its %en0 scope.
const EgressRoute InetEgress{"inet", "192.168.1.1", "en0", 6};
const EgressRoute Inet6Egress{"inet6", "fe80::1%en0", "en0", 6};
// DNS as captured before the switch, in service order; every save point in the full activation
// carries this same list.
const std::vector<DNSState> CapturedDNS{
    {"Wi-Fi", {"192.168.1.1"}}, {Usb, {}}, {"Office VPN", {"10.0.0.53", "2001:db8::53"}}};

std::vector<RouteSpec> tunnelRoutes(std::size_t count) {
  std::vector<RouteSpec> routes;
  for (std::size_t i = 0; i < count; ++i) {
    routes.push_back({std::string(TunnelRoutes[i].family), std::string(TunnelRoutes[i].prefix)});
  }
  return routes;
}

// Returns the DNS list of the named fake service. An unknown name records a non-fatal failure, so
// a test cannot pass just by comparing against the empty list returned.
std::vector<std::string> dnsOf(const FakeNetwork& net, const std::string& service) {
  for (const FakeService& s : net.services) {
    if (s.name == service) return s.dns;
  }
  ADD_FAILURE() << "no service " << service;
  return {};
}

using ActivationTest = TransactionTest;

// With an empty journal, ownership is decided by the named interface's current index. The loopback
// with its real index matches; with index+1 it does not, and utun999999 does not match the
// loopback's index.
TEST(NewTransaction, OwnsInterfaceComparesTheIndexOfTheNamedInterface) {
  const NetworkTransaction tx = newTransaction(Journal{}, PhysicalNetwork{});
#if defined(__APPLE__)
  const std::string lo = "lo0";
#else
  const std::string lo = "lo";
#endif
  // if_nametoindex returns 0 when no interface has that name, which the assertion rejects.
  const auto loopback = static_cast<std::int64_t>(::if_nametoindex(lo.c_str()));
  ASSERT_GT(loopback, 0);
  EXPECT_TRUE(tx.ownsInterface(lo, loopback));
  EXPECT_FALSE(tx.ownsInterface(lo, loopback + 1));
  EXPECT_FALSE(tx.ownsInterface("utun999999", loopback));
}

// IPv4 is configured as a point-to-point /32 with MTU 1280, then IPv6 as a /128. configure runs
// exactly these two commands.
TEST_F(ActivationTest, ConfigureRunsBothIfconfigsInOrder) {
  NetworkTransaction tx = transaction();
  ASSERT_FALSE(tx.configure(net_.run()));
  const std::vector<Command> want{
      {Ifconfig, "utun6", "inet", "198.18.0.2", "198.18.0.2", "netmask", "255.255.255.255", "mtu", "1280", "up"},
      {Ifconfig, "utun6", "inet6", "fd00:198:18::2", "prefixlen", "128", "up"},
  };
  EXPECT_EQ(net_.log, want);
}

// Failing the first ifconfig leaves one logged command: the IPv6 step never runs after an IPv4
// error.
TEST_F(ActivationTest, ConfigureStopsAfterAFailedIPv4Step) {
  net_.failNth({Ifconfig}, 1);
  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.configure(net_.run()).text(), "/sbin/ifconfig failed: exit status 1: injected failure\n");
  EXPECT_EQ(net_.log.size(), 1u);
}

TEST_F(ActivationTest, FullActivationAndRollbackRestoreTheNetwork) {
  NetworkTransaction tx = transaction();
  ASSERT_FALSE(tx.activate(net_.run()));
  EXPECT_EQ(net_.log, FullActivation);

  // Everything routed into utun6, the egress pinned on en0, every enabled service on the tunnel.
  for (const TunnelRoute& r : TunnelRoutes) {
    EXPECT_NE(std::find(net_.routes.begin(), net_.routes.end(),
                        FakeRoute::net(std::string(r.family), std::string(r.prefix), "utun6")),
              net_.routes.end())
        << r.prefix;
  }
  for (const EgressRoute& e : {InetEgress, Inet6Egress}) {
    EXPECT_NE(std::find(net_.routes.begin(), net_.routes.end(), FakeRoute::defaultVia(e.family, e.gateway, "en0", true)),
              net_.routes.end())
        << e.family;
  }
  for (const FakeService& s : net_.services) {
    EXPECT_EQ(s.dns, s.enabled ? std::vector<std::string>{"198.18.0.1"} : std::vector<std::string>{}) << s.name;
  }

  // Three kinds of save point: after the capture, before each egress route, before each tunnel route.
  ASSERT_EQ(saves_.size(), 8u);
  // Eight saves: one after the DNS capture, two before the egress adds and five before the tunnel
  // adds. Each save lists the route it guards, before that route's add runs.
  for (std::size_t i = 0; i < saves_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saves_[i].interface, "utun6");
    EXPECT_EQ(saves_[i].interfaceIndex, 19);
    EXPECT_EQ(saves_[i].dns, CapturedDNS);
    const std::vector<EgressRoute> both{InetEgress, Inet6Egress};
    // Egress entries reach two by save 2: save 0 has none, save 1 has the inet default, and saves
    // 2 to 7 have both.
    const auto egress = static_cast<long>(std::min<std::size_t>(i, 2));
    EXPECT_EQ(saves_[i].egress, std::vector<EgressRoute>(both.begin(), both.begin() + egress));
    // Tunnel routes start at save 3, and save i lists i-2 of them. For example, save 3 lists only
    // the first route and save 7 lists all five.
    EXPECT_EQ(saves_[i].routes, tunnelRoutes(i < 3 ? 0 : i - 2));
  }
  // The journal left on disk equals the transaction's final state.
  EXPECT_EQ(disk_, tx.state);

  // Marks the log so that since() returns only the rollback's commands.
  mark_ = net_.log.size();
  ASSERT_FALSE(tx.rollback(net_.run()));
  EXPECT_EQ(since(), FullRollback);
  // A full rollback restores the starting network and removes the journal file.
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(disk_.has_value());
  // Rollback empties the undone lists but keeps the interface name and index.
  EXPECT_TRUE(tx.state.routes.empty() && tx.state.dns.empty() && tx.state.egress.empty());
  EXPECT_EQ(tx.state.interface, "utun6");
  EXPECT_EQ(tx.state.interfaceIndex, 19);
}

TEST_F(ActivationTest, RouteToATunnelPrefixIsNeverReplaced) {
  net_.interfaces["utun4"] = 14;
  net_.routes.push_back(FakeRoute::net("inet", "0.0.0.0/1", "utun4"));
  const NetworkSnapshot before = net_.snapshot();
  disk_ = freshJournal();  // a stale file that the rollback of nothing removes

  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(), "existing route 0.0.0.0/1 belongs to utun4; refusing to replace it");
  EXPECT_EQ(net_.log, std::vector<Command>(FullActivation.begin(), FullActivation.begin() + 2));
  EXPECT_EQ(net_.snapshot(), before);
  // Nothing was saved, and the stale journal is removed because there was nothing to undo.
  EXPECT_TRUE(saves_.empty());
  EXPECT_FALSE(disk_.has_value());
}

// The check goes by prefix, not by owner: even a route to utun6 itself is refused, before any
// route command runs.
TEST_F(ActivationTest, RouteOnTheTunnelItselfIsRefusedToo) {
  net_.routes.push_back(FakeRoute::net("inet6", "8000::/1", "utun6"));
  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(), "existing route 8000::/1 belongs to utun6; refusing to replace it");
  EXPECT_TRUE(net_.commandsFrom(0, {Route}).empty());
}

// A scoped inet default that already matches is neither added nor listed in egress, so rollback
// leaves it alone. The probes still query both families.
TEST_F(ActivationTest, ExistingScopedDefaultIsKeptUnlistedButStillProbed) {
  net_.routes.push_back(FakeRoute::defaultVia("inet", "192.168.1.1", "en0", true));
  const NetworkSnapshot before = net_.snapshot();

  NetworkTransaction tx = transaction();
  ASSERT_FALSE(tx.activate(net_.run()));
  EXPECT_TRUE(net_.commandsFrom(0, {Route, "-n", "add", "-inet", "-ifscope"}).empty());
  EXPECT_EQ(tx.state.egress, std::vector<EgressRoute>{Inet6Egress});
  EXPECT_EQ(net_.commandsFrom(0, {Route, "-n", "get"}),
            (std::vector<Command>{{Route, "-n", "get", "-inet", "-ifscope", "en0", "1.1.1.1"},
                                  {Route, "-n", "get", "-inet6", "-ifscope", "en0", "2606:4700:4700::1111"}}));

  ASSERT_FALSE(tx.rollback(net_.run()));
  EXPECT_EQ(net_.snapshot(), before);  // the scoped default that was there stays
}

// A scoped inet default on en0 through another gateway is a conflict. Activation stops after the
// DNS capture's save and before any route command, leaving the network as it was.
TEST_F(ActivationTest, ConflictingScopedDefaultStopsBeforeAnyRoute) {
  net_.routes.push_back(FakeRoute::defaultVia("inet", "192.168.1.254", "en0", true));
  const NetworkSnapshot before = net_.snapshot();

  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(), "conflicting scoped inet default on en0");
  EXPECT_TRUE(net_.commandsFrom(0, {Route}).empty());
  EXPECT_EQ(net_.snapshot(), before);
  ASSERT_EQ(saves_.size(), 1u);  // the DNS capture only
  EXPECT_FALSE(disk_.has_value());
}

TEST_F(ActivationTest, FailedThirdTunnelRouteIsJournaledAndRolledBack) {
  net_.failNth({Route, "-n", "add", "-inet", "-net"}, 3);
  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(), "/sbin/route failed: exit status 1: injected failure\n");

  // The last save before the failure listed the three routes tried.
  ASSERT_EQ(saves_.size(), 6u);
  EXPECT_EQ(saves_.back().routes, tunnelRoutes(3));
  EXPECT_EQ(saves_.back().egress, (std::vector<EgressRoute>{InetEgress, Inet6Egress}));
  // The rollback deletes the two routes utun6 owns, newest first, and skips the one never added.
  EXPECT_EQ(net_.commandsFrom(0, {Route, "-n", "delete", "-inet", "-net"}),
            (std::vector<Command>{{Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1", "-interface", "utun6"},
                                  {Route, "-n", "delete", "-inet", "-net", "198.18.0.1/32", "-interface", "utun6"}}));
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(disk_.has_value());
}

// Whether or not the failed scoped inet6 add left its route behind, it stays listed in egress. No
// tunnel route is attempted, and rollback restores the original network.
TEST_F(ActivationTest, FailedEgressAddStaysListedSoRollbackFindsItWhateverItsOutcome) {
  // A run that failed may still have changed the table: a cancelled or timed-out tool can have
  // done its work before it was stopped.
  for (const bool tookEffect : {false, true}) {
    SCOPED_TRACE(tookEffect);
    // Each pass starts from a fresh typical network, with no saves and no journal file.
    net_ = FakeNetwork::typical();
    saves_.clear();
    disk_.reset();
    const Command add{Route, "-n", "add", "-inet6", "-ifscope"};
    if (tookEffect) {
      // Per the comment above, this case models an add that took effect before it failed; failNth
      // fails the add without changing the table.
      net_.failNthAfterEffect(add, 1);
    } else {
      net_.failNth(add, 1);
    }
    NetworkTransaction tx = transaction();
    EXPECT_EQ(tx.activate(net_.run()).text(), "/sbin/route failed: exit status 1: injected failure\n");
    EXPECT_EQ(saves_.back().egress, (std::vector<EgressRoute>{InetEgress, Inet6Egress}));
    EXPECT_TRUE(net_.commandsFrom(0, {Route, "-n", "add", "-inet", "-net"}).empty());
    EXPECT_EQ(net_.snapshot(), original_);
    EXPECT_FALSE(disk_.has_value());
  }
}

// Leases whose journal recovery could not restore are rejected before the first save and before
// any route or DNS change.
TEST_F(ActivationTest, LeaseThatRecoveryCouldNotUndoFailsBeforeAnyChange) {
  const auto servers = [](std::size_t count) {
    std::vector<std::string> list;
    // Each address is 38 characters long: a 34-character prefix plus four digits. So 64 services
    // of 32 servers carry 2048 × 38 = 77,824 bytes of addresses, which is past 64 KiB.
    for (std::size_t i = 0; i < count; ++i) list.push_back("2001:db8:aaaa:bbbb:cccc:dddd:eeee:" + std::to_string(1000 + i));
    return list;
  };
  const auto manyServices = [&](std::size_t count, std::size_t serversEach) {
    std::vector<FakeService> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({"Service " + std::to_string(i), true, servers(serversEach)});
    return list;
  };
  struct Case {
    const char* name;
    std::vector<FakeService> services;
    std::string error;  // empty: the lease is recoverable and activates
  };
  // Thirty-two servers for one service are accepted; thirty-three are not.
  const std::vector<Case> cases{
      {"32 servers", {{"Wi-Fi", true, servers(32)}}, ""},
      {"33 servers", {{"Wi-Fi", true, servers(33)}}, "invalid recovery DNS service"},
      {"a journal beyond 64 KiB", manyServices(64, 32), "recovery journal too large"},
      // The encoder would write another name, which recovery could not restore.
      {"a name that is not UTF-8", {{"Caf\xe9", true, {}}}, "invalid recovery journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_ = FakeNetwork::typical();
    net_.services = c.services;
    const NetworkSnapshot before = net_.snapshot();
    saves_.clear();
    disk_.reset();
    NetworkTransaction tx = transaction();
    const Error err = tx.activate(net_.run());
    // An empty expected error means activation must succeed. The remaining checks apply only to
    // refused leases.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    // The specific reason is wrapped in one fixed prefix.
    EXPECT_EQ(err.text(), "recovery could not undo this lease: " + c.error);
    EXPECT_TRUE(saves_.empty());
    EXPECT_TRUE(net_.commandsFrom(0, {Route, "-n", "add"}).empty());
    EXPECT_TRUE(net_.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
    EXPECT_EQ(net_.snapshot(), before);
  }
}

// route exits 0 when the routing socket refuses an add: the refusal in its output must still
// stop the activation, exactly as a failed tool does, and the rollback must leave nothing behind.
TEST_F(ActivationTest, RefusedRouteAddFailsTheActivation) {
  // tunnelRoutesListed is zero for an egress refusal. For a tunnel refusal, it is the refused
  // route's position among the five.
  struct Case {
    const char* what;
    Command refused;
    std::string reason;
    std::string report;           // what route printed for it
    std::size_t tunnelRoutesListed;  // in the last save
  };
  const Case cases[] = {
      {"IPv4 egress", {Route, "-n", "add", "-inet", "-ifscope"}, "File exists",
       "add net default: gateway 192.168.1.1", 0},
      {"IPv6 egress", {Route, "-n", "add", "-inet6", "-ifscope"}, "Network is unreachable",
       "add net default: gateway fe80::1%en0", 0},
      {"half-space tunnel route", {Route, "-n", "add", "-inet", "-net", "128.0.0.0/1"}, "File exists",
       "add net 128.0.0.0: gateway utun6", 3},
      {"last tunnel route", {Route, "-n", "add", "-inet6", "-net", "8000::/1"}, "File exists",
       "add net 8000::: gateway utun6", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    saves_.clear();
    disk_.reset();
    // The refused add exits 0 but prints the routing-socket refusal, followed by route's own
    // report of the add.
    net_.refuseNth(c.refused, 1, c.reason);
    NetworkTransaction tx = transaction();
    const Error err = tx.activate(net_.run());
    // The error keeps both lines route printed, each ending in the reason: the socket write
    // failure, then the report of the add.
    EXPECT_EQ(err.text(), "/sbin/route failed: refused by the routing socket: route: writing to routing socket: " +
                              c.reason + "\n" + c.report + ": " + c.reason + "\n");
    ASSERT_FALSE(saves_.empty());
    EXPECT_EQ(saves_.back().routes, tunnelRoutes(c.tunnelRoutesListed));
    // Nothing after the refused add ran: no later route, no probe, no DNS switch.
    EXPECT_TRUE(net_.commandsFrom(0, {Route, "-n", "get"}).empty());
    EXPECT_TRUE(net_.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
    EXPECT_EQ(net_.snapshot(), original_);
    EXPECT_FALSE(disk_.has_value());
  }
}

// A route get refused with "not in table" fails the probe, reported as a failed egress lookup.
// This happens before any DNS switch, and rollback restores everything.
TEST_F(ActivationTest, ProbeThatFindsNoRouteIsAFailedLookup) {
  net_.refuseNth({Route, "-n", "get", "-inet6", "-ifscope"}, 1, "not in table");
  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(),
            "physical egress lookup after TUN activation: /sbin/route failed: refused by the routing socket: "
            "route: writing to routing socket: not in table\n");
  EXPECT_TRUE(net_.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(disk_.has_value());
}

// The second DNS switch (USB) fails, so Office VPN is never switched, and rollback writes back
// only Wi-Fi's captured server.
TEST_F(ActivationTest, DNSFailingOnTheSecondServiceLeavesTheThirdUntouched) {
  net_.failNth({Networksetup, "-setdnsservers"}, 2);
  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(), "/usr/sbin/networksetup failed: exit status 1: injected failure\n");
  EXPECT_EQ(net_.commandsFrom(0, {Networksetup, "-setdnsservers"}),
            (std::vector<Command>{{Networksetup, "-setdnsservers", "Wi-Fi", "198.18.0.1"},
                                  {Networksetup, "-setdnsservers", Usb, "198.18.0.1"},
                                  {Networksetup, "-setdnsservers", "Wi-Fi", "192.168.1.1"}}));
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(disk_.has_value());
}

// Making inet6 traffic leave through utun9 fails the probe with a capture error rather than a tool
// error.
TEST_F(ActivationTest, CapturedProbeFailsTheActivation) {
  net_.capturedBy["inet6"] = "utun9";
  NetworkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net_.run()).text(), "physical inet6 egress was captured by another interface");
  EXPECT_TRUE(net_.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
  EXPECT_EQ(net_.snapshot(), original_);
}

// Fails the first inet route get, which is the probe, so the error is a failed lookup wrapping the
// tool's failure.
TEST_F(ActivationTest, FailedProbeLookupKeepsTheToolErrorAsCause) {
  net_.failNth({Route, "-n", "get", "-inet"}, 1);
  NetworkTransaction tx = transaction();
  const Error err = tx.activate(net_.run());
  EXPECT_EQ(err.text(), "physical egress lookup after TUN activation: /sbin/route failed: exit status 1: injected failure\n");
  // The join holds the activation error, which wraps the tool's.
  ASSERT_EQ(err.causes().size(), 1u);
  ASSERT_EQ(err.causes()[0].causes().size(), 1u);
  EXPECT_EQ(err.causes()[0].causes()[0].text(), "/sbin/route failed: exit status 1: injected failure\n");
  EXPECT_EQ(net_.snapshot(), original_);
}

// failingSave indexes the save that fails, and routeAdds counts the adds that ran before it. Save
// 1 guards the inet egress (no adds yet), save 2 the inet6 egress (one), save 3 the first tunnel
// route (two) and save 7 the fifth (six).
TEST_F(ActivationTest, FailedSaveStopsBeforeTheChangeItGuards) {
  struct Case {
    std::size_t failingSave;  // 0-based
    std::size_t routeAdds;    // route commands that ran before it
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{7, 6}}) {
    SCOPED_TRACE(c.failingSave);
    net_ = FakeNetwork::typical();
    saves_.clear();
    NetworkTransaction tx = transaction();
    // Fails exactly at the chosen save. Earlier saves are recorded, so saves_.size() reaches
    // failingSave just when that save is attempted.
    tx.save = [&](const Journal& j) {
      if (saves_.size() == c.failingSave) return Error::msg("disk full");
      saves_.push_back(j);
      return Error();
    };
    EXPECT_EQ(tx.activate(net_.run()).text(), "disk full");
    EXPECT_EQ(net_.commandsFrom(0, {Route, "-n", "add"}).size(), c.routeAdds);
    // A failed save stops activation before its change, and rollback undoes the changes made
    // earlier.
    EXPECT_EQ(net_.snapshot(), original_);
  }
}

// The third DNS switch (Office VPN) fails the activation. Rollback's read of Wi-Fi's DNS then
// fails too, so both errors are joined with a blank line between them.
TEST_F(ActivationTest, FailedRollbackIsJoinedAndASecondRollbackFinishes) {
  net_.failNth({Networksetup, "-setdnsservers"}, 3);
  net_.failNth({Networksetup, "-getdnsservers", "Wi-Fi"}, 2);  // the first is the capture's
  NetworkTransaction tx = transaction();
  const Error err = tx.activate(net_.run());
  EXPECT_EQ(err.text(),
            "/usr/sbin/networksetup failed: exit status 1: injected failure\n"
            "\n"
            "/usr/sbin/networksetup failed: exit status 1: injected failure\n");
  ASSERT_EQ(err.causes().size(), 2u);
  // The other service and the tunnel routes were undone anyway; Wi-Fi, the egress routes and the
  // journal stay for the next attempt.
  EXPECT_EQ(dnsOf(net_, "Wi-Fi"), std::vector<std::string>{"198.18.0.1"});
  EXPECT_EQ(dnsOf(net_, Usb), std::vector<std::string>{});
  EXPECT_TRUE(net_.commandsFrom(0, {Route, "-n", "delete", "-inet", "-ifscope"}).empty());
  // Five deletes: every tunnel route and neither egress default.
  EXPECT_EQ(net_.commandsFrom(0, {Route, "-n", "delete"}).size(), 5u);
  EXPECT_TRUE(disk_.has_value());
  // The journal still lists every tunnel route, so the next rollback looks each one up again.
  EXPECT_EQ(tx.state.routes, tunnelRoutes(5));

  // The second rollback, with no failures injected, finishes what the first left.
  mark_ = net_.log.size();
  ASSERT_FALSE(tx.rollback(net_.run()));
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(disk_.has_value());
  // The tunnel routes were looked up again but, gone already, not deleted twice.
  EXPECT_EQ(since({Route, "-n", "delete"}),
            (std::vector<Command>{{Route, "-n", "delete", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"},
                                  {Route, "-n", "delete", "-inet", "-ifscope", "en0", "default", "192.168.1.1"}}));
}

}  // namespace
}  // namespace mactun
