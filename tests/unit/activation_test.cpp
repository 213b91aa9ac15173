#include <net/if.h>

#include <gtest/gtest.h>

#include "transaction_fixture.hpp"

namespace mactun {
namespace {

using command = fakeNetwork::command;

const command InetTable{Netstat, "-rn", "-f", "inet"};
const command Inet6Table{Netstat, "-rn", "-f", "inet6"};
const std::string Usb = "USB 10/100/1000 LAN";

const std::vector<command> FullActivation{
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

const std::vector<command> FullRollback{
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

const egressRoute InetEgress{"inet", "192.168.1.1", "en0", 6};
const egressRoute Inet6Egress{"inet6", "fe80::1%en0", "en0", 6};
const std::vector<dnsState> CapturedDNS{
    {"Wi-Fi", {"192.168.1.1"}}, {Usb, {}}, {"Office VPN", {"10.0.0.53", "2001:db8::53"}}};

std::vector<routeSpec> tunnelRoutes(std::size_t count) {
  std::vector<routeSpec> routes;
  for (std::size_t i = 0; i < count; ++i) {
    routes.push_back({std::string(TunnelRoutes[i].family), std::string(TunnelRoutes[i].prefix)});
  }
  return routes;
}

std::vector<std::string> dnsOf(const fakeNetwork& net, const std::string& service) {
  for (const fakeService& s : net.services) {
    if (s.name == service) return s.dns;
  }
  ADD_FAILURE() << "no service " << service;
  return {};
}

using ActivationTest = TransactionTest;

TEST(NewTransaction, OwnsInterfaceComparesTheIndexOfTheNamedInterface) {
  const networkTransaction tx = newTransaction(journal{}, physicalNetwork{});
#if defined(__APPLE__)
  const std::string lo = "lo0";
#else
  const std::string lo = "lo";
#endif
  const auto loopback = static_cast<std::int64_t>(::if_nametoindex(lo.c_str()));
  ASSERT_GT(loopback, 0);
  EXPECT_TRUE(tx.ownsInterface(lo, loopback));
  EXPECT_FALSE(tx.ownsInterface(lo, loopback + 1));
  EXPECT_FALSE(tx.ownsInterface("utun999999", loopback));
}

TEST_F(ActivationTest, ConfigureRunsBothIfconfigsInOrder) {
  networkTransaction tx = transaction();
  ASSERT_FALSE(tx.configure(net.run()));
  const std::vector<command> want{
      {Ifconfig, "utun6", "inet", "198.18.0.2", "198.18.0.2", "netmask", "255.255.255.255", "mtu", "1280", "up"},
      {Ifconfig, "utun6", "inet6", "fd00:198:18::2", "prefixlen", "128", "up"},
  };
  EXPECT_EQ(net.log, want);
}

TEST_F(ActivationTest, ConfigureStopsAfterAFailedIPv4Step) {
  net.failNth({Ifconfig}, 1);
  networkTransaction tx = transaction();
  EXPECT_EQ(tx.configure(net.run()).text(), "/sbin/ifconfig failed: exit status 1: injected failure\n");
  EXPECT_EQ(net.log.size(), 1u);
}

TEST_F(ActivationTest, FullActivationAndRollbackRestoreTheNetwork) {
  networkTransaction tx = transaction();
  ASSERT_FALSE(tx.activate(net.run()));
  EXPECT_EQ(net.log, FullActivation);

  // Everything routed into utun6, the egress pinned on en0, every enabled service on the tunnel.
  for (const TunnelRoute& r : TunnelRoutes) {
    EXPECT_NE(std::find(net.routes.begin(), net.routes.end(),
                        fakeRoute::net(std::string(r.family), std::string(r.prefix), "utun6")),
              net.routes.end())
        << r.prefix;
  }
  for (const egressRoute& e : {InetEgress, Inet6Egress}) {
    EXPECT_NE(std::find(net.routes.begin(), net.routes.end(), fakeRoute::defaultVia(e.Family, e.Gateway, "en0", true)),
              net.routes.end())
        << e.Family;
  }
  for (const fakeService& s : net.services) {
    EXPECT_EQ(s.dns, s.enabled ? std::vector<std::string>{"198.18.0.1"} : std::vector<std::string>{}) << s.name;
  }

  // Three kinds of save point: after the capture, before each egress route, before each tunnel route.
  ASSERT_EQ(saves.size(), 8u);
  for (std::size_t i = 0; i < saves.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saves[i].Interface, "utun6");
    EXPECT_EQ(saves[i].InterfaceIndex, 19);
    EXPECT_EQ(saves[i].DNS, CapturedDNS);
    const std::vector<egressRoute> both{InetEgress, Inet6Egress};
    const auto egress = static_cast<long>(std::min<std::size_t>(i, 2));
    EXPECT_EQ(saves[i].Egress, std::vector<egressRoute>(both.begin(), both.begin() + egress));
    EXPECT_EQ(saves[i].Routes, tunnelRoutes(i < 3 ? 0 : i - 2));
  }
  EXPECT_EQ(disk, tx.state);

  mark = net.log.size();
  ASSERT_FALSE(tx.rollback(net.run()));
  EXPECT_EQ(since(), FullRollback);
  EXPECT_EQ(net.snapshot(), original);
  EXPECT_FALSE(disk.has_value());
  EXPECT_TRUE(tx.state.Routes.empty() && tx.state.DNS.empty() && tx.state.Egress.empty());
  EXPECT_EQ(tx.state.Interface, "utun6");
  EXPECT_EQ(tx.state.InterfaceIndex, 19);
}

TEST_F(ActivationTest, RouteToATunnelPrefixIsNeverReplaced) {
  net.interfaces["utun4"] = 14;
  net.routes.push_back(fakeRoute::net("inet", "0.0.0.0/1", "utun4"));
  const networkSnapshot before = net.snapshot();
  disk = freshJournal();  // a stale file that the rollback of nothing removes

  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(), "existing route 0.0.0.0/1 belongs to utun4; refusing to replace it");
  EXPECT_EQ(net.log, std::vector<command>(FullActivation.begin(), FullActivation.begin() + 2));
  EXPECT_EQ(net.snapshot(), before);
  EXPECT_TRUE(saves.empty());
  EXPECT_FALSE(disk.has_value());
}

TEST_F(ActivationTest, RouteOnTheTunnelItselfIsRefusedToo) {
  net.routes.push_back(fakeRoute::net("inet6", "8000::/1", "utun6"));
  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(), "existing route 8000::/1 belongs to utun6; refusing to replace it");
  EXPECT_TRUE(net.commandsFrom(0, {Route}).empty());
}

TEST_F(ActivationTest, ExistingScopedDefaultIsKeptUnlistedButStillProbed) {
  net.routes.push_back(fakeRoute::defaultVia("inet", "192.168.1.1", "en0", true));
  const networkSnapshot before = net.snapshot();

  networkTransaction tx = transaction();
  ASSERT_FALSE(tx.activate(net.run()));
  EXPECT_TRUE(net.commandsFrom(0, {Route, "-n", "add", "-inet", "-ifscope"}).empty());
  EXPECT_EQ(tx.state.Egress, std::vector<egressRoute>{Inet6Egress});
  EXPECT_EQ(net.commandsFrom(0, {Route, "-n", "get"}),
            (std::vector<command>{{Route, "-n", "get", "-inet", "-ifscope", "en0", "1.1.1.1"},
                                  {Route, "-n", "get", "-inet6", "-ifscope", "en0", "2606:4700:4700::1111"}}));

  ASSERT_FALSE(tx.rollback(net.run()));
  EXPECT_EQ(net.snapshot(), before);  // the scoped default that was there stays
}

TEST_F(ActivationTest, ConflictingScopedDefaultStopsBeforeAnyRoute) {
  net.routes.push_back(fakeRoute::defaultVia("inet", "192.168.1.254", "en0", true));
  const networkSnapshot before = net.snapshot();

  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(), "conflicting scoped inet default on en0");
  EXPECT_TRUE(net.commandsFrom(0, {Route}).empty());
  EXPECT_EQ(net.snapshot(), before);
  ASSERT_EQ(saves.size(), 1u);  // the DNS capture only
  EXPECT_FALSE(disk.has_value());
}

TEST_F(ActivationTest, FailedThirdTunnelRouteIsJournaledAndRolledBack) {
  net.failNth({Route, "-n", "add", "-inet", "-net"}, 3);
  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(), "/sbin/route failed: exit status 1: injected failure\n");

  // The last save before the failure listed the three routes tried.
  ASSERT_EQ(saves.size(), 6u);
  EXPECT_EQ(saves.back().Routes, tunnelRoutes(3));
  EXPECT_EQ(saves.back().Egress, (std::vector<egressRoute>{InetEgress, Inet6Egress}));
  // The rollback deletes the two routes utun6 owns, newest first, and skips the one never added.
  EXPECT_EQ(net.commandsFrom(0, {Route, "-n", "delete", "-inet", "-net"}),
            (std::vector<command>{{Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1", "-interface", "utun6"},
                                  {Route, "-n", "delete", "-inet", "-net", "198.18.0.1/32", "-interface", "utun6"}}));
  EXPECT_EQ(net.snapshot(), original);
  EXPECT_FALSE(disk.has_value());
}

TEST_F(ActivationTest, FailedEgressAddStaysListedSoRollbackFindsItWhateverItsOutcome) {
  // A run that failed may still have changed the table: a cancelled or timed-out tool can have
  // done its work before it was stopped.
  for (const bool tookEffect : {false, true}) {
    SCOPED_TRACE(tookEffect);
    net = fakeNetwork::typical();
    saves.clear();
    disk.reset();
    const command add{Route, "-n", "add", "-inet6", "-ifscope"};
    if (tookEffect) {
      net.failNthAfterEffect(add, 1);
    } else {
      net.failNth(add, 1);
    }
    networkTransaction tx = transaction();
    EXPECT_EQ(tx.activate(net.run()).text(), "/sbin/route failed: exit status 1: injected failure\n");
    EXPECT_EQ(saves.back().Egress, (std::vector<egressRoute>{InetEgress, Inet6Egress}));
    EXPECT_TRUE(net.commandsFrom(0, {Route, "-n", "add", "-inet", "-net"}).empty());
    EXPECT_EQ(net.snapshot(), original);
    EXPECT_FALSE(disk.has_value());
  }
}

TEST_F(ActivationTest, LeaseThatRecoveryCouldNotUndoFailsBeforeAnyChange) {
  const auto servers = [](std::size_t count) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back("2001:db8:aaaa:bbbb:cccc:dddd:eeee:" + std::to_string(1000 + i));
    return list;
  };
  const auto manyServices = [&](std::size_t count, std::size_t serversEach) {
    std::vector<fakeService> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({"Service " + std::to_string(i), true, servers(serversEach)});
    return list;
  };
  struct Case {
    const char* name;
    std::vector<fakeService> services;
    std::string error;  // empty: the lease is recoverable and activates
  };
  const std::vector<Case> cases{
      {"32 servers", {{"Wi-Fi", true, servers(32)}}, ""},
      {"33 servers", {{"Wi-Fi", true, servers(33)}}, "invalid recovery DNS service"},
      {"a journal beyond 64 KiB", manyServices(64, 32), "recovery journal too large"},
      // The encoder would write another name, which recovery could not restore.
      {"a name that is not UTF-8", {{"Caf\xe9", true, {}}}, "invalid recovery journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net = fakeNetwork::typical();
    net.services = c.services;
    const networkSnapshot before = net.snapshot();
    saves.clear();
    disk.reset();
    networkTransaction tx = transaction();
    const Error err = tx.activate(net.run());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    EXPECT_EQ(err.text(), "recovery could not undo this lease: " + c.error);
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(net.commandsFrom(0, {Route, "-n", "add"}).empty());
    EXPECT_TRUE(net.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
    EXPECT_EQ(net.snapshot(), before);
  }
}

// route exits 0 when the routing socket refuses an add: the refusal in its output must still
// stop the activation, exactly as a failed tool does, and the rollback must leave nothing behind.
TEST_F(ActivationTest, RefusedRouteAddFailsTheActivation) {
  struct Case {
    const char* what;
    command refused;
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
    net = fakeNetwork::typical();
    saves.clear();
    disk.reset();
    net.refuseNth(c.refused, 1, c.reason);
    networkTransaction tx = transaction();
    const Error err = tx.activate(net.run());
    EXPECT_EQ(err.text(), "/sbin/route failed: refused by the routing socket: route: writing to routing socket: " +
                              c.reason + "\n" + c.report + ": " + c.reason + "\n");
    ASSERT_FALSE(saves.empty());
    EXPECT_EQ(saves.back().Routes, tunnelRoutes(c.tunnelRoutesListed));
    // Nothing after the refused add ran: no later route, no probe, no DNS switch.
    EXPECT_TRUE(net.commandsFrom(0, {Route, "-n", "get"}).empty());
    EXPECT_TRUE(net.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
    EXPECT_EQ(net.snapshot(), original);
    EXPECT_FALSE(disk.has_value());
  }
}

TEST_F(ActivationTest, ProbeThatFindsNoRouteIsAFailedLookup) {
  net.refuseNth({Route, "-n", "get", "-inet6", "-ifscope"}, 1, "not in table");
  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(),
            "physical egress lookup after TUN activation: /sbin/route failed: refused by the routing socket: "
            "route: writing to routing socket: not in table\n");
  EXPECT_TRUE(net.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
  EXPECT_EQ(net.snapshot(), original);
  EXPECT_FALSE(disk.has_value());
}

TEST_F(ActivationTest, DNSFailingOnTheSecondServiceLeavesTheThirdUntouched) {
  net.failNth({Networksetup, "-setdnsservers"}, 2);
  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(), "/usr/sbin/networksetup failed: exit status 1: injected failure\n");
  EXPECT_EQ(net.commandsFrom(0, {Networksetup, "-setdnsservers"}),
            (std::vector<command>{{Networksetup, "-setdnsservers", "Wi-Fi", "198.18.0.1"},
                                  {Networksetup, "-setdnsservers", Usb, "198.18.0.1"},
                                  {Networksetup, "-setdnsservers", "Wi-Fi", "192.168.1.1"}}));
  EXPECT_EQ(net.snapshot(), original);
  EXPECT_FALSE(disk.has_value());
}

TEST_F(ActivationTest, CapturedProbeFailsTheActivation) {
  net.capturedBy["inet6"] = "utun9";
  networkTransaction tx = transaction();
  EXPECT_EQ(tx.activate(net.run()).text(), "physical inet6 egress was captured by another interface");
  EXPECT_TRUE(net.commandsFrom(0, {Networksetup, "-setdnsservers"}).empty());
  EXPECT_EQ(net.snapshot(), original);
}

TEST_F(ActivationTest, FailedProbeLookupKeepsTheToolErrorAsCause) {
  net.failNth({Route, "-n", "get", "-inet"}, 1);
  networkTransaction tx = transaction();
  const Error err = tx.activate(net.run());
  EXPECT_EQ(err.text(), "physical egress lookup after TUN activation: /sbin/route failed: exit status 1: injected failure\n");
  // The join holds the activation error, which wraps the tool's.
  ASSERT_EQ(err.causes().size(), 1u);
  ASSERT_EQ(err.causes()[0].causes().size(), 1u);
  EXPECT_EQ(err.causes()[0].causes()[0].text(), "/sbin/route failed: exit status 1: injected failure\n");
  EXPECT_EQ(net.snapshot(), original);
}

TEST_F(ActivationTest, FailedSaveStopsBeforeTheChangeItGuards) {
  struct Case {
    std::size_t failingSave;  // 0-based
    std::size_t routeAdds;    // route commands that ran before it
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{7, 6}}) {
    SCOPED_TRACE(c.failingSave);
    net = fakeNetwork::typical();
    saves.clear();
    networkTransaction tx = transaction();
    tx.save = [&](const journal& j) {
      if (saves.size() == c.failingSave) return Error::msg("disk full");
      saves.push_back(j);
      return Error();
    };
    EXPECT_EQ(tx.activate(net.run()).text(), "disk full");
    EXPECT_EQ(net.commandsFrom(0, {Route, "-n", "add"}).size(), c.routeAdds);
    EXPECT_EQ(net.snapshot(), original);
  }
}

TEST_F(ActivationTest, FailedRollbackIsJoinedAndASecondRollbackFinishes) {
  net.failNth({Networksetup, "-setdnsservers"}, 3);
  net.failNth({Networksetup, "-getdnsservers", "Wi-Fi"}, 2);  // the first is the capture's
  networkTransaction tx = transaction();
  const Error err = tx.activate(net.run());
  EXPECT_EQ(err.text(),
            "/usr/sbin/networksetup failed: exit status 1: injected failure\n"
            "\n"
            "/usr/sbin/networksetup failed: exit status 1: injected failure\n");
  ASSERT_EQ(err.causes().size(), 2u);
  // The other service and the tunnel routes were undone anyway; Wi-Fi, the egress routes and the
  // journal stay for the next attempt.
  EXPECT_EQ(dnsOf(net, "Wi-Fi"), std::vector<std::string>{"198.18.0.1"});
  EXPECT_EQ(dnsOf(net, Usb), std::vector<std::string>{});
  EXPECT_TRUE(net.commandsFrom(0, {Route, "-n", "delete", "-inet", "-ifscope"}).empty());
  EXPECT_EQ(net.commandsFrom(0, {Route, "-n", "delete"}).size(), 5u);
  EXPECT_TRUE(disk.has_value());
  EXPECT_EQ(tx.state.Routes, tunnelRoutes(5));

  mark = net.log.size();
  ASSERT_FALSE(tx.rollback(net.run()));
  EXPECT_EQ(net.snapshot(), original);
  EXPECT_FALSE(disk.has_value());
  // The tunnel routes were looked up again but, gone already, not deleted twice.
  EXPECT_EQ(since({Route, "-n", "delete"}),
            (std::vector<command>{{Route, "-n", "delete", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"},
                                  {Route, "-n", "delete", "-inet", "-ifscope", "en0", "default", "192.168.1.1"}}));
}

}  // namespace
}  // namespace mactun
