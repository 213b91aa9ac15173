// A tool that fails, at each tool run of a lease in turn. A failure from "prepare" to the end of
// "activate" must fail the lease cleanly (except where the system tolerates a failed probe);
// one during the rollback of "stop" must fail the "stop", keep the journal and be finished by
// the next "prepare". Either way the network ends as it was, with no journal and no descriptor,
// thread or child of the daemon left over.
#include <cstdio>
#include <set>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

class FaultPositions : public FlowTest {
 protected:
  FaultPositions() : FlowTest({.variedServices = true}) {}
};

TEST_F(FaultPositions, ALeaseSurvivesAFailingToolAtEveryStep) {
  const std::vector<Position> positions = toolRunsOfALease();
  ASSERT_FALSE(positions.empty());
  const Json before = networkNow();
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  const std::size_t idleDescriptors = daemon.descriptorCount();

  std::set<std::string> tolerated;
  int injected = 0;
  for (const Position& p : positions) {
    SCOPED_TRACE(p.label());
    // A fresh Mac also forgets which thread ran the last session's tools.
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});
    std::vector<std::string> arm{"fault"};
    for (const auto& m : p.match()) arm.push_back(m);
    for (const char* a : {"fail", "--status", "1", "--output"}) arm.push_back(a);
    arm.push_back(p.tool + ": injected failure\\n");
    simctl(arm);
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    bool failed = !(prepared.ok() && prepared->ok);
    std::string error = failureText(prepared);
    if (!failed) {
      auto activated = lease.activate();
      failed = !(activated.ok() && activated->ok);
      error = failureText(activated);
    }
    if (!failed) {
      auto stopped = lease.stop();
      ASSERT_TRUE(stopped.ok()) << stopped.error().text;
      if (p.phase == "stop") {
        // The rollback stops short and keeps the journal for the next attempt.
        EXPECT_FALSE(stopped->ok);
        EXPECT_NE(stopped->error.find("injected failure"), std::string::npos) << stopped->error;
        EXPECT_TRUE(journalExists());
        lease.close();
        ASSERT_TRUE(waitUntilIdle());
        Lease status = Lease::open();
        auto ping = status.ping();
        ASSERT_TRUE(ping.ok());
        EXPECT_FALSE(ping->recoveryError.empty());
        status.close();
        Lease next = Lease::open();  // its "prepare" recovers first
        auto again = next.prepare();
        EXPECT_TRUE(again.ok() && again->ok) << failureText(again);
        next.stop();
        next.close();
      } else {
        EXPECT_TRUE(stopped->ok) << stopped->error;
        tolerated.insert(p.tool + " " + p.args);
      }
    } else {
      EXPECT_NE(p.phase, "stop");
      EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
    }
    lease.close();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(unrestored(before), "");
    EXPECT_TRUE(eventually([&] { return daemon.descriptorCount() == idleDescriptors; }))
        << daemon.descriptorCount() << " descriptors, " << idleDescriptors << " when idle";
    EXPECT_TRUE(daemon.children().empty());
    simctl({"faults", "clear"});
    ++injected;
    if (HasFailure()) break;
  }
  // Only the IPv6 probe of "prepare" may fail: a Mac without IPv6 has no route to answer it.
  EXPECT_EQ(tolerated, std::set<std::string>({"route -n get -inet6 2606:4700:4700::1111"}));
  std::printf("tool failures injected: %d (one at each tool run of a lease)\n", injected);
  RecordProperty("tool_failures_injected", injected);
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
}  // namespace e2e
