// Every reader on tool output captured on real Macs (tests/testdata/macos-tools/real-world): the
// outcome its rules give for each capture of the command it reads. Captures of commands that no
// reader reads (ifconfig, launchctl print, networksetup -listnetworkserviceorder) are not here.
// Captures of "netstat -nr" without a family are given as the answer to the family's command:
// each holds the one section the reader looks at, or both.
#include <optional>

#include <gtest/gtest.h>

#include "mactun/egress_routes.hpp"
#include "mactun/network_services.hpp"
#include "mactun/routing_table.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using probefakes::Argv;
using probefakes::FakeTools;
using probefakes::realWorld;
using Names = std::vector<std::string>;

const Argv NetstatInet{"/usr/sbin/netstat", "-rn", "-f", "inet"};
const Argv NetstatInet6{"/usr/sbin/netstat", "-rn", "-f", "inet6"};

TEST(RealWorldOutput, DefaultRoute) {
  struct Case { std::string file; RouteHop want; std::string error; };
  const Case cases[] = {
      {"netstat_nr_0-1_via_gateway_utun123.txt", {"en0", "192.168.43.1"}, ""},
      {"netstat_nrfinet_grep_default_bridge101_link.txt", {"en1", "192.168.82.1"}, ""},
      {"netstat_rn_0-1_128-1_utun2.txt", {"en0", "192.168.1.1"}, ""},
      {"netstat_rn_feth_utun6.txt", {"en0", "192.168.2.1"}, ""},
      {"netstat_rn_inet_wide_flags_lo0_expiring_hosts.txt", {"en0", "192.168.88.1"}, ""},
      {"netstat_rn_split_utun4_wide_flags.txt", {"en0", "192.168.68.1"}, ""},
      // Another VPN's scoped default through a link is the only default shown.
      {"netstat_inet_0-1_utun_link_default.txt", {}, "no unscoped physical default network"},
      {"netstat_rn_fragment_many_split_routes_bare_octet_dest.txt", {}, "no unscoped physical default network"},
      // The layout before macOS 11 has Refs and Use before the interface: field 3 is a count.
      // The helper needs macOS 13, which prints no such columns.
      {"netstat_nr_old_refs_use_ppp0_link_default.txt", {"62", "link#16"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeTools tools;
    tools.answer(NetstatInet, realWorld(c.file));
    const Result<RouteHop> got = defaultRoute(tools.asRunner());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The owner of each tunnel prefix: a half-space route of another VPN stops the activation.
TEST(RealWorldOutput, RouteOwnerOfTheTunnelPrefixes) {
  struct Case { std::string file; std::string family, prefix, owner; };
  const Case cases[] = {
      {"netstat_inet_0-1_utun_link_default.txt", "inet", "0.0.0.0/1", "utun0"},
      {"netstat_inet_0-1_utun_link_default.txt", "inet", "128.0.0.0/1", ""},
      {"netstat_nr_0-1_via_gateway_utun123.txt", "inet", "0.0.0.0/1", "utun123"},
      {"netstat_nr_0-1_via_gateway_utun123.txt", "inet", "198.18.0.1/32", ""},
      {"netstat_rn_0-1_128-1_utun2.txt", "inet", "0.0.0.0/1", "utun2"},
      {"netstat_rn_0-1_128-1_utun2.txt", "inet", "128.0.0.0/1", "utun2"},
      {"netstat_rn_0-1_128-1_utun2.txt", "inet", "198.18.0.1/32", ""},
      {"netstat_rn_feth_utun6.txt", "inet", "0.0.0.0/1", ""},
      {"netstat_rn_fragment_many_split_routes_bare_octet_dest.txt", "inet", "0.0.0.0/1", ""},
      {"netstat_rn_fragment_many_split_routes_bare_octet_dest.txt", "inet", "128.0.0.0/1", ""},
      {"netstat_rn_inet_wide_flags_lo0_expiring_hosts.txt", "inet", "0.0.0.0/1", ""},
      {"netstat_rn_split_utun4_wide_flags.txt", "inet", "128.0.0.0/1", ""},
      {"netstat_nr_old_refs_use_ppp0_link_default.txt", "inet", "0.0.0.0/1", ""},
      {"netstat_nrfinet_grep_default_bridge101_link.txt", "inet", "0.0.0.0/1", ""},
      {"netstat_inet6_fragment_half_default_link_utun4.txt", "inet6", "::/1", "utun4"},
      {"netstat_inet6_fragment_half_default_link_utun4.txt", "inet6", "8000::/1", ""},
      {"netstat_inet6_default_gateway_is_ifname_utun6.txt", "inet6", "::/1", ""},
      {"netstat_inet6_four_utun_fe80_defaults.txt", "inet6", "8000::/1", ""},
      {"netstat_inet6_fragment_ap1_llw0_multicast.txt", "inet6", "::/1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.prefix);
    FakeTools tools;
    tools.answer(c.family == "inet" ? NetstatInet : NetstatInet6, realWorld(c.file));
    const Result<std::string> got = routeOwner(tools.asRunner(), c.family, c.prefix);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.owner);
  }
}

// Short destinations of a split-tunnel table. Without a length they are read as hosts, although
// netstat prints a network with its natural mask that way (1 is 1.0.0.0/8 there): harmless for
// the five tunnel prefixes, which are never printed so.
TEST(RealWorldOutput, CanonicalPrefixOfShortDestinations) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"0.0.2/23", "0.0.2.0/23"}, {"0.128/9", "0.128.0.0/9"}, {"1", "1.0.0.0/32"},
      {"2/7", "2.0.0.0/7"},       {"8/7", "8.0.0.0/7"},       {"10.147.17/24", "10.147.17.0/24"},
      {"192.168.43", "192.168.43.0/32"}, {"fe80::%utun0", ""}, {"ff02::%ap1/32", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalPrefix(c.in), c.want);
  }
}

TEST(RealWorldOutput, EgressPlanAndScopedGateway) {
  const PhysicalNetwork en0{"en0", 6, "192.168.1.1", ""};
  const EgressRoute en0V4{"inet", "192.168.1.1", "en0", 6};
  // None of the IPv6 captures has a default on en0: the plan is the IPv4 route alone.
  for (const char* file :
       {"netstat_inet6_default_gateway_is_ifname_utun6.txt", "netstat_inet6_four_utun_fe80_defaults.txt",
        "netstat_inet6_fragment_ap1_llw0_multicast.txt", "netstat_inet6_fragment_half_default_link_utun4.txt"}) {
    SCOPED_TRACE(file);
    FakeTools tools;
    tools.answer(NetstatInet6, realWorld(file));
    const Result<std::vector<EgressRoute>> plan = egressPlan(tools.asRunner(), en0);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    EXPECT_EQ(*plan, std::vector<EgressRoute>{en0V4});
  }

  struct Case { std::string file; std::string family, interface, gateway; };
  const Case cases[] = {
      {"netstat_inet_0-1_utun_link_default.txt", "inet", "utun0", "link#25"},
      {"netstat_inet_0-1_utun_link_default.txt", "inet", "en0", ""},
      {"netstat_nrfinet_grep_default_bridge101_link.txt", "inet", "bridge101", "link#22"},
      {"netstat_nrfinet_grep_default_bridge101_link.txt", "inet", "en1", ""},  // unscoped only
      {"netstat_nr_0-1_via_gateway_utun123.txt", "inet", "en0", ""},
      {"netstat_rn_split_utun4_wide_flags.txt", "inet", "en0", ""},
      // Old layout: field 3 of the scoped default on en1 is its Refs count.
      {"netstat_nr_old_refs_use_ppp0_link_default.txt", "inet", "en1", ""},
      {"netstat_inet6_default_gateway_is_ifname_utun6.txt", "inet6", "utun0", "fe80::%utun0"},
      {"netstat_inet6_default_gateway_is_ifname_utun6.txt", "inet6", "utun6", ""},  // unscoped
      {"netstat_inet6_four_utun_fe80_defaults.txt", "inet6", "utun3", "fe80::%utun3"},
      {"netstat_inet6_four_utun_fe80_defaults.txt", "inet6", "en0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.interface);
    FakeTools tools;
    tools.answer(c.family == "inet" ? NetstatInet : NetstatInet6, realWorld(c.file));
    const Result<std::string> got = scopedGateway(tools.asRunner(), {c.family, "", c.interface, 0});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.gateway);
  }
}

TEST(RealWorldOutput, PhysicalRoute) {
  FakeTools tools;
  const Argv argv{"/sbin/route", "-n", "get", "-inet", "1.1.1.1"};
  tools.answer(argv, realWorld("route_get_0_default_en0_same_host.txt"));
  const Result<RouteHop> got = physicalRoute(tools.asRunner(), "inet", "1.1.1.1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (RouteHop{"en0", "10.62.96.1"}));
}

TEST(RealWorldOutput, EnabledServices) {
  struct Case { std::string file; Names want; };
  const Case cases[] = {
      {"networksetup_listallnetworkservices_disabled_star.txt",
       {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge", "iPhone USB"}},
      {"networksetup_listallnetworkservices_parens_vpn_old.txt",
       {"Thunderbolt Ethernet", "Wi-Fi", "Thunderbolt Bridge", "VPN (PPTP)", "Company KC IPsec", "Bluetooth DUN",
        "Bluetooth PAN"}},
      {"networksetup_listallnetworkservices_slashes.txt", {"USB 10/100/1000 LAN", "Wi-Fi", "Thunderbolt Bridge"}},
  };
  const Argv argv{"/usr/sbin/networksetup", "-listallnetworkservices"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeTools tools;
    tools.answer(argv, realWorld(c.file));
    const Result<Names> got = enabledServices(tools.asRunner());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RealWorldOutput, ReadDNS) {
  struct Case { std::string file; std::optional<Names> want; };  // nothing: unrecognized
  const Case cases[] = {
      {"networksetup_getdnsservers_none_trailing_space.txt", Names{}},
      {"networksetup_getdnsservers_two_v4.txt", Names{"8.8.8.8", "8.8.4.4"}},
      {"networksetup_getdnsservers_v4_and_v6.txt", Names{"100.64.0.17", "fdee:5722::11"}},
      // Printed with exit status 4, so the runner fails first; read as output they are no list.
      {"networksetup_error_unknown_service.txt", std::nullopt},
      {"networksetup_error_asterisk_prefixed_name.txt", std::nullopt},
  };
  const Argv argv{"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeTools tools;
    tools.answer(argv, realWorld(c.file));
    const Result<Names> got = readDNS(tools.asRunner(), "Wi-Fi");
    if (!c.want) {
      EXPECT_EQ(got.error().text(), "unrecognized DNS configuration");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace mactun
