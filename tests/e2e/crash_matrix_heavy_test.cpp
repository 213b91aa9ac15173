// The daemon killed with SIGKILL at every tool run of a lease, from "prepare" to the end of
// "activate" and through the rollback of "stop": once just before the tool acts and, for tools
// that change something, once just after. Started again, it must give the simulated Mac back
// as it was before the lease and leave no journal. The client keeps its tunnel descriptor all
// along, as a packet engine would, so the tunnel interface outlives the crash and recovery has
// its routes to delete.
#include <cstdio>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

class CrashMatrix : public FlowTest {
 protected:
  CrashMatrix() : FlowTest({.variedServices = true}) {}

  // One crash: true when the daemon died at `p`, whatever else the checks found. `leftChanges` tells whether the crash
  // left anything for recovery to undo.
  bool crashAt(const Position& p, bool afterTheToolActs, bool& leftChanges) {
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});
    const Json before = networkNow();

    Daemon& first = startDaemon();
    EXPECT_TRUE(first.serving());
    std::vector<std::string> arm{"fault"};
    for (const auto& m : p.match()) arm.push_back(m);
    arm.push_back("kill-caller");
    if (afterTheToolActs) arm.push_back("--after");
    simctl(arm);

    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    if (prepared.ok() && prepared->ok) {
      auto activated = lease.activate();
      if (activated.ok() && activated->ok) lease.stop();
    }
    const Outcome crashed = first.wait();
    EXPECT_EQ(crashed.status, 128 + SIGKILL) << crashed.output;

    leftChanges = networkNow() != before;
    const std::vector<Json> runs = sessionRuns(first.toolRuns());
    const bool hit = !runs.empty() && runs.back().contains("fault") && runs.size() == p.index + 1;

    // launchd starts it again: recovery runs before it listens.
    expectRecoveryAtNextStart(before, lease);
    return hit;
  }
};

TEST_F(CrashMatrix, EveryToolRunOfALeaseSurvivesASigkill) {
  const std::vector<Position> positions = toolRunsOfALease();
  ASSERT_FALSE(positions.empty());

  int covered = 0, before = 0, after = 0, withChanges = 0;
  for (const Position& p : positions) {
    for (bool afterTheToolActs : {false, true}) {
      if (afterTheToolActs && !p.changes) continue;
      SCOPED_TRACE(p.label() +
                   (afterTheToolActs ? " (after it acted)" : " (before it acts)"));
      bool leftChanges = false;
      const bool hit = crashAt(p, afterTheToolActs, leftChanges);
      EXPECT_TRUE(hit) << "the crash never landed on this run";
      if (HasFailure()) break;
      ++covered;
      ++(afterTheToolActs ? after : before);
      if (leftChanges) ++withChanges;
    }
    if (HasFailure()) break;
  }
  std::printf(
      "crash points covered: %d (%d tool runs: %d before the tool acts, %d after a change); "
      "%d left changes in force for recovery\n",
      covered, static_cast<int>(positions.size()), before, after, withChanges);
  RecordProperty("crash_points", covered);
  RecordProperty("crash_points_with_changes_in_force", withChanges);
  EXPECT_EQ(static_cast<std::size_t>(before), positions.size());
}

}  // namespace
}  // namespace e2e
