// A lease whose journal recovery would refuse fails before it changes anything: otherwise a
// crash during it would leave changes that no later start could undo, and a daemon that never
// starts again.
#include "flow_fixture.hpp"

namespace e2e {
namespace {

class UnrecoverableLease : public FlowTest {};

TEST_F(UnrecoverableLease, FailsBeforeAnyChangeAndLeavesTheDaemonStartable) {
  // One more DNS server than a journal may list for a service.
  std::string servers;
  for (int i = 1; i <= 33; ++i) servers += (i > 1 ? "," : "") + ("10.9.0." + std::to_string(i));
  simctl({"service", "add", "Office LAN", "--dns", servers});
  const Json before = networkNow();

  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  {
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    ASSERT_TRUE(prepared.ok() && prepared->ok);
    auto activated = lease.activate();
    ASSERT_TRUE(activated.ok()) << activated.error().text;
    EXPECT_FALSE(activated->ok);
    EXPECT_EQ(activated->error, "recovery could not undo this lease: invalid recovery DNS service");
    EXPECT_EQ(unrestored(before, TunnelKept::Yes), "");
  }
  // Killed now, the daemon finds nothing it cannot recover.
  daemon.kill();
  Daemon& next = startDaemon();
  EXPECT_TRUE(next.serving());
  EXPECT_EQ(unrestored(before), "");
  EXPECT_EQ(next.stop().status, 0);
}

}  // namespace
}  // namespace e2e
