// A tool that a killed daemon left running: the next daemon ends it before it recovers, so the
// change it was making cannot land after recovery has found nothing to undo.
#include <signal.h>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

bool ended(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z';
}

class OrphanedTools : public FlowTest {};

TEST_F(OrphanedTools, AToolOfAKilledDaemonEndsBeforeTheNextRecovery) {
  struct Case {
    const char* what;
    std::vector<std::string> match;  // simctl fault ... pause
    bool uninstall;                  // recovered by uninstall instead of the next daemon
  } const cases[] = {
      {"the DNS switch", {"--tool", "networksetup", "--match", "-setdnsservers"}, false},
      {"the pinned IPv4 egress route", {"--tool", "route", "--match", "add -inet -ifscope"}, false},
      {"the DNS switch, then uninstall", {"--tool", "networksetup", "--match", "-setdnsservers"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simctl({"reset"});
    addVariedServices();
    const Json before = networkNow();
    std::vector<std::string> pause{"fault"};
    pause.insert(pause.end(), c.match.begin(), c.match.end());
    for (const char* a : {"--times", "1", "pause"}) pause.push_back(a);
    ASSERT_EQ(simctl(pause).status, 0);

    pid_t tool = 0;
    {
      Daemon& daemon = startDaemon();
      ASSERT_TRUE(daemon.serving());
      Lease lease = Lease::open();
      auto prepared = lease.prepare();
      ASSERT_TRUE(prepared.ok() && prepared->ok);
      ASSERT_FALSE(lease.connection.send(client::Command::Activate));
      ASSERT_TRUE(eventually([&] {
        for (const auto& run : daemon.toolRuns())
          if (run.value("fault", "") == "pause") tool = run["pid"].get<pid_t>();
        return tool > 0;
      }, 90s));
      daemon.kill();
      lease.close();
    }
    ASSERT_FALSE(ended(tool)) << "the paused tool outlives its daemon";

    if (c.uninstall) {
      const Outcome removed = run({helperPath(), "uninstall"});
      EXPECT_EQ(removed.status, 0) << removed.output;
      EXPECT_TRUE(ended(tool)) << "uninstall finished with the tool still running";
    } else {
      Daemon& next = startDaemon();
      ASSERT_TRUE(next.serving());
      EXPECT_TRUE(ended(tool)) << "the next daemon served with the tool still running";
      EXPECT_EQ(next.stop().status, 0);
    }
    // Had it survived, this is where it would finish its change.
    if (!ended(tool)) {
      ::kill(tool, SIGUSR1);
      EXPECT_TRUE(eventually([&] { return ended(tool); }));
    }
    EXPECT_EQ(unrestored(before), "");
  }
}

}  // namespace
}  // namespace e2e
