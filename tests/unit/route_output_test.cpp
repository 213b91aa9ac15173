#include <cerrno>

#include <gtest/gtest.h>

#include "mactun/route_output.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

using probefakes::Argv;
using probefakes::FakeTools;
using probefakes::fixture;
using Args = std::vector<std::string>;

const Args AddHalf{"-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun4"};
const Args DeleteHalf{"-n", "delete", "-inet", "-net", "0.0.0.0/1", "-interface", "utun4"};
const Args AddHalf6{"-n", "add", "-inet6", "-net", "::/1", "-interface", "utun4"};
const Args AddEgress{"-n", "add", "-inet", "-ifscope", "en0", "default", "192.168.1.1"};
const Args AddEgress6{"-n", "add", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"};
const Args GetProbe{"-n", "get", "-inet6", "-ifscope", "en0", "2606:4700:4700::1111"};

// The output of a fixture without its "# command" lines.
std::string output(const std::string& name) {
  std::string text = fixture(name), kept;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    if (text.compare(at, 2, "# ") != 0) kept += text.substr(at, end - at);
    at = end;
  }
  return kept;
}

TEST(RouteRefusal, ReadsOnlyTheShapesRoutePrints) {
  struct Case {
    std::string name;
    Args args;
    std::string output;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"captured refused add", AddHalf, output("route-add-exists.txt"), "File exists"},
      {"captured refused delete", DeleteHalf, output("route-delete-missing.txt"), "not in table"},
      {"captured failed lookup", GetProbe, output("route-get-missing.txt"), "not in table"},
      {"captured successes", AddHalf, "add net 0.0.0.0: gateway utun4\n", std::nullopt},
      {"captured IPv6 success: colons before the gateway", AddHalf6, "add net ::: gateway utun4\n", std::nullopt},
      {"captured scoped default", AddEgress, "add net default: gateway 192.168.1.1\n", std::nullopt},
      {"captured lookup", GetProbe, fixture("route-get-inet6.txt"), std::nullopt},
      {"report line alone", AddEgress6,
       "add net default: gateway fe80::1%en0: Network is unreachable\n", "Network is unreachable"},
      {"warning alone", AddEgress, "route: writing to routing socket: No space left on device\n",
       "No space left on device"},
      // route words ESRCH itself on the report line; the warning has the system's text.
      {"report wording wins", DeleteHalf,
       "route: writing to routing socket: No such process\ndelete net 0.0.0.0: gateway utun4: not in table\n",
       "not in table"},
      {"trailing blanks and CR", DeleteHalf, "delete net 0.0.0.0: gateway utun4: not in table \r\n", "not in table"},
      {"empty output", AddHalf, "", std::nullopt},
      {"the word alone", AddHalf, "add net 0.0.0.0: gateway utun4\nFile exists\nnot in table\n", std::nullopt},
      {"warning not at the start of a line", AddHalf,
       "add net 0.0.0.0: gateway utun4 (route: writing to routing socket: File exists)\n", std::nullopt},
      {"warning without a reason", AddHalf, "route: writing to routing socket: \nadd net 0.0.0.0: gateway utun4\n",
       std::nullopt},
      {"another command's report", AddHalf, "delete net 0.0.0.0: gateway utun4: not in table\n", std::nullopt},
      {"another gateway's report", AddHalf, "add net 0.0.0.0: gateway utun5: File exists\n", std::nullopt},
      {"a lookup has no report line", GetProbe, "get net default: gateway en0: not in table\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routeRefusal(c.output, c.args), c.reason);
  }
}

TEST(RouteRefusal, RealWorldAddResultsAreSuccesses) {
  // Five separate runs, one line each, in the order of the capture's header.
  const std::string captured = output("real-world/route_add_success_lines_v4_v6_interface.txt");
  const Args runs[] = {
      {"add", "-host", "103.43.75.94", "192.168.8.1"},
      {"add", "-net", "0.0.0.0/1", "-interface", "utun4"},
      {"add", "-net", "128.0.0.0/1", "-interface", "utun4"},
      {"add", "-inet6", "::/1", "100::1%utun4"},
      {"add", "-inet6", "8000::/1", "100::1%utun4"},
  };
  std::size_t at = 0;
  for (const Args& args : runs) {
    const std::size_t end = captured.find('\n', at) + 1;
    ASSERT_NE(end, 0u);
    const std::string line = captured.substr(at, end - at);
    SCOPED_TRACE(line);
    EXPECT_EQ(routeRefusal(line, args), std::nullopt);
    // The same line with a reason appended, as route prints a refusal, is one.
    EXPECT_EQ(routeRefusal(line.substr(0, line.size() - 1) + ": File exists\n", args), "File exists");
    at = end;
  }
  EXPECT_EQ(at, captured.size());
}

TEST(RunRoute, ARefusalFailsTheRunInTheRunnersShape) {
  struct Case {
    std::string name;
    Args args;
    Result<std::string> answer;
    std::string error;  // empty: success
    bool notInTable;
  };
  const std::string exists = output("route-add-exists.txt");
  const std::string missing = output("route-delete-missing.txt");
  const std::string longReason(300, 'x');
  const Error exitFailure = probefakes::toolFailure("/sbin/route");
  const Case cases[] = {
      {"success", AddHalf, std::string("add net 0.0.0.0: gateway utun4\n"), "", false},
      {"refused add", AddHalf, exists, "/sbin/route failed: refused by the routing socket: " + exists, false},
      {"refused delete", DeleteHalf, missing, "/sbin/route failed: refused by the routing socket: " + missing, true},
      {"failed lookup", GetProbe, output("route-get-missing.txt"),
       "/sbin/route failed: refused by the routing socket: route: writing to routing socket: not in table\n", true},
      {"long output quoted to 256 characters", AddHalf,
       "route: writing to routing socket: " + longReason + "\n",
       "/sbin/route failed: refused by the routing socket: route: writing to routing socket: " +
           longReason.substr(0, 256 - 34),
       false},
      {"a non-zero exit is passed on unchanged", DeleteHalf, exitFailure, exitFailure.text(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    Argv argv{"/sbin/route"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tools.answer(argv, c.answer);
    const Result<std::string> got = runRoute(tools.asRunner(), c.args);
    EXPECT_EQ(tools.calls(), std::vector<Argv>{argv}) << "one run, nothing more";
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.answer);
      continue;
    }
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(refusedAsNotInTable(got.error()), c.notInTable);
  }
}

}  // namespace
}  // namespace mactun
