// A ping that arrives while the physical-network watch's check runs is answered at once: it runs
// no tool, so it does not wait behind the check's netstat. (A client that pings late in its
// lease would otherwise lose the lease to a slow netstat: the ping's answer, and with it the
// lease clock's restart, would come only after the check.)
#include <signal.h>

#include <algorithm>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

const std::string BusyPong = R"({"version":2,"ok":true,"busy":true})";

class WatchPingTest : public FlowTest {
 protected:
  WatchPingTest() : FlowTest({.daemonAtStart = true}) {}
};

// Whether the log shows the tool run `pid` finished after a pause let it go.
bool resumedAndDone(pid_t pid) {
  const std::vector<Json> runs = simLog("netstat");
  return std::any_of(runs.begin(), runs.end(), [pid](const Json& r) {
    return r.value("pid", 0) == pid && r.value("resumed", false) && r.contains("status");
  });
}

// Whether the watch ran netstat again after the run `pid`: its check passed and the lease went on.
bool checkedAgainAfter(pid_t pid) {
  const std::vector<Json> runs = simLog("netstat");
  const auto held = std::find_if(runs.begin(), runs.end(), [pid](const Json& r) { return r.value("pid", 0) == pid; });
  return held != runs.end() && std::any_of(held, runs.end(), [pid](const Json& r) { return r.value("pid", 0) != pid; });
}

TEST_F(WatchPingTest, PingDuringTheWatchsCheckIsAnsweredAtOnce) {
  RawConnection client = RawConnection::connect();
  Reply prepared = client.request("prepare");
  ASSERT_TRUE(prepared.line && prepared.descriptor.valid()) << prepared.line.value_or("(closed)");
  prepared.descriptor.reset();
  Reply activated = client.request("activate");
  ASSERT_TRUE(activated.line) << "no response to activate";
  ASSERT_EQ(*activated.line, BusyPong);

  // The watch's next check is held in its netstat until the test lets it go. The helper kills a
  // tool after its 5-second time-out, and the watch then ends the lease: the ping goes at once.
  simctl({"fault", "--tool", "netstat", "--times", "1", "pause"});
  const pid_t held = waitForPausedTool();
  ASSERT_GT(held, 0) << "the watch never checked";
  Reply pong = client.request("ping");
  const bool stillHeld = !processGone(held);
  ::kill(held, SIGUSR1);
  ASSERT_TRUE(pong.line) << "no answer while the check ran; the connection " << (pong.closed ? "closed" : "stayed open");
  EXPECT_EQ(*pong.line, BusyPong);
  EXPECT_TRUE(stillHeld) << "the check's netstat had ended (killed at its time-out?) before the answer came";

  // Let go, the check finds the network unchanged: the watch checks again and the lease goes on.
  ASSERT_TRUE(eventually([held] { return resumedAndDone(held); })) << "the held netstat never finished";
  ASSERT_TRUE(eventually([held] { return checkedAgainAfter(held); })) << "the watch stopped after the held check";
  EXPECT_EQ(client.request("ping").line, BusyPong);
  EXPECT_EQ(client.request("stop").line, BusyPong);
  EXPECT_TRUE(client.receive().closed);
}

}  // namespace
}  // namespace e2e
