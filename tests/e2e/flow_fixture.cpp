#include "flow_fixture.hpp"

namespace e2e {

void FlowTest::SetUp() {
  if (!insideSandbox()) GTEST_SKIP() << "runs inside macos-sandbox (ctest -L e2e, as root)";
  simctl({"reset"});
  simctl({"log", "--clear"});
  removeDaemonFiles();
  if (options_.variedServices) addVariedServices();
  before_ = networkNow();
  if (options_.daemonAtStart) {
    startDaemon();
    ASSERT_TRUE(daemon_->serving()) << daemon_->output();
  }
}

void FlowTest::TearDown() {
  if (!insideSandbox()) return;
  if (daemon_ && !daemon_->ended()) {
    stopDaemon();
    // The fixture started it on the network it found; the test's flows must have given it back.
    if (options_.daemonAtStart) {
      EXPECT_EQ(unrestored(before_), "");
    }
  }
  daemon_.reset();
  removeDaemonFiles();
}

Daemon& FlowTest::startDaemon(const RunOptions& options, AwaitServing await) {
  return daemon_.emplace(options, await);
}

Outcome FlowTest::stopDaemon() {
  Outcome out = daemon_->stop();
  daemon_.reset();
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(sanitizerReport(out.output), "");
  return out;
}

std::vector<Position> FlowTest::toolRunsOfALease() {
  simctl({"log", "--clear"});
  const Json before = networkNow();
  Daemon& daemon = startDaemon();
  EXPECT_TRUE(daemon.serving());
  Lease lease = Lease::open();
  auto prepared = lease.prepare();
  EXPECT_TRUE(prepared.ok() && prepared->ok);
  const std::size_t prepareRuns = sessionRuns(daemon.toolRuns()).size();
  auto activated = lease.activate();
  EXPECT_TRUE(activated.ok() && activated->ok);
  const std::size_t activateRuns = sessionRuns(daemon.toolRuns()).size();
  auto stopped = lease.stop();
  EXPECT_TRUE(stopped.ok() && stopped->ok);
  const std::vector<Json> runs = sessionRuns(daemon.toolRuns());
  lease.close();
  EXPECT_EQ(daemon.stop().status, 0);
  EXPECT_EQ(unrestored(before), "");
  if (HasFailure()) return {};
  return positionsOf(runs, prepareRuns, activateRuns);
}

void FlowTest::expectRecoveryAtNextStart(const Json& before, Lease& lease) {
  Daemon& next = startDaemon();
  EXPECT_TRUE(next.serving()) << next.wait(5s).output;
  EXPECT_EQ(unrestored(before, TunnelKept::Yes), "");
  lease.close();
  EXPECT_EQ(next.stop().status, 0);
}

}  // namespace e2e
