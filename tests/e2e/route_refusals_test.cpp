// route exits with status 0 whether or not the routing socket took a change: a refusal shows only
// in its output. Here the simulated route refuses one change the way route does, at each kind of
// route, and each flow checks the invariant that matters: the helper never answers success while
// a change it lists failed, and never removes the journal while such a change may be in force.
// A route that went away by itself just before its delete is no failure: the client may close
// its tunnel at any moment, also while the daemon recovers.
#include <signal.h>

#include <optional>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

constexpr char Refused[] = "refused by the routing socket";

class RouteRefusals : public FlowTest {
 protected:
  RouteRefusals() : FlowTest({.variedServices = true}) {}

  // Arms a refusal of the route runs whose arguments contain `match`.
  static void refuse(const std::string& match, const std::string& reason = "") {
    std::vector<std::string> arm{"fault", "--tool", "route", "--match", match, "refuse"};
    if (!reason.empty()) arm.insert(arm.end(), {"--reason", reason});
    simctl(arm);
  }

  static bool refusalFired() {
    for (const auto& run : simLog("route"))
      if (run.value("fault", "") == "refuse") return true;
    return false;
  }

  // After a failure that kept the journal: the next "prepare" recovers, and gives the Mac back.
  void nextPrepareFinishesTheUndo() {
    Lease next = Lease::open();
    auto again = next.prepare();
    EXPECT_TRUE(again.ok() && again->ok) << failureText(again);
    auto stopped = next.stop();
    EXPECT_TRUE(stopped.ok() && stopped->ok);
    next.close();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(unrestored(before_), "");
  }
};

TEST_F(RouteRefusals, RefusedAddFailsTheActivation) {
  struct Case {
    const char* what;
    const char* match;
    const char* reason;  // empty: route's usual "File exists"
  } const cases[] = {
      {"IPv4 egress route", "add -inet -ifscope en0 default", ""},
      {"IPv6 egress route", "add -inet6 -ifscope en0 default", "Network is unreachable"},
      {"tunnel host route", "add -inet -net 198.18.0.1/32", ""},
      {"tunnel half-space route", "add -inet6 -net 8000::/1", ""},
  };
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simctl({"log", "--clear"});
    refuse(c.match, c.reason);
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    ASSERT_TRUE(prepared.ok() && prepared->ok);
    auto activated = lease.activate();
    ASSERT_TRUE(activated.ok()) << activated.error().text;
    EXPECT_FALSE(activated->ok) << "success answered while a route was refused";
    EXPECT_EQ(activated->error.rfind(std::string("/sbin/route failed: ") + Refused + ": ", 0), 0u) << activated->error;
    EXPECT_TRUE(refusalFired());
    lease.close();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(unrestored(before_), "");
    simctl({"faults", "clear"});
  }
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST_F(RouteRefusals, RefusedDeleteFailsTheStopAndKeepsTheJournal) {
  struct Case {
    const char* what;
    const char* match;
    const char* reason;  // empty: route's usual "not in table", for a route that is still there
  } const cases[] = {
      {"tunnel route in use", "delete -inet -net 0.0.0.0/1", "entry in use"},
      {"tunnel route not found, yet still there", "delete -inet6 -net ::/1", ""},
      {"egress route not found, yet still there", "delete -inet -ifscope en0 default", ""},
  };
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simctl({"log", "--clear"});
    Lease lease = Lease::activated();
    refuse(c.match, c.reason);
    auto stopped = lease.stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error().text;
    EXPECT_FALSE(stopped->ok) << "success answered while a route was refused";
    EXPECT_NE(stopped->error.find(Refused), std::string::npos) << stopped->error;
    EXPECT_TRUE(refusalFired());
    EXPECT_TRUE(journalExists()) << "the journal went while a route it lists is in force";
    EXPECT_NE(networkNow(), before_);
    lease.close();
    ASSERT_TRUE(waitUntilIdle());
    nextPrepareFinishesTheUndo();
    simctl({"faults", "clear"});
  }
  EXPECT_EQ(daemon.stop().status, 0);
}

// The daemon killed during a lease whose client keeps its tunnel: the next start recovers.
class RecoveryAfterACrash : public RouteRefusals {
 protected:
  // Leaves an active lease behind a killed daemon; the lease keeps the tunnel open.
  Lease crashDuringALease() {
    Daemon& first = startDaemon();
    EXPECT_TRUE(first.serving());
    Lease lease = Lease::activated();
    first.kill();
    EXPECT_TRUE(journalExists());
    return lease;
  }
};

TEST_F(RecoveryAfterACrash, RefusedDeleteStopsTheStartAndKeepsTheJournal) {
  Lease lease = crashDuringALease();
  refuse("delete -inet -net 128.0.0.0/1", "entry in use");
  Daemon& refusing = startDaemon();
  EXPECT_FALSE(refusing.serving());
  const Outcome out = refusing.wait(30s);
  EXPECT_EQ(out.status, 1) << out.output;
  EXPECT_NE(out.output.find(Refused), std::string::npos) << out.output;
  EXPECT_TRUE(journalExists()) << "the journal went while a route it lists is in force";

  // The refusal is over: this start finishes the undo.
  expectRecoveryAtNextStart(before_, lease);
}

TEST_F(RecoveryAfterACrash, TunnelClosedBeforeItsRouteIsDeletedIsNoFailure) {
  Lease lease = crashDuringALease();
  // Recovery deletes the newest tunnel route first: it reads its owner, the tunnel, and the
  // client closes the tunnel right before the delete, taking the route along.
  simctl({"log", "--clear"});
  simctl({"fault", "--tool", "route", "--match", "delete -inet6 -net 8000::/1", "pause"});
  Daemon& daemon = startDaemon({}, AwaitServing::No);
  std::optional<pid_t> tool;
  ASSERT_TRUE(eventually([&] {
    for (const auto& run : simLog("route"))
      if (run.value("fault", "") == "pause") tool = run["pid"].get<pid_t>();
    return tool.has_value();
  }, 60s));
  lease.close();
  // The delete names the tunnel last; the kernel drops it once the client's descriptor closes.
  std::string tunnel;
  for (const auto& run : simLog("route")) {
    const std::string args = argumentText(run);
    if (run.value("fault", "") == "pause") tunnel = args.substr(args.rfind(' ') + 1);
  }
  ASSERT_TRUE(interfaceGone(tunnel)) << tunnel;
  ::kill(*tool, SIGUSR1);

  EXPECT_TRUE(waitUntilServing()) << daemon.output();
  EXPECT_EQ(unrestored(before_), "");
  bool resumed = false;
  for (const auto& run : simLog("route")) resumed = resumed || run.value("resumed", false);
  EXPECT_TRUE(resumed) << "the delete never ran after the tunnel had gone";
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
}  // namespace e2e
