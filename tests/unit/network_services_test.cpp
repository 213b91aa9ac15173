/*
 * Drives enabledServices and readDNS through FakeTools scripted with networksetup output. Every
 * case checks that exactly one networksetup command ran and what list or error came back. The
 * service cases fix the parsing rules: outer blank space is trimmed, a legend on the first line is
 * dropped, lines starting with an asterisk are disabled, and other lines are kept as printed. At
 * most 64 enabled services of at most 256 bytes each are accepted. DNS output has to be addresses
 * only, or a recognized no-servers sentence giving an empty list, and tool failures come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include "mactun/network_services.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using probefakes::Argv;
using probefakes::FakeTools;
using probefakes::fixture;
using Names = std::vector<std::string>;

// FakeTools matches the path and the arguments exactly, so this is the only command
// enabledServices may run.
const Argv ListServices{"/usr/sbin/networksetup", "-listallnetworkservices"};
const std::string Legend = "An asterisk (*) denotes that a network service is disabled.\n";

// Builds count lines named prefix0, prefix1 and so on, each ending in a newline, to make long
// lists.
std::string serviceLines(int count, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// The names that serviceLines produces for the same count and prefix, in the same order.
Names numbered(int count, const std::string& prefix) {
  Names names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

TEST(EnabledServices, ListsEnabledServicesInOrder) {
  struct Case { std::string name, output; Names want; std::string error; };
  // The limits count only enabled services: 100 disabled 300-byte names pass, while a 65th enabled
  // line, or one of 257 bytes, fails the whole list. Only the final trailing blank space is
  // trimmed; the middle line "   " stays a name.
  const Case cases[] = {
      {"captured list", fixture("networksetup-services.txt"), {"USB 10/100/1000 LAN", "Wi-Fi"}, ""},
      {"disabled one skipped", Legend + "Wi-Fi\n*Thunderbolt Bridge\nUSB LAN\n", {"Wi-Fi", "USB LAN"}, ""},
      {"first line without the word is a name", "Wi-Fi\nEthernet\n", {"Wi-Fi", "Ethernet"}, ""},
      {"legend found after outer trimming", "\n \n" + Legend + "Wi-Fi", {"Wi-Fi"}, ""},
      {"only line 0 is a legend", Legend + "an asterisk again\n", {"an asterisk again"}, ""},
      {"inner spaces, trailing spaces and blank lines",
       Legend + "Wi-Fi  \n\n   \nMy  LAN\nLast\n  ", {"Wi-Fi  ", "   ", "My  LAN", "Last"}, ""},
      {"legend and disabled only", Legend + "*Wi-Fi\n*Ethernet\n", {}, "no enabled network services"},
      {"empty output", "", {}, "no enabled network services"},
      {"white space only", " \n\t\n", {}, "no enabled network services"},
      {"64 enabled among many disabled",
       Legend + serviceLines(100, "*Off " + std::string(300, 'x')) + serviceLines(64, "On "), numbered(64, "On "),
       ""},
      {"65 enabled", Legend + serviceLines(65, "On "), {}, "unsupported network service list"},
      {"65 enabled, the last one over-long", Legend + serviceLines(64, "On ") + std::string(300, 'y'), {},
       "unsupported network service list"},
      {"256-byte name", Legend + std::string(256, 'n'), {std::string(256, 'n')}, ""},
      {"257-byte name", Legend + "Wi-Fi\n" + std::string(257, 'n'), {}, "unsupported network service list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(ListServices, c.output);
    const Result<Names> got = enabledServices(tools.asRunner());
    // Each read runs the tool once, whether it succeeds or not.
    EXPECT_EQ(tools.calls(), std::vector<Argv>{ListServices});
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadDNS, ListsServersAsPrinted) {
  struct Case { std::string name, output; Names want; bool unrecognized; };
  // A single unrecognized line rejects the whole output, as in "good then bad". The no-servers
  // sentence must still end with a service name after trimming, and zoned or uppercase addresses
  // are returned without being rewritten.
  const Case cases[] = {
      {"captured servers", fixture("networksetup-dns.txt"), {"192.168.1.1", "2001:db8:1234::1"}, false},
      {"captured none", fixture("networksetup-dns-none.txt"), {}, false},
      {"two lines", "192.0.2.53\n2001:db8::53\n", {"192.0.2.53", "2001:db8::53"}, false},
      {"two on one line", "192.0.2.53 192.0.2.54\n", {"192.0.2.53", "192.0.2.54"}, false},
      {"zone kept", "fe80::1%en0\n", {"fe80::1%en0"}, false},
      {"text kept as printed", "2001:DB8:0::53\n", {"2001:DB8:0::53"}, false},
      {"sentence about another service", "\n  There aren't any DNS Servers set on Other.\n", {}, false},
      {"empty output", "\n", {}, false},
      {"sentence without a name: its final space is trimmed away", "There aren't any DNS Servers set on \n", {}, true},
      {"error sentence", fixture("networksetup-unknown-service.txt"), {}, true},
      {"leading zero", "192.0.2.053\n", {}, true},
      {"prefix instead of address", "192.0.2.53/24\n", {}, true},
      {"good then bad", "192.0.2.53\nnameserver\n", {}, true},
  };
  const Argv argv{"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.answer(argv, c.output);
    // readDNS passes the service name as the last argument of -getdnsservers.
    const Result<Names> got = readDNS(tools.asRunner(), "Wi-Fi");
    EXPECT_EQ(tools.calls(), std::vector<Argv>{argv});
    if (c.unrecognized) {
      EXPECT_EQ(got.error().text(), "unrecognized DNS configuration");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Both commands get the same failure, and each function must hand back its text unchanged, without
// wrapping it.
TEST(NetworkServices, ToolFailureIsReturnedUnchanged) {
  FakeTools tools;
  const Error failure = probefakes::toolFailure("/usr/sbin/networksetup");
  tools.answer(ListServices, failure);
  tools.answer({"/usr/sbin/networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, failure);
  EXPECT_EQ(enabledServices(tools.asRunner()).error().text(), failure.text());
  EXPECT_EQ(readDNS(tools.asRunner(), "USB 10/100/1000 LAN").error().text(), failure.text());
}

}  // namespace
}  // namespace mactun
