/*
 * Checks how currentPhysical derives the physical network identity from netstat's IPv4 route table
 * and an injected interface source. It also checks how rejectCompetingTunnel probes route for IPv4
 * and then IPv6, and how nextWatchTick schedules the watch. FakeTools answers the tool calls, and
 * FakeInterfaces answers status and address queries while recording the names asked about. Each
 * case checks both the result and the calls made, so an extra or missing probe fails as surely as
 * a wrong answer. The watch tests compare fresh reads against a prepared record to show what
 * counts as a network change.
 */
#include <gtest/gtest.h>

#include "mactun/physical_network.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using namespace std::chrono_literals;
using probefakes::Argv;
using probefakes::FakeTools;
using Addresses = std::vector<std::string>;

// The exact argv that currentPhysical must run; any other command gets FakeTools' unscripted
// failure.
const Argv NetstatInet{"/usr/sbin/netstat", "-rn", "-f", "inet"};
const Argv RouteGet4{"/sbin/route", "-n", "get", "-inet", "1.1.1.1"};
const Argv RouteGet6{"/sbin/route", "-n", "get", "-inet6", "2606:4700:4700::1111"};

// Holds one usable default plus a UGScIg default on en7 that currentPhysical passes over. Adding
// an unscoped UGSc default makes the table ambiguous, and a table with only the UGScIg line yields
// a different record.
std::string defaultTable(const std::string& gateway, const std::string& interface) {
  return "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n"
         "default " + gateway + " UGScg " + interface + "\n"
         "default 10.9.9.9 UGScIg en7\n";
}

// An interface list of fixed answers that records which interfaces were asked about.
struct FakeInterfaces {
  // By default every interface is index 6 and up, whatever the name; cases overwrite these fields
  // to inject results or failures.
  Result<InterfaceStatus> status = InterfaceStatus{6, true};
  Result<Addresses> addresses = Addresses{};
  std::vector<std::string> asked;

  InterfaceSource source() {
    // The lambdas capture this, so the FakeInterfaces must outlive every call through the source.
    // Only the status query records the name, which is how the tests see whether an interface was
    // looked up at all.
    return {[this](std::string_view name) -> Result<InterfaceStatus> {
              asked.emplace_back(name);
              return status;
            },
            [this](std::string_view) { return addresses; }};
  }
};

TEST(CurrentPhysical, ReadsIdentityOfTheDefaultInterface) {
  FakeTools tools;
  tools.answer(NetstatInet, defaultTable("192.168.1.1", "en0"));
  FakeInterfaces list;
  // The link-local address comes first here but last in the record: the record's order does not
  // follow the order the source lists addresses in.
  list.addresses = Addresses{"fe80::1c/64", "192.168.1.20/24", "2001:db8::20/64"};
  const Result<PhysicalNetwork> got = currentPhysical(tools.asRunner(), list.source());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (PhysicalNetwork{"en0", 6, "192.168.1.1", "192.168.1.20/24,2001:db8::20/64,fe80::1c/64"}));
  // Reading the identity runs only netstat; route is never probed.
  EXPECT_EQ(tools.calls(), std::vector<Argv>{NetstatInet});
  EXPECT_EQ(list.asked, std::vector<std::string>{"en0"});

  // The system listing the same addresses in another order gives an equal record.
  list.addresses = Addresses{"2001:db8::20/64", "fe80::1c/64", "192.168.1.20/24"};
  EXPECT_EQ(*currentPhysical(tools.asRunner(), list.source()), *got);
  list.addresses = Addresses{};
  // An interface without addresses gives an empty address string, not an error.
  EXPECT_EQ(currentPhysical(tools.asRunner(), list.source())->addresses, "");
}

TEST(CurrentPhysical, Failures) {
  struct Case {
    std::string name;
    Result<std::string> table;
    Result<InterfaceStatus> status;
    Result<Addresses> addresses;
    std::string error;
    // looksUp says whether the interface source should be asked; route table problems must end the
    // read before any interface query.
    bool looksUp;
  };
  const Error lookupFailure = Error::msg("interface en0: No such device");
  const Error addressFailure = Error::msg("getifaddrs: Cannot allocate memory");
  const InterfaceStatus up{6, true};
  // "interface down" also scripts an address failure, yet expects the down error, so the status is
  // judged before any address read can fail. utun, utun4 and utunX all count as another VPN.
  const Case cases[] = {
      {"default on a tunnel", defaultTable("10.8.0.1", "utun4"), up, Addresses{}, "another VPN owns the default route",
       false},
      {"interface named utun", defaultTable("10.8.0.1", "utun"), up, Addresses{}, "another VPN owns the default route",
       false},
      {"interface named utunX", defaultTable("10.8.0.1", "utunX"), up, Addresses{},
       "another VPN owns the default route", false},
      {"ambiguous table", defaultTable("192.168.1.1", "en0") + "default 10.0.0.1 UGSc en7\n", up, Addresses{},
       "ambiguous physical default network", false},
      {"tool failure", probefakes::toolFailure("/usr/sbin/netstat"), up, Addresses{},
       probefakes::toolFailure("/usr/sbin/netstat").text(), false},
      {"interface down", defaultTable("192.168.1.1", "en0"), InterfaceStatus{6, false}, addressFailure,
       "physical interface is down", true},
      {"lookup fails", defaultTable("192.168.1.1", "en0"), lookupFailure, Addresses{}, lookupFailure.text(), true},
      {"address read fails", defaultTable("192.168.1.1", "en0"), up, addressFailure, addressFailure.text(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(NetstatInet, c.table);
    FakeInterfaces list{c.status, c.addresses, {}};
    EXPECT_EQ(currentPhysical(tools.asRunner(), list.source()).error().text(), c.error);
    // asked is empty exactly when no lookup was expected.
    EXPECT_EQ(list.asked.empty(), !c.looksUp);
  }
}

TEST(RejectCompetingTunnel, ProbesIPv4ThenIPv6) {
  const std::string viaEn0 = "   route to: x\n    gateway: 192.168.1.1\n  interface: en0\n";
  const std::string viaUtun = "  interface: utun3\n";
  const Error v4Failure = probefakes::toolFailure("/sbin/route");
  const std::string captured = "another VPN already captures traffic; disconnect it first";
  struct Case {
    std::string name;
    Result<std::string> v4, v6;
    std::string error;
    std::vector<Argv> calls;
  };
  // Only IPv4 decides: its failure, its missing route or a tunnel on it ends the probe after one
  // call. For IPv6, only a utun interface is fatal, while a failure, no route or no interface line
  // passes.
  const Case cases[] = {
      {"both physical", viaEn0, viaEn0, "", {RouteGet4, RouteGet6}},
      {"IPv4 through a tunnel", viaUtun, viaEn0, captured, {RouteGet4}},
      {"IPv4 through utun itself", std::string("interface: utun\n"), viaEn0, captured, {RouteGet4}},
      {"only IPv6 through a tunnel", viaEn0, std::string("interface: utunX\n"), captured, {RouteGet4, RouteGet6}},
      {"IPv4 lookup fails", v4Failure, viaUtun, v4Failure.text(), {RouteGet4}},
      {"IPv4 without route", probefakes::fixture("route-get-missing.txt"), viaEn0, "no physical default network",
       {RouteGet4}},
      // route exits 0 when it finds no route: only its output says so.
      {"no IPv6 route at all", viaEn0, probefakes::fixture("route-get-missing.txt"), "", {RouteGet4, RouteGet6}},
      {"IPv6 lookup fails", viaEn0, probefakes::toolFailure("/sbin/route"), "", {RouteGet4, RouteGet6}},
      {"IPv6 lookup prints no interface", viaEn0, std::string(), "", {RouteGet4, RouteGet6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(RouteGet4, c.v4);
    tools.answer(RouteGet6, c.v6);
    // An empty error text means the probe found no competing tunnel.
    EXPECT_EQ(rejectCompetingTunnel(tools.asRunner()).text(), c.error);
    EXPECT_EQ(tools.calls(), c.calls);
  }
}

// --- The watch ------------------------------------------------------------------------------
// Each tick of the session's watch reads currentPhysical and compares it with the identity read
// at "prepare"; nextWatchTick says when the next check is due.

const PhysicalNetwork Prepared{"en0", 6, "192.168.1.1", "192.168.1.20/24,2001:db8::20/64"};
// Listed in the reverse of the record's order, so an equal comparison shows that the address order
// is not part of the identity.
const Addresses PreparedAddresses{"2001:db8::20/64", "192.168.1.20/24"};

TEST(WatchCheck, AnyChangeOfTheNetworkDiffersFromThePreparedIdentity) {
  struct Case {
    std::string name;
    Result<std::string> table;
    InterfaceStatus status;
    Addresses addresses;
    bool unchanged;
  };
  const InterfaceStatus same{6, true};
  const Case cases[] = {
      {"nothing changed", defaultTable("192.168.1.1", "en0"), same, PreparedAddresses, true},
      {"same addresses listed in another order", defaultTable("192.168.1.1", "en0"), same,
       {"192.168.1.20/24", "2001:db8::20/64"}, true},
      {"new gateway", defaultTable("192.168.1.254", "en0"), same, PreparedAddresses, false},
      {"default moves to another interface", defaultTable("192.168.1.1", "en1"), same, PreparedAddresses, false},
      {"address added", defaultTable("192.168.1.1", "en0"), same, {"2001:db8::20/64", "192.168.1.20/24", "fe80::1/64"},
       false},
      {"IPv6 address removed", defaultTable("192.168.1.1", "en0"), same, {"192.168.1.20/24"}, false},
      {"new index", defaultTable("192.168.1.1", "en0"), InterfaceStatus{7, true}, PreparedAddresses, false},
      {"interface down", defaultTable("192.168.1.1", "en0"), InterfaceStatus{6, false}, PreparedAddresses, false},
      {"table becomes ambiguous", defaultTable("192.168.1.1", "en0") + "default 10.0.0.1 UGSc en7\n", same,
       PreparedAddresses, false},
      {"unscoped default lost", std::string("default 192.168.1.1 UGScIg en0\n"), same, PreparedAddresses, false},
      {"table unreadable", probefakes::toolFailure("/usr/sbin/netstat"), same, PreparedAddresses, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(NetstatInet, c.table);
    FakeInterfaces list{c.status, c.addresses, {}};
    const Result<PhysicalNetwork> now = currentPhysical(tools.asRunner(), list.source());
    // An unreadable or ambiguous table counts as a change, because the check needs a successful
    // read equal to Prepared.
    EXPECT_EQ(now.ok() && *now == Prepared, c.unchanged);
    EXPECT_EQ(tools.calls(), std::vector<Argv>{NetstatInet});  // one netstat per check
  }
}

TEST(WatchCheck, NextTickKeepsTheRhythmAndDropsMissedTicks) {
  using Clock = CancelScope::Clock;
  // t0 sits an hour past the clock's zero point, so every time point in the cases is positive.
  const Clock::time_point t0 = Clock::time_point() + 1h;
  constexpr auto P = 2s;
  struct Case {
    std::string name;
    Clock::duration checkEndsAfter;  // from the tick that was due
    Clock::duration next;            // the next tick, from that same tick
  };
  // Worked example: with P = 2s and a check that ends 7s after t0, the ticks at 2s, 4s and 6s have
  // passed, so the next is the latest of them, 6s (3P), due at once; a check that ends after 10ms
  // gives 2s, not 2.01s.
  const Case cases[] = {
      {"quick check: one period after the tick, not after the check", 10ms, P},
      {"check ends exactly at the next tick: that tick, at once", P, P},
      {"check overran by half a period: the missed tick, at once", P + P / 2, P},
      {"check overran by two and a half periods: only the latest missed tick", 3 * P + P / 2, 3 * P},
      {"check overran to a tick exactly: that tick, at once", 3 * P, 3 * P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is t0 plus the larger of P and the latest whole multiple of P not after the
    // check's end.
    const Clock::time_point next = nextWatchTick(t0, P, t0 + c.checkEndsAfter);
    EXPECT_EQ(next - t0, c.next);
    // However long the check took, the next one is due at most a period after it ended.
    EXPECT_LE(next - (t0 + c.checkEndsAfter), Clock::duration(P));
  }
}

}  // namespace
}  // namespace mactun
