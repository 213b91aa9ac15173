// The daemon killed with SIGKILL at every tool run of a lease, from "prepare" to the end of
// "activate" and through the rollback of "stop": once just before the tool acts and, for tools
// that change something, once just after. Started again, it must give the simulated Mac back
// as it was before the lease and leave no journal. The client keeps its tunnel descriptor all
// along, as a packet engine would, so the tunnel interface outlives the crash and recovery has
// its routes to delete.
#include <cstdio>
#include <map>

#include "lease_support.hpp"

namespace e2e {
namespace {

struct Position {
  std::size_t index = 0;  // among the lease's tool runs
  std::string phase;      // the request during which it runs
  std::string tool;
  std::string args;
  int nth = 0;  // the how-manieth run of exactly this command
  bool changes = false;
};

bool changesTheSystem(const std::string& tool, const std::string& args) {
  if (tool == "route") return args.find(" add ") != std::string::npos || args.find(" delete ") != std::string::npos;
  if (tool == "networksetup") return args.rfind("-setdnsservers", 0) == 0;
  if (tool == "ifconfig") return args.find(' ') != std::string::npos;
  return false;
}

class CrashMatrix : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    addVariedServices();
  }

  // A lease that goes well, for its list of tool runs. The physical-network watch runs its own
  // netstat 2 s after "prepare"; a lease that took that long is run again, so that every
  // position belongs to the lease's own steps.
  std::vector<Position> cleanRunPositions() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      simctl({"log", "--clear"});
      const Json before = leasedNetwork();
      Daemon daemon;
      EXPECT_TRUE(daemon.serving());
      Lease lease = Lease::open();
      auto prepared = lease.prepare();
      EXPECT_TRUE(prepared.ok() && prepared->ok);
      const std::size_t prepareRuns = daemon.toolRuns().size();
      auto activated = lease.activate();
      EXPECT_TRUE(activated.ok() && activated->ok);
      const std::size_t activateRuns = daemon.toolRuns().size();
      auto stopped = lease.stop();
      EXPECT_TRUE(stopped.ok() && stopped->ok);
      const std::vector<Json> runs = daemon.toolRuns();
      lease.close();
      EXPECT_EQ(daemon.stop().status, 0);
      EXPECT_EQ(leasedNetwork(), before);
      if (::testing::Test::HasFailure() || runs.empty()) return {};

      const auto span = runs.back()["endMonoMicros"].get<std::int64_t>() -
                        runs[prepareRuns - 1]["endMonoMicros"].get<std::int64_t>();
      if (span >= 1'800'000) continue;

      std::vector<Position> out;
      std::map<std::pair<std::string, std::string>, int> seen;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        Position p;
        p.index = i;
        p.phase = i < prepareRuns ? "prepare" : i < activateRuns ? "activate" : "stop";
        p.tool = toolName(runs[i]);
        p.args = argumentText(runs[i]);
        p.nth = ++seen[{p.tool, p.args}];
        p.changes = changesTheSystem(p.tool, p.args);
        out.push_back(p);
      }
      return out;
    }
    ADD_FAILURE() << "no lease finished within 1.8 s of its \"prepare\"";
    return {};
  }

  // One crash: true when the daemon died at `p` (and not at a run of the watch that happened
  // to look the same), whatever else the checks found. `leftChanges` tells whether the crash
  // left anything for recovery to undo.
  bool crashAt(const Position& p, bool afterTheToolActs, bool& leftChanges) {
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});
    const Json before = leasedNetwork();

    Daemon first;
    EXPECT_TRUE(first.serving());
    std::vector<std::string> arm{"fault", "--tool", p.tool, "--exact", p.args, "--nth", std::to_string(p.nth),
                                 "kill-caller"};
    if (afterTheToolActs) arm.push_back("--after");
    simctl(arm);

    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    if (prepared.ok() && prepared->ok) {
      auto activated = lease.activate();
      if (activated.ok() && activated->ok) lease.stop();
    }
    const Outcome crashed = first.wait(30s);
    EXPECT_EQ(crashed.status, 128 + SIGKILL) << crashed.output;

    leftChanges = leasedNetwork() != before;
    const std::vector<Json> runs = first.toolRuns();
    const bool hit = !runs.empty() && runs.back().contains("fault") && runs.size() == p.index + 1;

    // launchd starts it again: recovery runs before it listens.
    Daemon second;
    EXPECT_TRUE(second.serving()) << second.wait(5s).output;
    EXPECT_FALSE(journalExists()) << journalText();
    EXPECT_EQ(leasedNetwork(), before);
    lease.close();
    EXPECT_EQ(second.stop().status, 0);
    return hit;
  }
};

TEST_F(CrashMatrix, EveryToolRunOfALeaseSurvivesASigkill) {
  const std::vector<Position> positions = cleanRunPositions();
  ASSERT_FALSE(positions.empty());

  int covered = 0, before = 0, after = 0, withChanges = 0;
  for (const Position& p : positions) {
    for (bool afterTheToolActs : {false, true}) {
      if (afterTheToolActs && !p.changes) continue;
      SCOPED_TRACE(p.phase + " #" + std::to_string(p.index) + " " + p.tool + " " + p.args +
                   (afterTheToolActs ? " (after it acted)" : " (before it acts)"));
      bool hit = false, leftChanges = false;
      for (int attempt = 0; attempt < 3 && !hit && !HasFailure(); ++attempt) {
        hit = crashAt(p, afterTheToolActs, leftChanges);
      }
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
