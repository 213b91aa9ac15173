// The self-test's reading of the system tools, on output captured from macOS.

#include "network_checks.hpp"
#include "tunnel_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

// Reads a whole file from the test data directory; a missing or empty file returns "" and records
// a non-fatal failure naming it.
std::string fixture(const std::string& name) {
  std::ifstream file(std::string(CLIENT_TESTDATA_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// Answers each command line from a table, as the tools would; unknown commands fail as a
// missing service does.
class FakeTools {
 public:
  // Keys are the tool path and its arguments joined by single spaces, so an argument that itself
  // holds spaces, such as "USB 10/100/1000 LAN", appears verbatim in the key.
  std::map<std::string, std::string> outputs;

  ToolRunner runner() {
    // The lambda captures this and looks up outputs on every call, so the FakeTools must outlive
    // the runner; a temporary such as idleMac().runner() lasts through the whole call expression
    // it appears in.
    return [this](const std::string& path, const std::vector<std::string>& arguments) -> Result<ToolOutput> {
      std::string line = path;
      for (const auto& argument : arguments) line += " " + argument;
      auto it = outputs.find(line);
      // An unanswered line is reported as a tool that ran and exited with status 1, not as an
      // Error, which is why the broken-table test looks for "exited with status 1".
      if (it == outputs.end()) return ToolOutput{1, line + ": not answered by the fake\n"};
      return ToolOutput{0, it->second};
    };
  }
};

// A Mac on Wi-Fi (en0) with two enabled services, as the fixtures show it.
FakeTools idleMac() {
  FakeTools tools;
  tools.outputs["/usr/sbin/netstat -rn -f inet"] = fixture("netstat-inet.txt");
  tools.outputs["/usr/sbin/netstat -rn -f inet6"] = fixture("netstat-inet6.txt");
  tools.outputs["/usr/sbin/networksetup -listallnetworkservices"] = fixture("networksetup-services.txt");
  tools.outputs["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = fixture("networksetup-dns.txt");
  tools.outputs["/usr/sbin/networksetup -getdnsservers USB 10/100/1000 LAN"] =
      "There aren't any DNS Servers set on USB 10/100/1000 LAN.\n";
  tools.outputs["/usr/sbin/networksetup -getdnsservers Thunderbolt Bridge"] =
      "There aren't any DNS Servers set on Thunderbolt Bridge.\n";
  return tools;
}

// The same Mac while utun4 is active.
FakeTools activeMac() {
  FakeTools tools = idleMac();
  // The IPv4 table gains the tunnel routes; the IPv6 table gets both half-space routes, ::/1 and
  // 8000::/1, on utun4 appended to the idle table.
  tools.outputs["/usr/sbin/netstat -rn -f inet"] = fixture("netstat-inet-tunnel.txt");
  tools.outputs["/usr/sbin/netstat -rn -f inet6"] =
      fixture("netstat-inet6.txt") +
      "::/1                                    utun4                                   USc                 utun4       \n"
      "8000::/1                                utun4                                   USc                 utun4       \n";
  std::string viaTunnel = fixture("route-get-inet.txt");
  // 14 is the length of "interface: en0", so only the interface name changes: the unscoped lookup
  // now leaves through utun4 while the en0-scoped lookup still answers en0.
  viaTunnel.replace(viaTunnel.find("interface: en0"), 14, "interface: utun4");
  tools.outputs["/sbin/route -n get -inet 1.1.1.1"] = viaTunnel;
  tools.outputs["/sbin/route -n get -inet -ifscope en0 1.1.1.1"] = fixture("route-get-inet-ifscope.txt");
  // Wi-Fi and the USB service point at the tunnel's DNS; the Thunderbolt Bridge entry is left as
  // in idleMac.
  tools.outputs["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = "198.18.0.1\n";
  tools.outputs["/usr/sbin/networksetup -getdnsservers USB 10/100/1000 LAN"] = "198.18.0.1\n";
  return tools;
}

// Collects the text of each report line that starts with "  FAIL  "; rfind at position 0 is a
// starts-with test, and substr(8) drops those 8 characters.
std::vector<std::string> failedChecks(const std::string& report) {
  std::vector<std::string> failed;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  FAIL  ", 0) == 0) failed.push_back(line.substr(8));
  }
  return failed;
}

TEST(ToolOutput, ReadsRoutesServicesAndLookups) {
  std::string tunnel = fixture("netstat-inet-tunnel.txt");
  EXPECT_EQ(routeInterface(tunnel, "0/1"), "utun4");
  EXPECT_EQ(routeInterface(tunnel, "128.0/1"), "utun4");
  EXPECT_EQ(routeInterface(tunnel, "198.18.0.1"), "utun4");
  // The idle table has no 0/1 route, so the lookup answers an empty interface name.
  EXPECT_EQ(routeInterface(fixture("netstat-inet.txt"), "0/1"), "");
  EXPECT_EQ(lookupInterface(fixture("route-get-inet-ifscope.txt")), "en0");
  EXPECT_EQ(lookupInterface(fixture("route-get-missing.txt")), "");

  auto services = listServices(fixture("networksetup-services.txt"));
  // Services come back in the tool's order: the first is the USB one and enabled, the third is
  // Thunderbolt Bridge and disabled.
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0].name, "USB 10/100/1000 LAN");
  EXPECT_TRUE(services[0].enabled);
  EXPECT_EQ(services[2].name, "Thunderbolt Bridge");
  EXPECT_FALSE(services[2].enabled);
}

TEST(Snapshot, IgnoresTheExpireCountdownButNothingElse) {
  std::string table = fixture("netstat-inet.txt");
  std::string later = table;
  // Six characters are swapped for six, so the columns stay aligned; equal route lines prove the
  // expire countdown is dropped.
  later.replace(later.find("  1173"), 6, "   842");
  EXPECT_EQ(routeLines(table), routeLines(later));

  std::string regatewayed = table;
  regatewayed.replace(regatewayed.find("192.168.1.1        UGScg"), 11, "192.168.1.254");
  EXPECT_NE(routeLines(table), routeLines(regatewayed));
}

TEST(Snapshot, NamesEveryRouteAndDNSThatDiffers) {
  auto before = takeSnapshot(idleMac().runner());
  ASSERT_TRUE(before.ok()) << before.error().text;
  // DNS text is stored per service name without its trailing line feed.
  EXPECT_EQ(before->dns.at("Thunderbolt Bridge"), "There aren't any DNS Servers set on Thunderbolt Bridge.");

  auto same = takeSnapshot(idleMac().runner());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(snapshotDifferences(before.value(), same.value()).empty());

  // A rollback that left a tunnel route, lost the multicast host route and kept one service's DNS.
  FakeTools leftovers = idleMac();
  std::string inet = fixture("netstat-inet.txt");
  // Erases from the match through the newline that ends its line, the +1 taking the '\n' too, so
  // the multicast route vanishes from the table.
  inet.erase(inet.find("224.0.0.251"), inet.find('\n', inet.find("224.0.0.251")) - inet.find("224.0.0.251") + 1);
  leftovers.outputs["/usr/sbin/netstat -rn -f inet"] =
      inet + "0/1                utun4              USc                 utun4       \n";
  leftovers.outputs["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = "198.18.0.1\n";
  auto after = takeSnapshot(leftovers.runner());
  ASSERT_TRUE(after.ok());

  // Route lines are compared with their columns collapsed to single spaces; IPv4 missing routes
  // come before added ones, and DNS changes come last.
  std::vector<std::string> expected = {
      "IPv4 route missing: 224.0.0.251 1:0:5e:0:0:fb UHmLWI en0",
      "IPv4 route added: 0/1 utun4 USc utun4",
      "DNS of \"Wi-Fi\" was \"192.168.1.1 2001:db8:1234::1\", now \"198.18.0.1\"",
  };
  EXPECT_EQ(snapshotDifferences(before.value(), after.value()), expected);
}

TEST(Snapshot, FailsWhenARoutingTableCannotBeRead) {
  FakeTools broken = idleMac();
  broken.outputs.erase("/usr/sbin/netstat -rn -f inet6");
  auto snapshot = takeSnapshot(broken.runner());
  ASSERT_FALSE(snapshot.ok());
  // One unreadable table fails the whole snapshot, and the error names the command and its exit
  // status.
  EXPECT_NE(snapshot.error().text.find("netstat -rn -f inet6 exited with status 1"), std::string::npos);
}

TEST(Steering, PassesOnlyWhenTrafficAndDNSGoIntoTheTunnel) {
  {
    std::ostringstream out;
    CheckReport report(out);
    checkSteering(activeMac().runner(), "utun4", "en0", report);
    // The active Mac, with tunnel utun4 and egress en0, passes every check.
    EXPECT_TRUE(report.passed()) << out.str();
  }

  // The IPv6 half-space is missing, the scoped egress was captured, and one service kept its DNS.
  FakeTools leaky = activeMac();
  // Only ::/1 is appended, so 8000::/1 is missing from the IPv6 table.
  leaky.outputs["/usr/sbin/netstat -rn -f inet6"] =
      fixture("netstat-inet6.txt") +
      "::/1                                    utun4                                   USc                 utun4       \n";
  std::string captured = fixture("route-get-inet-ifscope.txt");
  captured.replace(captured.find("interface: en0"), 14, "interface: utun4");
  leaky.outputs["/sbin/route -n get -inet -ifscope en0 1.1.1.1"] = captured;
  leaky.outputs["/usr/sbin/networksetup -getdnsservers Wi-Fi"] = fixture("networksetup-dns.txt");

  std::ostringstream out;
  CheckReport report(out);
  checkSteering(leaky.runner(), "utun4", "en0", report);
  EXPECT_FALSE(report.passed());
  // Each failure reads as the check, a colon, and what was found instead, in the order routes,
  // scoped egress, DNS.
  std::vector<std::string> expected = {
      "IPv6 route 8000::/1 is on utun4: no such route",
      "1.1.1.1 scoped to en0 still leaves through en0: leaves through utun4",
      "DNS of \"Wi-Fi\" is 198.18.0.1: found \"192.168.1.1 2001:db8:1234::1\"",
  };
  EXPECT_EQ(failedChecks(out.str()), expected);
}

TEST(TunnelDescriptor, RefusesAnythingButATunnel) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // OwnedFD closes both pipe ends when the test ends.
  OwnedFD readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_FALSE(tunnelInterfaceName(readEnd.get()).ok());
  EXPECT_FALSE(isNonBlocking(readEnd.get()));
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(isNonBlocking(readEnd.get()));
}

}  // namespace
}  // namespace quorvel::client
