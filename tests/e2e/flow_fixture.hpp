// The one base fixture of the end-to-end flows. Every test starts inside the sandbox from the
// default simulated Mac, an empty tool log and no daemon's files, and leaves no daemon's files
// behind; its options add what a group of flows needs on top (more network services, a daemon
// that serves from the start). The fixture holds the test's daemon, one at a time: a daemon the
// test leaves running must stop cleanly, and the one started with the test must also leave the
// network as the test found it.
#pragma once

#include <optional>
#include <vector>

#include "daemon_fixture.hpp"
#include "harness.hpp"
#include "lease_support.hpp"
#include "network.hpp"

namespace e2e {

struct FlowOptions {
  // Services beside the default Wi-Fi, USB LAN and disabled bridge (addVariedServices), so that
  // every way a service's DNS can look is there for a lease to change and give back.
  bool variedServices = false;
  // A daemon that serves from the start of each test; the test fails at once when it does not.
  bool daemonAtStart = false;
};

class FlowTest : public ::testing::Test {
 protected:
  explicit FlowTest(FlowOptions options = {}) : options_(options) {}
  void SetUp() override;
  void TearDown() override;

  // Starts `quorvel-tun-helper serve --uid 501` as the test's daemon, in place of the last one:
  // that one, if it still runs, is SIGKILLed first, as a crash would end it. The reference is
  // good until the next start.
  Daemon& startDaemon(const RunOptions& options = {}, AwaitServing await = AwaitServing::Yes);
  // SIGTERM to the test's daemon, which must then exit with status 0 and no sanitizer report;
  // returns its end, and the fixture holds no daemon any more.
  Outcome stopDaemon();

  // The session's tool runs of a lease that goes well (prepare, activate, stop), from a daemon
  // started for it and stopped after it. Empty (and the test failed) when the lease did not go
  // well.
  std::vector<Position> toolRunsOfALease();
  // The next start of the daemon after a crash, as launchd makes it, while the client still keeps
  // its tunnel: the daemon must come to serve with the network `before` restored by its recovery.
  // Then the client quits and the daemon stops cleanly.
  void expectRecoveryAtNextStart(const Json& before, Lease& lease);

  Json before_;  // the network as the test found it, once the options made it
  std::optional<Daemon> daemon_;

 private:
  FlowOptions options_;
};

}  // namespace e2e
