#include <gtest/gtest.h>

#include "mactun/routing_table.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using probefakes::Argv;
using probefakes::FakeTools;
using probefakes::fixture;

const Argv NetstatInet{"/usr/sbin/netstat", "-rn", "-f", "inet"};
const Argv NetstatInet6{"/usr/sbin/netstat", "-rn", "-f", "inet6"};

TEST(CanonicalPrefix, DestinationsAsTheToolsPrintThem) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"default", ""},
      {"0/1", "0.0.0.0/1"},
      {"128.0/1", "128.0.0.0/1"},
      {"198.18.0.1", "198.18.0.1/32"},
      {"127", "127.0.0.0/32"},
      {"224.0.0/4", "224.0.0.0/4"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4.5", ""},
      {"192.168.01", ""},
      {"10/08", ""},
      {"10/33", ""},
      {"::/1", "::/1"},
      {"8000::/1", "8000::/1"},
      {"::1", "::1/128"},
      {"FD00:198:18::2", "fd00:198:18::2/128"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"fe80::%utun3/64", ""},
      {"fe80::1%lo0", ""},
      {"Destination", ""},
      {"", ""},
      {"169.254", "169.254.0.0/32"},
      {"10/0", "0.0.0.0/0"},
      {"10/8/8", ""},
      {"1..2", ""},
      {"link#6", ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
      {"::ffff:1.2.3.4/104", "::ffff:1.0.0.0/104"},
      {"::ffff:1.2.3.4/80", "::/80"},
      {"2001:db8::/64/64", ""},
      {"2001:db8::/129", ""},
      {"ff00::/8", "ff00::/8"},
      {"255.255.255.255/32", "255.255.255.255/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalPrefix(c.in), c.want);
  }
}

TEST(DefaultRoute, PicksTheUnscopedDefault) {
  struct Case { std::string name, table, interface, gateway, error; };
  const std::string head = "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n";
  const Case cases[] = {
      {"captured table", fixture("netstat-inet.txt"), "en0", "192.168.1.1", ""},
      {"scoped twin is skipped", fixture("netstat-inet-tunnel.txt"), "en0", "192.168.1.1", ""},
      {"only scoped defaults", head + "default 192.168.1.1 UGScIg en0\ndefault 10.0.0.1 I en7\n", "", "",
       "no unscoped physical default network"},
      {"two interfaces", head + "default 192.168.1.1 UGScg en0\ndefault 10.0.0.1 UGScg en7\n", "", "",
       "ambiguous physical default network"},
      {"same interface: last gateway wins",
       head + "default 192.168.1.1 UGScg en0\ndefault 192.168.1.254 UGScg en0\n", "en0", "192.168.1.254", ""},
      {"three fields are skipped", head + "default 10.0.0.1 UGSc\ndefault 192.168.1.1 UGScg en0\n", "en0",
       "192.168.1.1", ""},
      {"lower-case i is not a scope", head + "default 192.168.1.1 UGScig en0\n", "en0", "192.168.1.1", ""},
      {"flag test is on field 2 only", head + "default Igw UGSc Ien0 Iexpire\n", "Ien0", "Igw", ""},
      {"default must match exactly", head + "Default 10.0.0.1 UGSc en7\ndefault. 10.0.0.1 UGSc en7\n", "", "",
       "no unscoped physical default network"},
      {"runs of white space and CR", "  default\t\t192.168.1.1   UGScg en0\r\n", "en0", "192.168.1.1", ""},
      {"empty output", "", "", "", "no unscoped physical default network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(NetstatInet, c.table);
    const Result<RouteHop> got = defaultRoute(tools.asRunner());
    EXPECT_EQ(tools.calls(), std::vector<Argv>{NetstatInet});
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, (RouteHop{c.interface, c.gateway}));
  }
}

TEST(PhysicalRoute, ReadsInterfaceAndGatewayLines) {
  struct Case { std::string name, output, interface, gateway, error; };
  const Case cases[] = {
      {"captured lookup", fixture("route-get-inet.txt"), "en0", "192.168.1.1", ""},
      {"captured scoped lookup", fixture("route-get-inet-ifscope.txt"), "en0", "192.168.1.1", ""},
      {"no gateway line", "   route to: 1.1.1.1\n  interface: en0\n", "en0", "", ""},
      {"interface line with a third field", "  interface: en0 extra\n    gateway: 10.0.0.1\n", "", "",
       "no physical default network"},
      {"later lines replace earlier ones", "interface: en0\ngateway: 10.0.0.1\ninterface: utun3\ngateway: 10.0.0.2\n",
       "utun3", "10.0.0.2", ""},
      {"names must match exactly", "Interface: en0\ninterface en0\n", "", "", "no physical default network"},
      {"message without route", fixture("route-get-missing.txt"), "", "", "no physical default network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    const Argv argv{"/sbin/route", "-n", "get", "-inet", "1.1.1.1"};
    tools.answer(argv, c.output);
    const Result<RouteHop> got = physicalRoute(tools.asRunner(), "inet", "1.1.1.1");
    EXPECT_EQ(tools.calls(), std::vector<Argv>{argv});
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, (RouteHop{c.interface, c.gateway}));
  }

  FakeTools tools;
  const Argv argv6{"/sbin/route", "-n", "get", "-inet6", "2606:4700:4700::1111"};
  tools.answer(argv6, fixture("route-get-inet6.txt"));
  const Result<RouteHop> got = physicalRoute(tools.asRunner(), "inet6", "2606:4700:4700::1111");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (RouteHop{"en0", "fe80::1%en0"}));
}

TEST(RouteOwner, MatchesCanonicalDestinations) {
  const std::string inet6 =
      "Internet6:\nDestination Gateway Flags Netif Expire\n"
      "default fe80::1%en0 UGcg en0\n::/1 utun4 USc utun4\n8000::/1 utun4 USc utun4\n"
      "::/1 utun9 USc utun9\nfd00:198:18::2 fd00:198:18::2 UH utun4\n";
  struct Case { Argv argv; std::string family, table, prefix, owner; };
  const Case cases[] = {
      {NetstatInet, "inet", fixture("netstat-inet-tunnel.txt"), "0.0.0.0/1", "utun4"},
      {NetstatInet, "inet", fixture("netstat-inet-tunnel.txt"), "128.0.0.0/1", "utun4"},
      {NetstatInet, "inet", fixture("netstat-inet-tunnel.txt"), "198.18.0.1/32", "utun4"},
      {NetstatInet, "inet", fixture("netstat-inet-tunnel.txt"), "224.0.0.0/4", "en0"},
      {NetstatInet, "inet", fixture("netstat-inet-tunnel.txt"), "127.0.0.0/32", "lo0"},
      {NetstatInet, "inet", fixture("netstat-inet.txt"), "0.0.0.0/1", ""},
      {NetstatInet6, "inet6", inet6, "::/1", "utun4"},  // the first of two matches
      {NetstatInet6, "inet6", inet6, "8000::/1", "utun4"},
      {NetstatInet6, "inet6", inet6, "fd00:198:18::2/128", "utun4"},
      {NetstatInet6, "inet6", inet6, "::/2", ""},
      {NetstatInet6, "inet6", fixture("netstat-inet6.txt"), "2001:db8:1234::/64", "en0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " " + c.prefix);
    FakeTools tools;
    tools.answer(c.argv, c.table);
    const Result<std::string> got = routeOwner(tools.asRunner(), c.family, c.prefix);
    EXPECT_EQ(tools.calls(), std::vector<Argv>{c.argv});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.owner);
  }
}

TEST(RoutingTable, ToolFailureIsReturnedUnchanged) {
  FakeTools tools;
  const Error failure = probefakes::toolFailure("/usr/sbin/netstat");
  tools.answer(NetstatInet, failure);
  tools.answer({"/sbin/route", "-n", "get", "-inet", "1.1.1.1"}, probefakes::toolFailure("/sbin/route"));
  const Runner run = tools.asRunner();
  EXPECT_EQ(defaultRoute(run).error().text(), failure.text());
  EXPECT_EQ(routeOwner(run, "inet", "0.0.0.0/1").error().text(), failure.text());
  EXPECT_EQ(physicalRoute(run, "inet", "1.1.1.1").error().text(), probefakes::toolFailure("/sbin/route").text());
}

}  // namespace
}  // namespace mactun
