// A lease cut short from outside: the daemon told to stop while it activates, the client gone
// while it activates, the physical network changing under an active lease. The tool running at
// that moment is killed, the rollback finishes with the system runner, and the network is as it
// was, with no journal left.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

// The standard logger's prefix: local date and time, "YYYY/MM/DD HH:MM:SS ".
bool hasDatePrefix(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The daemon's log lines with the given text, each checked for the logger's date prefix.
int logLines(const std::string& output, const std::string& text) {
  int found = 0;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < text.size() || line.compare(line.size() - text.size(), text.size(), text) != 0) continue;
    ++found;
    EXPECT_TRUE(hasDatePrefix(line)) << "log line without its date and time: " << line;
    EXPECT_EQ(line.size(), std::string("YYYY/MM/DD HH:MM:SS ").size() + text.size()) << line;
  }
  return found;
}

// The third tunnel route: by then the DNS is journaled and five routes are in place.
constexpr char ThirdTunnelRoute[] = "-n add -inet -net 128.0.0.0/1 -interface utun4";

class LeaseInterruptions : public FlowTest {
 protected:
  LeaseInterruptions() : FlowTest({.variedServices = true}) {}

  // Prepares and sends "activate" without waiting; returns the pid of the tool that then hangs.
  pid_t activateUntilTheToolHangs(const Daemon& daemon, Lease& lease) {
    simctl({"fault", "--tool", "route", "--exact", ThirdTunnelRoute, "hang"});
    auto prepared = lease.prepare();
    EXPECT_TRUE(prepared.ok() && prepared->ok);
    EXPECT_FALSE(lease.connection.send(client::Command::Activate));
    pid_t tool = 0;
    EXPECT_TRUE(eventually([&] {
      for (const auto& run : daemon.toolRuns())
        if (run.value("fault", "") == "hang") tool = run["pid"].get<pid_t>();
      return tool > 0;
    }));
    EXPECT_NE(networkNow(), before_) << "changes are in force";
    return tool;
  }
};

TEST_F(LeaseInterruptions, SigtermDuringActivationRollsBackAndExits) {
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  Lease lease = Lease::open();
  const pid_t tool = activateUntilTheToolHangs(daemon, lease);
  ASSERT_GT(tool, 0);

  const Outcome stopped = daemon.stop();
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_TRUE(processGroupGone(tool));
  // The session ends without a response, or its failure response got out before the close.
  auto response = lease.connection.receive();
  EXPECT_TRUE(!response.ok() || !response->ok);
  EXPECT_EQ(unrestored(before_, TunnelKept::Yes), "");
  lease.close();

  Daemon& next = startDaemon();  // nothing left to recover
  EXPECT_TRUE(next.serving());
  EXPECT_EQ(unrestored(before_), "");
  EXPECT_EQ(next.stop().status, 0);
}

TEST_F(LeaseInterruptions, ClientGoneDuringActivationKillsTheToolAndRollsBack) {
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  // Counted once no connection of the start-up checks is left open.
  ASSERT_TRUE(eventually([] { return serverEndsOf(ControlSocketPath) == 1; }));
  const std::size_t idleDescriptors = daemon.descriptorCount();
  Lease lease = Lease::open();
  const pid_t tool = activateUntilTheToolHangs(daemon, lease);
  ASSERT_GT(tool, 0);

  const auto gone = std::chrono::steady_clock::now();
  lease.close();  // the client quits: connection and tunnel descriptor closed
  EXPECT_TRUE(eventually([&] { return processGroupGone(tool); }));
  const double killedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
  ASSERT_TRUE(waitUntilIdle());
  std::printf("client gone: the hanging tool was gone %.2f s later\n", killedAfter);

  // The undo ran after the kill, with tools that were allowed to finish.
  bool undone = false;
  for (const auto& run : daemon.toolRuns()) {
    const std::string args = argumentText(run);
    if (args.rfind("-setdnsservers", 0) == 0 || args.find(" delete ") != std::string::npos) undone = true;
  }
  EXPECT_TRUE(undone);
  EXPECT_EQ(unrestored(before_), "");
  EXPECT_TRUE(eventually([&] { return daemon.descriptorCount() == idleDescriptors; }));
  EXPECT_TRUE(daemon.children().empty());
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST_F(LeaseInterruptions, PhysicalNetworkChangeEndsTheLease) {
  struct Case {
    const char* what;
    std::vector<std::string> change;  // simctl network ...
  } const cases[] = {
      {"a new address on the physical interface", {"--add-address", "en0 192.168.1.21/24"}},
      {"another gateway", {"--gateway", "192.168.1.254"}},
      {"another gateway, while the tunnel routes go in",
       {"--gateway", "192.168.1.254", "--at", "route", "-n add -inet -net 0.0.0.0/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the Mac looks like with the change alone: what the lease must leave behind.
    simctl({"reset"});
    addVariedServices();
    std::vector<std::string> change{"network"};
    for (const auto& a : c.change) {
      if (a == "--at") break;
      change.push_back(a);
    }
    simctl(change);
    const Json expected = networkNow();
    if (c.change[0] == "--add-address") simctl({"network", "--del-address", c.change[1]});
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});

    Daemon& daemon = startDaemon();
    ASSERT_TRUE(daemon.serving());
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    ASSERT_TRUE(prepared.ok() && prepared->ok);
    std::vector<std::string> scheduled{"network"};
    scheduled.insert(scheduled.end(), c.change.begin(), c.change.end());
    const bool duringActivation = scheduled.size() > change.size();
    if (duringActivation) simctl(scheduled);
    auto activated = lease.activate();
    if (!duringActivation) {
      ASSERT_TRUE(activated.ok() && activated->ok) << (activated.ok() ? activated->error : activated.error().text);
      simctl(scheduled);
    }
    // The watch ends the lease, during the activation or after it: the helper closes the
    // connection without a word.
    auto ended = activated.ok() ? lease.connection.receive() : std::move(activated);
    EXPECT_FALSE(ended.ok()) << "the lease outlived the change";
    EXPECT_TRUE(ended.ok() || ended.error().endOfStream) << ended.error().text;
    lease.close();
    std::string status;
    ASSERT_TRUE(waitUntilIdle(&status)) << status;
    EXPECT_FALSE(journalExists()) << "rolled back";
    EXPECT_EQ(unrestored(expected), "");
    // One line, as the logger writes it; the daemon ends without a sanitizer report.
    const Outcome out = stopDaemon();
    EXPECT_EQ(logLines(out.output, "physical network changed; ending tunnel lease"), 1) << out.output;
    if (c.change[0] == "--add-address") simctl({"network", "--del-address", c.change[1]});
  }
}

}  // namespace
}  // namespace e2e
