#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mactun/physical_network.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using namespace std::chrono_literals;
using probefakes::Argv;
using probefakes::FakeTools;
using Addresses = std::vector<std::string>;

const Argv NetstatInet{"/usr/sbin/netstat", "-rn", "-f", "inet"};
const Argv RouteGet4{"/sbin/route", "-n", "get", "-inet", "1.1.1.1"};
const Argv RouteGet6{"/sbin/route", "-n", "get", "-inet6", "2606:4700:4700::1111"};

std::string defaultTable(const std::string& gateway, const std::string& interface) {
  return "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n"
         "default " + gateway + " UGScg " + interface + "\n"
         "default 10.9.9.9 UGScIg en7\n";
}

// An interface list of fixed answers that records which interfaces were asked about.
struct FakeInterfaces {
  Result<InterfaceStatus> status = InterfaceStatus{6, true};
  Result<Addresses> addresses = Addresses{};
  std::vector<std::string> asked;

  InterfaceSource source() {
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
  list.addresses = Addresses{"fe80::1c/64", "192.168.1.20/24", "2001:db8::20/64"};
  const Result<PhysicalNetwork> got = currentPhysical(tools.asRunner(), list.source());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (PhysicalNetwork{"en0", 6, "192.168.1.1", "192.168.1.20/24,2001:db8::20/64,fe80::1c/64"}));
  EXPECT_EQ(tools.calls(), std::vector<Argv>{NetstatInet});
  EXPECT_EQ(list.asked, std::vector<std::string>{"en0"});

  // The system listing the same addresses in another order gives an equal record.
  list.addresses = Addresses{"2001:db8::20/64", "fe80::1c/64", "192.168.1.20/24"};
  EXPECT_EQ(*currentPhysical(tools.asRunner(), list.source()), *got);
  list.addresses = Addresses{};
  EXPECT_EQ(currentPhysical(tools.asRunner(), list.source())->addresses, "");
}

TEST(CurrentPhysical, Failures) {
  struct Case {
    std::string name;
    Result<std::string> table;
    Result<InterfaceStatus> status;
    Result<Addresses> addresses;
    std::string error;
    bool looksUp;
  };
  const Error lookupFailure = Error::msg("interface en0: No such device");
  const Error addressFailure = Error::msg("getifaddrs: Cannot allocate memory");
  const InterfaceStatus up{6, true};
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
    EXPECT_EQ(rejectCompetingTunnel(tools.asRunner()).text(), c.error);
    EXPECT_EQ(tools.calls(), c.calls);
  }
}

// --- The watch -------------------------------------------------------------------------------

constexpr auto TestPeriod = 20ms;
constexpr const char* ChangedLine = "physical network changed; ending tunnel lease";

const PhysicalNetwork Prepared{"en0", 6, "192.168.1.1", "192.168.1.20/24,2001:db8::20/64"};
const Addresses PreparedAddresses{"2001:db8::20/64", "192.168.1.20/24"};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MonitorPhysical, ChangeEndsTheLeaseAtTheNextCheck) {
  struct Case {
    std::string name;
    Result<std::string> table;       // what netstat prints from the third check on
    InterfaceStatus status;          // the interface from the third check on
    Addresses addresses;
  };
  const InterfaceStatus same{6, true};
  const Case cases[] = {
      {"new gateway", defaultTable("192.168.1.254", "en0"), same, PreparedAddresses},
      {"default moves to another interface", defaultTable("192.168.1.1", "en1"), same, PreparedAddresses},
      {"address added", defaultTable("192.168.1.1", "en0"), same,
       {"2001:db8::20/64", "192.168.1.20/24", "fe80::1/64"}},
      {"IPv6 address removed", defaultTable("192.168.1.1", "en0"), same, {"192.168.1.20/24"}},
      {"new index", defaultTable("192.168.1.1", "en0"), InterfaceStatus{7, true}, PreparedAddresses},
      {"interface down", defaultTable("192.168.1.1", "en0"), InterfaceStatus{6, false}, PreparedAddresses},
      {"table becomes ambiguous", defaultTable("192.168.1.1", "en0") + "default 10.0.0.1 UGSc en7\n", same,
       PreparedAddresses},
      {"unscoped default lost", std::string("default 192.168.1.1 UGScIg en0\n"), same, PreparedAddresses},
      {"table unreadable", probefakes::toolFailure("/usr/sbin/netstat"), same, PreparedAddresses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(NetstatInet, defaultTable("192.168.1.1", "en0"));
    tools.answer(NetstatInet, defaultTable("192.168.1.1", "en0"));
    tools.answer(NetstatInet, c.table);
    // The interface list follows the table: from the third check on it shows the change.
    const auto changed = [&tools] { return tools.calls().size() >= 3; };
    const InterfaceSource interfaces{
        [&](std::string_view) -> Result<InterfaceStatus> { return changed() ? c.status : InterfaceStatus{6, true}; },
        [&](std::string_view) -> Result<Addresses> { return changed() ? c.addresses : PreparedAddresses; }};

    // The time-out only keeps a broken watch from hanging the test.
    const CancelScope scope = CancelScope::background().childWithTimeout(30s);
    int fired = 0;
    ::testing::internal::CaptureStderr();
    monitorPhysical(
        scope, [&] { ++fired, scope.cancel(); }, Prepared, TestPeriod, tools.asRunner(), interfaces);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fired, 1);
    EXPECT_EQ(count(log, ChangedLine), 1u) << log;
    EXPECT_EQ(tools.calls().size(), 3u);  // ended by the check that saw the change
    EXPECT_FALSE(scope.reason().is(ETIMEDOUT));
  }
}

TEST(MonitorPhysical, UnchangedNetworkKeepsWatchingUntilTheScopeEnds) {
  FakeTools tools;
  tools.answer(NetstatInet, defaultTable("192.168.1.1", "en0"));
  FakeInterfaces list;
  list.addresses = Addresses{"192.168.1.20/24", "2001:db8::20/64"};
  const InterfaceSource interfaces = list.source();
  const CancelScope scope = CancelScope::background().child();
  std::atomic<int> fired = 0;

  ::testing::internal::CaptureStderr();
  std::thread watch([&] { monitorPhysical(scope, [&] { ++fired; }, Prepared, TestPeriod, tools.asRunner(), interfaces); });
  while (tools.calls().size() < 3) std::this_thread::sleep_for(1ms);
  scope.cancel();
  watch.join();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(fired, 0);
  EXPECT_EQ(log, "");
  for (const Argv& call : tools.calls()) EXPECT_EQ(call, NetstatInet);
}

TEST(MonitorPhysical, ScopeEndedBeforeTheFirstTickChecksNothing) {
  FakeTools tools;
  int fired = 0;
  const auto fire = [&] { ++fired; };

  ::testing::internal::CaptureStderr();
  const CancelScope ended = CancelScope::background().child();
  ended.cancel();
  monitorPhysical(ended, fire, Prepared, TestPeriod, tools.asRunner(), FakeInterfaces{}.source());

  // Ended from another task while the watch waits for a first tick that is far away.
  const CancelScope waiting = CancelScope::background().child();
  std::thread watch([&] { monitorPhysical(waiting, fire, Prepared, 1h, tools.asRunner(), FakeInterfaces{}.source()); });
  waiting.cancel();
  watch.join();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(fired, 0);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace mactun
