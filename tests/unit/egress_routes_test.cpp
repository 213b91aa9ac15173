/*
 * Tests egressPlan and scopedGateway against canned netstat output that FakeTools serves, checking
 * both the value and the exact commands run. egressPlan is expected to pin the physical IPv4
 * gateway and add at most one IPv6 default taken from the inet6 table for the same interface,
 * failing on two gateways or an invalid one. scopedGateway is expected to return the gateway of
 * the first interface-scoped default on the route's interface, or an empty string. A tool failure
 * must come back with its text unchanged.
 */
#include <gtest/gtest.h>

#include "mactun/egress_routes.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using probefakes::Argv;
using probefakes::FakeTools;
using probefakes::fixture;
using Plan = std::vector<EgressRoute>;

// The one command egressPlan is expected to run: the IPv6 routing table.
const Argv NetstatInet6{"/usr/sbin/netstat", "-rn", "-f", "inet6"};
// The physical network of the plan tests: en0 at index 6, its IPv4 gateway and address.
const PhysicalNetwork WiFi{"en0", 6, "192.168.1.1", "192.168.1.20/24"};
// The IPv4 route every successful plan starts with, built from WiFi's gateway and interface.
const EgressRoute WiFiV4{"inet", "192.168.1.1", "en0", 6};

TEST(EgressPlan, PinsIPv4AndAtMostOneIPv6Default) {
  const std::string head = "Internet6:\nDestination Gateway Flags Netif Expire\n";
  struct Case { std::string name, table; Plan want; std::string error; };
  // Spellings that differ only in letter case count as two gateways, and a single invalid default
  // fails the plan even after a valid one was found.
  const Case cases[] = {
      {"captured table", fixture("netstat-inet6.txt"), {WiFiV4, {"inet6", "fe80::1%en0", "en0", 6}}, ""},
      {"no IPv6 default", fixture("netstat-inet6-none.txt"), {WiFiV4}, ""},
      {"scoped and unscoped with one gateway",
       head + "default fe80::1%en0 UGcg en0\ndefault fe80::1%en0 UGcIg en0\n",
       {WiFiV4, {"inet6", "fe80::1%en0", "en0", 6}}, ""},
      {"another interface's default is ignored", head + "default fe80::1%en1 UGcg en1\ndefault 2001:db8::1 UGc en0\n",
       {WiFiV4, {"inet6", "2001:db8::1", "en0", 6}}, ""},
      {"two gateways", head + "default fe80::1%en0 UGcg en0\ndefault fe80::2%en0 UGcIg en0\n", {},
       "ambiguous physical IPv6 gateway"},
      {"same address, other spelling", head + "default fe80::1%en0 UGcg en0\ndefault FE80::1%en0 UGcg en0\n", {},
       "ambiguous physical IPv6 gateway"},
      {"link reference", head + "default link#6 UCS en0\n", {}, "invalid physical IPv6 gateway"},
      {"zone of another interface", head + "default fe80::1%en1 UGc en0\n", {}, "invalid physical IPv6 gateway"},
      {"IPv4 gateway in the IPv6 table", head + "default 192.168.1.1 UGc en0\n", {}, "invalid physical IPv6 gateway"},
      {"invalid after a valid one", head + "default fe80::1%en0 UGcg en0\ndefault ::1 UGc en0\n", {},
       "invalid physical IPv6 gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(NetstatInet6, c.table);
    const Result<Plan> got = egressPlan(tools.asRunner(), WiFi);
    // Exactly one netstat run per case, error cases included.
    EXPECT_EQ(tools.calls(), std::vector<Argv>{NetstatInet6});
    // An error case checks only the message and skips the value.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EgressPlan, InvalidIPv4GatewayFailsBeforeAnyCommand) {
  // A link reference, an IPv6 address, a zero index, a utun interface and an empty gateway: each
  // must be rejected before netstat runs.
  const PhysicalNetwork cases[] = {
      {"en0", 6, "link#6", ""},
      {"en0", 6, "fe80::1%en0", ""},
      {"en0", 0, "192.168.1.1", ""},
      {"utun3", 9, "10.0.0.1", ""},
      {"en0", 6, "", ""},
  };
  for (const PhysicalNetwork& physical : cases) {
    SCOPED_TRACE(physical.interface + " " + physical.gateway);
    FakeTools tools;
    EXPECT_EQ(egressPlan(tools.asRunner(), physical).error().text(), "invalid physical IPv4 gateway");
    // No command may run when the IPv4 gateway is already invalid.
    EXPECT_TRUE(tools.calls().empty());
  }
}

TEST(ScopedGateway, FirstInterfaceScopedDefault) {
  const std::string head = "Internet:\nDestination Gateway Flags Netif Expire\n";
  struct Case { std::string name; Argv argv; EgressRoute route; std::string table, want; };
  const Argv inet{"/usr/sbin/netstat", "-rn", "-f", "inet"};
  const Case cases[] = {
      {"captured tunnel table", inet, WiFiV4, fixture("netstat-inet-tunnel.txt"), "192.168.1.1"},
      {"unscoped only", inet, WiFiV4, fixture("netstat-inet.txt"), ""},
      {"first scoped one wins", inet, WiFiV4,
       head + "default 10.0.0.9 UGSc en0\ndefault 10.0.0.1 UGScI en0\ndefault 10.0.0.2 UGScI en0\n", "10.0.0.1"},
      {"other interface", inet, {"inet", "192.168.1.1", "en1", 7}, fixture("netstat-inet-tunnel.txt"), ""},
      {"lower-case i is no scope", inet, WiFiV4, head + "default 10.0.0.1 UGSci en0\n", ""},
      {"IPv6 family", NetstatInet6, {"inet6", "", "utun2", 0}, fixture("netstat-inet6.txt"), "fe80::%utun2"},
      {"IPv6 unscoped default", NetstatInet6, {"inet6", "", "en0", 0}, fixture("netstat-inet6.txt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(c.argv, c.table);
    const Result<std::string> got = scopedGateway(tools.asRunner(), c.route);
    EXPECT_EQ(tools.calls(), std::vector<Argv>{c.argv});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EgressRoutes, ToolFailureIsReturnedUnchanged) {
  FakeTools tools;
  // The failure netstat returns, whose text both functions must pass through untouched.
  const Error failure = probefakes::toolFailure("/usr/sbin/netstat");
  tools.answer(NetstatInet6, failure);
  EXPECT_EQ(egressPlan(tools.asRunner(), WiFi).error().text(), failure.text());
  EXPECT_EQ(scopedGateway(tools.asRunner(), {"inet6", "", "en0", 6}).error().text(), failure.text());
}

}  // namespace
}  // namespace mactun
