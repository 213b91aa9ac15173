/*
 * Table test of validEgressRoute: each case pairs a route (family, gateway, interface, index) with
 * the verdict expected. The cases probe a family spelled exactly "inet" or "inet6" and matching
 * the gateway's own family, an IPv6 zone that must name the route's interface, unspecified,
 * loopback and multicast gateways, a leading zero or a link reference as gateway, utun and
 * loopback interfaces, interface names of 15 against 16 characters or of the wrong form, and an
 * index of zero or below.
 */
#include <gtest/gtest.h>

#include "mactun/egress_route.hpp"

namespace mactun {
namespace {

TEST(EgressRoute, ValidityRule) {
  // One row per route, with the validity verdict the rule must give.
  struct Case { EgressRoute route; bool valid; };
  const Case cases[] = {
      {{"inet", "192.168.1.1", "en0", 6}, true},
      {{"inet6", "fe80::1%en0", "en0", 6}, true},
      {{"inet6", "fe80::1%en0", "en1", 6}, false},  // zone names another interface
      {{"inet6", "fe80::1", "en1", 6}, true},
      {{"inet6", "2001:db8::1", "bridge100", 1}, true},
      {{"inet6", "::ffff:192.168.1.1", "en0", 6}, false},
      {{"inet", "::ffff:192.168.1.1", "en0", 6}, false},
      {{"inet6", "192.168.1.1", "en0", 6}, false},
      {{"inet", "2001:db8::1", "en0", 6}, false},
      {{"INET", "192.168.1.1", "en0", 6}, false},
      {{"", "192.168.1.1", "en0", 6}, false},
      {{"inet", "0.0.0.0", "en0", 6}, false},
      {{"inet6", "::", "en0", 6}, false},
      {{"inet6", "::%en0", "en0", 6}, true},  // only the plain "::" counts as unspecified
      {{"inet", "127.0.0.1", "en0", 6}, false},
      {{"inet6", "::1", "en0", 6}, false},
      {{"inet", "224.0.0.1", "en0", 6}, false},
      {{"inet6", "ff02::1", "en0", 6}, false},
      {{"inet6", "ff02::1%en0", "en0", 6}, false},
      {{"inet", "192.168.1.01", "en0", 6}, false},
      {{"inet", "link#6", "en0", 6}, false},
      {{"inet", "", "en0", 6}, false},
      {{"inet", "192.168.1.1", "utun3", 6}, false},
      {{"inet", "192.168.1.1", "utun", 6}, false},
      {{"inet", "192.168.1.1", "utunX", 6}, false},
      {{"inet", "192.168.1.1", "lo0", 1}, false},
      {{"inet", "192.168.1.1", "abcdefghijklmno", 6}, true},    // 15 characters
      {{"inet", "192.168.1.1", "abcdefghijklmnop", 6}, false},  // 16 characters
      {{"inet", "192.168.1.1", "0en", 6}, false},
      {{"inet", "192.168.1.1", "en-0", 6}, false},
      {{"inet", "192.168.1.1", "", 6}, false},
      {{"inet", "192.168.1.1", "en0", 0}, false},
      {{"inet", "192.168.1.1", "en0", -1}, false},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the route's four fields, since rows have no name of
    // their own.
    SCOPED_TRACE(c.route.family + " " + c.route.gateway + " " + c.route.interface + " " +
                 std::to_string(c.route.interfaceIndex));
    EXPECT_EQ(validEgressRoute(c.route), c.valid);
  }
}

}  // namespace
}  // namespace mactun
