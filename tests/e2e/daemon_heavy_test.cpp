// The lease clock of the daemon, end to end: it takes real time (30 seconds of silence), so it
// runs with the heavy flows only.
#include <net/if.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class DaemonClockTest : public FlowTest {};

TEST_F(DaemonClockTest, SilenceEndsALeaseAndRollsItBack) {
  const Json before = networkNow();
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving() && waitUntilServing()) << daemon.wait(5s).output;

  // A connection that never says a word, beside a lease that stops pinging.
  RawConnection mute = RawConnection::connectAs(ClientUID);
  ASSERT_TRUE(mute.connected());
  RawConnection client = RawConnection::connectAs(ClientUID);
  Reply prepared = client.request("prepare");
  ASSERT_TRUE(prepared.line && prepared.descriptor.valid()) << prepared.line.value_or("(closed)");
  prepared.descriptor.reset();
  Reply activated = client.request("activate");
  ASSERT_TRUE(activated.line);
  ASSERT_EQ(*activated.line, R"({"version":2,"ok":true,"busy":true})");
  ASSERT_TRUE(fs::exists(JournalPath));

  // A request every 16 seconds keeps the lease: each response starts the clock again, so the
  // second ping, 32 seconds after activation, still finds it. (The passing time is what is under
  // test here; 14 seconds are left for a loaded machine to send each ping.)
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(16s);
    Reply pong = client.request("ping");
    ASSERT_TRUE(pong.line) << "the lease ended with fewer than 30 seconds of silence (ping " << i + 1 << ")";
    EXPECT_EQ(*pong.line, R"({"version":2,"ok":true,"busy":true})");
  }

  // Then silence: the helper closes both connections without a word.
  Reply ended = client.receive();
  EXPECT_TRUE(ended.closed);
  EXPECT_FALSE(ended.line);
  Reply muted = mute.receive();
  EXPECT_TRUE(muted.closed);
  EXPECT_FALSE(muted.line);

  // The connection closes as the lease ends; the rollback follows, and the claim comes back last.
  std::string status;
  ASSERT_TRUE(waitUntilIdle(&status)) << status;
  EXPECT_EQ(status, IdlePong) << "no recovery error either";
  EXPECT_EQ(::if_nametoindex("utun4"), 0u);
  EXPECT_EQ(unrestored(before), "");

  const Outcome out = daemon.stop();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.output, "");
}

}  // namespace
}  // namespace e2e
