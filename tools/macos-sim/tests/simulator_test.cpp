// The simulated tools against the captured macOS output: the helper's parsers are tested on
// those captures, so the simulator must print exactly the same shapes.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "address.hpp"
#include "launchd.hpp"
#include "plist.hpp"
#include "scripted.hpp"
#include "tool.hpp"

namespace macossim {
namespace {

// Tests check that the simulated route, netstat, networksetup and ifconfig tools return the same
// exit status and output as text captured on macOS, read from files under MACOS_SIM_TESTDATA. A
// Sim bundles a State, a Context with a fixed interface-index table, and a dispatcher, so each
// test starts from the default network and builds on it call by call. Helper functions strip "# "
// headers from captures, split route's captured runs into argument, status and output, and pick
// single lines out of a tool's output for comparison. Other tests cover prefix notation, scripted
// faults and network changes, the JSON round trip of the state, and the plist reader.
std::string fixture(const std::string& name) {
  // Binary mode keeps every byte of the capture, line endings included, because outputs are
  // compared whole with EXPECT_EQ.
  std::ifstream in(std::string(MACOS_SIM_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixture's output without its "# command" header lines.
std::string capturedOutput(const std::string& name) {
  // Only lines beginning with "# " are dropped. Every kept line gets "\n" back, so a final line
  // without a newline gains one.
  std::istringstream in(fixture(name));
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# ", 0) != 0) out += line + "\n";
  return out;
}

// Splitting is on any run of whitespace, so an argument that contains blanks cannot pass through
// here. The networksetup test builds that argument list by hand for this reason.
Args split(const std::string& text) {
  Args out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A Mac whose kernel knows lo0, en0 and utun0-utun4.
Context kernel() {
  Context ctx;
  // A return of 0 marks a name the kernel does not know. For example, "utun3" maps to 20 + 3 = 23,
  // while "utun9" and "utun10" map to 0 because of the digit range and the length check.
  ctx.interfaceIndex = [](const std::string& name) -> unsigned {
    if (name == "lo0") return 1;
    if (name == "en0") return 6;
    if (name.rfind("utun", 0) == 0 && name.size() == 5 && name[4] >= '0' && name[4] <= '4') return 20 + (name[4] - '0');
    return 0;
  };
  return ctx;
}

// Tests may replace state or ctx before the first run. Each Sim is independent, so changes never
// leak between test cases.
struct Sim {
  State state = defaultState();
  Context ctx = kernel();

  // Any tool name other than the first three falls through to ifconfig. netstat is the only tool
  // run without the Context.
  ToolResult run(const std::string& tool, const std::string& args) {
    const Args a = split(args);
    if (tool == "route") return runRoute(state, ctx, a);
    if (tool == "netstat") return runNetstat(state, a);
    if (tool == "networksetup") return runNetworksetup(state, ctx, a);
    return runIfconfig(state, ctx, a);
  }
  // A failing ASSERT_EQ inside this helper returns only from the helper, not from the calling
  // test. The test then goes on and usually fails on a later comparison.
  void ok(const std::string& tool, const std::string& args) {
    const ToolResult r = run(tool, args);
    ASSERT_EQ(r.status, 0) << tool << " " << args << ": " << r.output;
  }
  // The commands the helper runs to prepare and activate a tunnel on utun4.
  void activateTunnel() {
    // The address and mtu go on utun4 first. Both address families get a scoped default on en0
    // before the split routes are added.
    ok("ifconfig", "utun4 inet 198.18.0.2 198.18.0.2 netmask 255.255.255.255 mtu 1280 up");
    ok("ifconfig", "utun4 inet6 fd00:198:18::2 prefixlen 128 up");
    ok("route", "-n add -inet -ifscope en0 default 192.168.1.1");
    ok("route", "-n add -inet6 -ifscope en0 default fe80::1%en0");
    ok("route", "-n add -inet -net 198.18.0.1/32 -interface utun4");
    // The two /1 halves together cover all of IPv4 and are longer than the /0 default, so lookups
    // prefer them. The lookup test below shows this with a mask of 128.0.0.0.
    ok("route", "-n add -inet -net 0.0.0.0/1 -interface utun4");
    ok("route", "-n add -inet -net 128.0.0.0/1 -interface utun4");
    ok("route", "-n add -inet6 -net ::/1 -interface utun4");
    ok("route", "-n add -inet6 -net 8000::/1 -interface utun4");
  }
};

// The search is for "\n" + start, so the first line of text is never matched. For example, with
// "a\nb c\nd\n" and start "b ", pos is 1 and erase(2, 5 - 1) removes "b c\n", leaving "a\nd\n".
std::string withoutLine(std::string text, const std::string& start) {
  auto pos = text.find("\n" + start);
  if (pos != std::string::npos) text.erase(pos + 1, text.find('\n', pos + 1) - pos);
  return text;
}

// Without an IPv6 network the inet table still matches the same capture. Only the inet6 table
// switches to the "none" capture.
TEST(Netstat, DefaultNetworkPrintsTheCapturedTables) {
  struct Case {
    bool ipv6Network;
    const char* args;
    const char* file;
  } cases[] = {
      {true, "-rn -f inet", "netstat-inet.txt"},
      {true, "-rn -f inet6", "netstat-inet6.txt"},
      {false, "-rn -f inet6", "netstat-inet6-none.txt"},
      {false, "-rn -f inet", "netstat-inet.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Sim sim;
    // defaultState(bool) replaces the whole state before any tool runs, so the flag decides which
    // default routes exist.
    sim.state = defaultState(c.ipv6Network);
    const ToolResult r = sim.run("netstat", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, fixture(c.file));
  }
}

TEST(Netstat, ActiveTunnelPrintsTheCapturedTable) {
  Sim sim;
  sim.activateTunnel();
  // The capture was taken at a moment without the mDNS group's neighbour entry.
  EXPECT_EQ(withoutLine(sim.run("netstat", "-rn -f inet").output, "224.0.0.251 "), fixture("netstat-inet-tunnel.txt"));
  // Each expected inet6 row is searched with its column padding and surrounding newlines, so a
  // longer destination cannot match by accident.
  const std::string inet6 = sim.run("netstat", "-rn -f inet6").output;
  EXPECT_NE(inet6.find("\n::/1                                    utun4                                   USc                 utun4       \n"), std::string::npos) << inet6;
  EXPECT_NE(inet6.find("\n8000::/1 "), std::string::npos);
  EXPECT_NE(inet6.find("\ndefault                                 fe80::1%en0                             UGScIg                en0       \n"), std::string::npos) << inet6;
}

TEST(Netstat, ShortNotation) {
  struct Case {
    Family family;
    const char* prefix;
    bool host;
    const char* want;
  } cases[] = {
      {Family::Inet, "0.0.0.0/0", false, "default"},
      {Family::Inet, "0.0.0.0/1", false, "0/1"},
      {Family::Inet, "128.0.0.0/1", false, "128.0/1"},
      {Family::Inet, "198.18.0.1/32", true, "198.18.0.1"},
      {Family::Inet, "10.0.0.0/8", false, "10"},
      {Family::Inet, "10.1.0.0/16", false, "10.1/16"},
      {Family::Inet, "172.16.0.0/12", false, "172.16/12"},
      {Family::Inet, "192.168.1.0/25", false, "192.168.1/25"},
      {Family::Inet6, "::/1", false, "::/1"},
      {Family::Inet6, "8000::/1", false, "8000::/1"},
      {Family::Inet6, "::/0", false, "default"},
      {Family::Inet6, "fe80::%utun3/64", false, "fe80::%utun3/64"},
      {Family::Inet6, "fd00:198:18::2/128", false, "fd00:198:18::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto p = parsePrefix(c.family, c.prefix);
    // ASSERT_TRUE inside the loop ends the whole test on the first prefix that fails to parse.
    ASSERT_TRUE(p);
    EXPECT_EQ(netstatDestination(*p, c.host), c.want);
  }
}

// Only the exact argument forms are accepted: "-r" without -n, a missing family and an unknown
// family all fail. "-nr" passes, so flag order within the cluster does not matter.
TEST(Netstat, RejectsOtherArgumentLists) {
  Sim sim;
  for (const char* args : {"", "-r", "-rn -f", "-rn -f inet7", "-an"}) {
    SCOPED_TRACE(args);
    EXPECT_NE(sim.run("netstat", args).status, 0);
  }
  EXPECT_EQ(sim.run("netstat", "-nr").status, 0);
}

// The fixture files of route add and delete: "# /sbin/route ARGS (exit N)" then the output.
struct CapturedRun {
  std::string args;
  int status;
  std::string output;
};

// Each header line begins with "# /sbin/route ", which is 14 characters, followed by the
// arguments. The arguments end at the first double blank or " when ". For example, "# /sbin/route
// -n add X  (exit 0)" gives args "-n add X" and status 0, because stoi stops at ")". Lines before
// the first header are ignored.
std::vector<CapturedRun> capturedRuns(const std::string& file) {
  std::vector<CapturedRun> runs;
  std::istringstream in(fixture(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# /sbin/route ", 0) == 0) {
      const auto exitPos = line.find("(exit ");
      // Both searches start at 14, the end of the header prefix, so blanks in the prefix itself
      // are never taken as the end of the arguments.
      const auto end = std::min(line.find("  ", 14), line.find(" when ", 14));
      runs.push_back({line.substr(14, end - 14), std::stoi(line.substr(exitPos + 6)), ""});
    } else if (!runs.empty()) {
      runs.back().output += line + "\n";
    }
  }
  return runs;
}

// Cases marked afterAdds replay every run of route-add.txt through ok first. Those runs must
// therefore all exit 0 in the simulator.
TEST(Route, AddAndDeletePrintTheCapturedResults) {
  struct Case {
    const char* file;
    bool afterAdds;  // the routes of route-add.txt are in place first
  } cases[] = {
      {"route-add.txt", false},
      {"route-add-exists.txt", true},
      {"route-delete.txt", true},
      {"route-delete-missing.txt", false},
  };
  for (const auto& c : cases) {
    Sim sim;
    if (c.afterAdds) {
      for (const auto& run : capturedRuns("route-add.txt")) sim.ok("route", run.args);
    }
    const auto runs = capturedRuns(c.file);
    ASSERT_FALSE(runs.empty());
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(c.file) + ": " + run.args);
      const ToolResult r = sim.run("route", run.args);
      EXPECT_EQ(r.status, run.status);
      EXPECT_EQ(r.output, run.output);
    }
  }
}

// The ifscope case needs activateTunnel for the scoped default on en0. The IPv6 lookup with no
// IPv6 network gives the "not in table" capture, and its exit status is still 0.
TEST(Route, GetPrintsTheCapturedLookups) {
  struct Case {
    bool tunnel;
    bool ipv6Network;
    const char* args;
    const char* file;
    int status;
  } cases[] = {
      {false, true, "-n get -inet 1.1.1.1", "route-get-inet.txt", 0},
      {false, true, "-n get -inet6 2606:4700:4700::1111", "route-get-inet6.txt", 0},
      {true, true, "-n get -inet -ifscope en0 1.1.1.1", "route-get-inet-ifscope.txt", 0},
      {false, false, "-n get -inet6 2606:4700:4700::1111", "route-get-missing.txt", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Sim sim;
    sim.state = defaultState(c.ipv6Network);
    if (c.tunnel) sim.activateTunnel();
    const ToolResult r = sim.run("route", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, capturedOutput(c.file));
  }
}

// Returns the first line that starts with start, without its newline. An empty result means no
// such line, which is how tests assert absence.
std::string lineStarting(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

TEST(Route, LookupTakesTheLongestPrefixAmongTheRightScope) {
  Sim sim;
  sim.activateTunnel();
  struct Case {
    const char* args;
    const char* interface;  // empty: not in table
    const char* gatewayLine;
  } cases[] = {
      {"-n get -inet 1.1.1.1", "utun4", ""},
      {"-n get -inet 200.1.1.1", "utun4", ""},
      {"-n get -inet 198.18.0.1", "utun4", ""},
      {"-n get -inet 127.0.0.1", "lo0", "    gateway: 127.0.0.1"},
      {"-n get -inet6 2606:4700:4700::1111", "utun4", ""},
      {"-n get -inet6 -ifscope en0 2606:4700:4700::1111", "en0", "    gateway: fe80::1%en0"},
      {"-n get -inet6 -ifscope utun0 2606:4700:4700::1111", "utun0", "    gateway: fe80::%utun0"},
      {"-n get -inet -ifscope utun4 1.1.1.1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolResult r = sim.run("route", c.args);
    // An empty interface string marks a lookup expected to find no route. Its output must equal
    // the "not in table" capture.
    if (!*c.interface) {
      EXPECT_EQ(r.status, 0) << "route exits 0 when it finds no route";
      EXPECT_EQ(r.output, capturedOutput("route-get-missing.txt"));
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lineStarting(r.output, "  interface:"), std::string("  interface: ") + c.interface);
    EXPECT_EQ(lineStarting(r.output, "    gateway:"), c.gatewayLine);
  }
  EXPECT_NE(sim.run("route", "-n get -inet 1.1.1.1").output.find("       mask: 128.0.0.0\n"), std::string::npos);
  EXPECT_EQ(sim.run("route", "-n get -inet -ifscope utun4 198.18.0.1").output, capturedOutput("route-get-missing.txt"));
}

// route exits 0 when the routing socket refuses: the refusal is only in the output.
std::string refusalOf(const ToolResult& r) {
  const std::string warning = "route: writing to routing socket: ";
  if (r.status != 0 || r.output.rfind(warning, 0) != 0) return "";
  return r.output.substr(warning.size(), r.output.find('\n') - warning.size());
}

TEST(Route, ScopedDefaultsAreSeparateFromUnscopedOnes) {
  Sim sim;
  sim.ok("route", "-n add -inet -ifscope en0 default 192.168.1.1");
  EXPECT_EQ(refusalOf(sim.run("route", "-n add -inet -ifscope en0 default 192.168.1.1")), "File exists");
  // The unscoped default is still there, and is still the only one an unscoped delete can see.
  EXPECT_EQ(refusalOf(sim.run("route", "-n add -inet default 192.168.1.1")), "File exists");
  sim.ok("route", "-n delete -inet default 192.168.1.1");
  EXPECT_EQ(refusalOf(sim.run("route", "-n get -inet 1.1.1.1")), "not in table");
  EXPECT_EQ(refusalOf(sim.run("route", "-n get -inet -ifscope en0 1.1.1.1")), "");
  sim.ok("route", "-n delete -inet -ifscope en0 default 192.168.1.1");
  const ToolResult gone = sim.run("route", "-n delete -inet -ifscope en0 default 192.168.1.1");
  EXPECT_EQ(refusalOf(gone), "not in table");
  EXPECT_EQ(gone.output, "route: writing to routing socket: not in table\n"
                         "delete net default: gateway 192.168.1.1: not in table\n");
  EXPECT_EQ(lineStarting(sim.run("netstat", "-rn -f inet").output, "default"), "");
}

TEST(Route, NeedsAnExistingInterfaceAndRoot) {
  Sim sim;
  // As on macOS: "-interface NAME" for a name no interface has never reaches the routing socket;
  // route looks the name up as a host and fails, whatever the command.
  const struct {
    const char* args;
    int status;
    const char* output;
  } missing[] = {
      {"-n add -inet -net 0.0.0.0/1 -interface utun9", 68, "route: bad address: utun9\n"},
      {"-n delete -inet -net 0.0.0.0/1 -interface utun9", 68, "route: bad address: utun9\n"},
      {"-n add -inet6 -net ::/1 -interface utun9", 1, "utun9: nodename nor servname provided, or not known\n"},
      {"-n delete -inet6 -net 8000::/1 -interface utun9", 1, "utun9: nodename nor servname provided, or not known\n"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.args);
    const ToolResult r = sim.run("route", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
  }
  // With uid 501 the add now exits 1, while the read-only get and netstat calls still exit 0.
  sim.ctx.uid = 501;
  EXPECT_EQ(sim.run("route", "-n add -inet -net 0.0.0.0/1 -interface utun4").status, 1);
  EXPECT_EQ(sim.run("route", "-n get -inet 1.1.1.1").status, 0);
  EXPECT_EQ(sim.run("netstat", "-rn -f inet").status, 0);
}

// refuseRoute builds the refusal from the arguments alone, without any State. An empty reason
// gives "File exists" for add and "not in table" for delete and get. A get prints only the warning
// line, with no second line naming the gateway.
TEST(Route, ARefusalPrintsWhatRoutePrints) {
  struct Case {
    const char* args;
    const char* reason;  // empty: route's usual one
    const char* output;
  } const cases[] = {
      {"-n add -inet -net 0.0.0.0/1 -interface utun4", "",
       "route: writing to routing socket: File exists\nadd net 0.0.0.0: gateway utun4: File exists\n"},
      {"-n delete -inet6 -ifscope en0 default fe80::1%en0", "",
       "route: writing to routing socket: not in table\ndelete net default: gateway fe80::1%en0: not in table\n"},
      {"-n add -inet -ifscope en0 default 192.168.1.1", "Network is unreachable",
       "route: writing to routing socket: Network is unreachable\n"
       "add net default: gateway 192.168.1.1: Network is unreachable\n"},
      {"-n get -inet -ifscope en0 1.1.1.1", "", "route: writing to routing socket: not in table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolResult r = refuseRoute(split(c.args), c.reason);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(Route, RoutesOfAVanishedInterfaceDisappear) {
  Sim sim;
  sim.activateTunnel();
  bool utun4 = false;  // the helper's descriptor closed: the kernel destroyed the interface
  const auto real = sim.ctx.interfaceIndex;
  // While the flag is false, utun4 reports index 0, and pruneVanishedInterfaces drops the
  // interface along with its routes. The lambda reads the flag by reference, so flipping it later
  // changes what this lambda reports.
  sim.ctx.interfaceIndex = [&](const std::string& n) { return n == "utun4" && !utun4 ? 0u : real(n); };
  pruneVanishedInterfaces(sim.state, sim.ctx);
  const std::string inet = sim.run("netstat", "-rn -f inet").output;
  EXPECT_EQ(inet.find("utun4"), std::string::npos) << inet;
  // The scoped default via en0 (flags UGScIg) names en0, not utun4, so pruning keeps it.
  EXPECT_NE(inet.find("UGScIg"), std::string::npos) << "the scoped egress route on en0 stays";
  EXPECT_EQ(sim.state.interfaces.count("utun4"), 0u);
  // A new utun4 (another index) does not bring them back.
  utun4 = true;
  // utun4 now exists again with index 99, but pruning does not recreate the interface or its
  // routes.
  sim.ctx.interfaceIndex = [&](const std::string& n) { return n == "utun4" ? 99u : real(n); };
  pruneVanishedInterfaces(sim.state, sim.ctx);
  EXPECT_EQ(sim.run("netstat", "-rn -f inet").output.find("utun4"), std::string::npos);
}

TEST(Networksetup, ServicesAndDNSPrintTheCapturedShapes) {
  Sim sim;
  EXPECT_EQ(sim.run("networksetup", "-listallnetworkservices").output, fixture("networksetup-services.txt"));
  EXPECT_EQ(sim.run("networksetup", "-getdnsservers Wi-Fi").output, fixture("networksetup-dns.txt"));
  const ToolResult unknown = sim.run("networksetup", "-getdnsservers Wi-Fo");
  EXPECT_NE(unknown.status, 0);
  EXPECT_EQ(unknown.output, fixture("networksetup-unknown-service.txt"));
  EXPECT_NE(sim.run("networksetup", "-setdnsservers Wi-Fo 198.18.0.1").status, 0);

  sim.ok("networksetup", "-setdnsservers Wi-Fi Empty");
  EXPECT_EQ(sim.run("networksetup", "-getdnsservers Wi-Fi").output, fixture("networksetup-dns-none.txt"));
  sim.ok("networksetup", "-setdnsservers Wi-Fi 198.18.0.1");
  EXPECT_EQ(sim.run("networksetup", "-getdnsservers Wi-Fi").output, "198.18.0.1\n");
  sim.ok("networksetup", "-setdnsservers Wi-Fi 192.168.1.1 2001:db8:1234::1");
  EXPECT_EQ(sim.run("networksetup", "-getdnsservers Wi-Fi").output, fixture("networksetup-dns.txt"));
  EXPECT_NE(sim.run("networksetup", "-setdnsservers Wi-Fi 192.168.1.01").status, 0);
  // A name with blanks is one argument to the tool.
  EXPECT_EQ(runNetworksetup(sim.state, sim.ctx, {"-getdnsservers", "USB 10/100/1000 LAN"}).output,
            "There aren't any DNS Servers set on USB 10/100/1000 LAN.\n");
}

TEST(Ifconfig, RecordsTheTunnelConfiguration) {
  Sim sim;
  sim.activateTunnel();
  const InterfaceConfig& cfg = sim.state.interfaces.at("utun4");
  EXPECT_EQ(cfg.mtu, 1280);
  EXPECT_TRUE(cfg.up);
  ASSERT_EQ(cfg.inet.size(), 1u);
  EXPECT_EQ(cfg.inet[0].address, "198.18.0.2");
  EXPECT_EQ(cfg.inet[0].destination, "198.18.0.2");
  EXPECT_EQ(cfg.inet[0].netmask, "255.255.255.255");
  ASSERT_EQ(cfg.inet6.size(), 1u);
  EXPECT_EQ(cfg.inet6[0].address, "fd00:198:18::2");
  EXPECT_EQ(cfg.inet6[0].prefixlen, 128);
  // The route get output ends with a metrics row that carries the interface MTU, here 1280, taken
  // from the ifconfig call.
  EXPECT_NE(sim.run("route", "-n get -inet 1.1.1.1").output.find("      1280         0 \n"), std::string::npos);

  struct Case {
    const char* args;
    const char* output;
  } failures[] = {
      {"utun9 inet 198.18.0.2 198.18.0.2 netmask 255.255.255.255 mtu 1280 up", "ifconfig: interface utun9 does not exist\n"},
      {"utun4 inet 198.18.0.300 198.18.0.2 up", "ifconfig: 198.18.0.300: bad value\n"},
      {"utun4 inet 198.18.0.2 mtu", "ifconfig: mtu: missing argument\n"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.args);
    const ToolResult r = sim.run("ifconfig", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(State, SurvivesItsJSONForm) {
  Sim sim;
  sim.activateTunnel();
  // A Fault is pushed so that the JSON form also carries the fault list, not just interfaces and
  // routes.
  sim.state.faults.push_back(Fault{Match{"route", "add", 2, 1, 1, 0}, "hang", "x", 1, 9});
  const State back = stateFromJson(Json::parse(toJson(sim.state).dump()));
  // The round trip is checked both as equal JSON and as an identical netstat table rendered from
  // each state.
  EXPECT_EQ(toJson(back), toJson(sim.state));
  EXPECT_EQ(runNetstat(back, {"-rn"}).output, runNetstat(sim.state, {"-rn"}).output);
}

TEST(Faults, FireOnTheNthMatchingInvocation) {
  State s;
  // With this Match, the first v6 add is counted but does not fire. The v4 add and the netstat
  // call do not match the tool or the "-inet6 -net" text. The second and third v6 adds fire, and
  // the fourth does not.
  s.faults.push_back(Fault{Match{"route", "-inet6 -net", 2, 2, 0, 0}, "fail", "boom\\n", 7, 0});
  const Args v6 = split("-n add -inet6 -net ::/1 -interface utun4");
  const Args v4 = split("-n add -inet -net 0.0.0.0/1 -interface utun4");
  EXPECT_FALSE(takeFault(s, "route", v6));
  EXPECT_FALSE(takeFault(s, "route", v4));
  EXPECT_FALSE(takeFault(s, "netstat", v6));
  auto second = takeFault(s, "route", v6);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 7);
  EXPECT_EQ(decodeEscapes(second->output), "boom\n");
  EXPECT_TRUE(takeFault(s, "route", v6));
  EXPECT_FALSE(takeFault(s, "route", v6));  // fired twice: done
  // The length 7 is given explicitly because the expected bytes contain a NUL. The input also
  // covers \x hex escapes, \t and an escaped backslash.
  EXPECT_EQ(decodeEscapes("a\\x00\\xffb\\tc\\\\"), std::string("a\0\xff" "b\tc\\", 7));
}

TEST(Faults, CountOnlyTheThreadThatRanTheNamedToolLast) {
  State s;
  Fault f;
  // Counting follows the thread recorded in callers for "ifconfig". With no entry yet, any thread
  // counts, so thread 5 makes the first run. After ifconfig is recorded for thread 7, thread 8 is
  // ignored and "-rn -f inet6" does not match exactly. Thread 7 then makes the second run, which
  // fires.
  f.match = Match{"netstat", "-rn -f inet", 2, 1, 0, 0, true, "ifconfig"};
  s.faults.push_back(f);
  const Args table = split("-rn -f inet");
  EXPECT_FALSE(takeFault(s, "netstat", table, 5)) << "no ifconfig yet: every thread counts (1st)";
  s.callers["ifconfig"] = 7;
  EXPECT_FALSE(takeFault(s, "netstat", table, 8)) << "another thread: not counted";
  EXPECT_FALSE(takeFault(s, "netstat", split("-rn -f inet6"), 7)) << "not exactly the arguments";
  EXPECT_TRUE(takeFault(s, "netstat", table, 7)) << "2nd counted run";
}

TEST(Changes, MoveTheDefaultNetwork) {
  Sim sim;
  NetworkChange later;
  later.match = Match{"netstat", "-f inet", 2, 1, 0, 0};
  later.gateway = "192.168.1.254";
  later.gateway6 = "none";
  sim.state.changes.push_back(later);
  const Args args = split("-rn -f inet");
  // The first matching call is only counted, so the default gateway stays 192.168.1.1. substr(19,
  // …) reads the gateway column of the default row.
  applyDueChanges(sim.state, "netstat", args, 0);
  EXPECT_EQ(lineStarting(sim.run("netstat", "-rn -f inet").output, "default").substr(19, 12), "192.168.1.1 ");
  applyDueChanges(sim.state, "netstat", args, 0);
  EXPECT_EQ(lineStarting(sim.run("netstat", "-rn -f inet").output, "default").substr(19, 14), "192.168.1.254 ");
  // gateway6 "none" removes the IPv6 default through fe80::1%en0 from the inet6 table.
  EXPECT_EQ(sim.run("netstat", "-rn -f inet6").output.find("default                                 fe80::1%en0"), std::string::npos);

  NetworkChange timed;
  timed.dueMicros = 1000;
  timed.interface = "en7";
  sim.state.changes.push_back(timed);
  // A change with dueMicros applies once the given time reaches it. 999 is too early, while 1000
  // applies it, moving the route lookup to en7.
  applyDueChanges(sim.state, "", {}, 999);
  EXPECT_EQ(sim.run("route", "-n get -inet 1.1.1.1").output.find("en7"), std::string::npos);
  applyDueChanges(sim.state, "", {}, 1000);
  EXPECT_EQ(lineStarting(sim.run("route", "-n get -inet 1.1.1.1").output, "  interface:"), "  interface: en7");
}

TEST(Plist, ReadsTheHelpersJobFile) {
  const std::string job =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>com.quorvel.vpn.tunnel-helper</string>\n"
      "<key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/com.quorvel.vpn.tunnel-helper</string><string>serve</string><string>--uid</string><string>501</string></array>\n"
      "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
      "<key>ThrottleInterval</key><integer>5</integer><key>ExitTimeOut</key><integer>15</integer>\n"
      "<key>Umask</key><integer>63</integer>\n"
      "</dict></plist>\n";
  // The job file exercises strings, an array of strings, integers and booleans. Each value is read
  // with std::get, so a wrongly typed value throws and fails the test.
  auto dict = parsePlist(job);
  ASSERT_TRUE(dict);
  EXPECT_EQ(std::get<std::string>(dict->at("Label")), "com.quorvel.vpn.tunnel-helper");
  EXPECT_EQ(std::get<std::vector<std::string>>(dict->at("ProgramArguments")),
            (std::vector<std::string>{"/Library/PrivilegedHelperTools/com.quorvel.vpn.tunnel-helper", "serve", "--uid", "501"}));
  EXPECT_EQ(std::get<std::int64_t>(dict->at("ExitTimeOut")), 15);
  EXPECT_EQ(std::get<std::int64_t>(dict->at("Umask")), 63);
  EXPECT_TRUE(std::get<bool>(dict->at("KeepAlive")));
  // An empty document, a non-dict root, an unclosed string and a non-numeric integer must each
  // make parsePlist return an empty result.
  for (const char* broken : {"", "<plist><array></array></plist>", "<plist><dict><key>Label</key><string>x</dict></plist>",
                             "<plist><dict><key>ExitTimeOut</key><integer>1x</integer></dict></plist>"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(parsePlist(broken));
  }
}

}  // namespace
}  // namespace macossim
