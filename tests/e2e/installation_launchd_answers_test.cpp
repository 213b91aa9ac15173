// launchd as it really behaves on macOS 13 to 15, against the simulated launchd: a bootout that
// exits 36 while the daemon still rolls a lease back, and a bootstrap refused with 5 or 37 while
// launchd still holds the label of the job just booted out. Install over a running daemon and
// uninstall during a lease wait those out and succeed; without them the commands run exactly
// print, bootout, bootstrap. And a tunnel that vanishes while recovery deletes its routes: route
// then fails as the real tool does for a name no interface has, which recovery counts as done.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string Target = "system/" + HelperLabel;
using Argv = std::vector<std::string>;
const Argv Print{"print", Target};
const Argv Bootout{"bootout", Target};
const Argv Bootstrap{"bootstrap", "system", JobFilePath};

struct LaunchctlRun {
  Argv args;
  int status;
};

// The launchctl runs since the log was cleared: arguments after the tool's path, exit status.
std::vector<LaunchctlRun> launchctlRuns() {
  std::vector<LaunchctlRun> runs;
  for (const Json& record : simLog("launchctl")) {
    auto argv = record["argv"].get<Argv>();
    argv.erase(argv.begin());
    runs.push_back({argv, record.value("status", -1)});
  }
  return runs;
}

std::vector<Argv> argsOf(const std::vector<LaunchctlRun>& runs) {
  std::vector<Argv> out;
  for (const LaunchctlRun& r : runs) out.push_back(r.args);
  return out;
}

Outcome helper(const Argv& args) {
  Argv argv{helperPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

class LaunchdAnswers : public FlowTest {
 protected:
  LaunchdAnswers() : FlowTest({.variedServices = true}) {}
  void TearDown() override {
    if (!IsSkipped()) removeInstallation();
    FlowTest::TearDown();
  }

  static void removeInstallation() {
    run({"/bin/launchctl", "bootout", Target});
    std::error_code ignored;
    for (const std::string& dir : {HelperToolsDirectory, LaunchDaemonsDirectory, RuntimeDirectory, StateDirectory}) {
      fs::remove_all(dir, ignored);
    }
  }
};

// Each launchd answer, for each command that meets it, with a lease active when the command
// starts: the daemon launchd stops rolls it back on SIGTERM, which is what keeps the job alive
// past launchctl's answer on a Mac.
TEST_F(LaunchdAnswers, ReinstallAndUninstallSucceedUnderEachAnswer) {
  struct Case {
    const char* name;
    Argv fault;  // simctl fault arguments; empty: launchd answers at once
    bool install;
  } cases[] = {
      {"happy path, reinstall", {}, true},
      {"happy path, uninstall", {}, false},
      {"bootout 36, reinstall", {"--tool", "launchctl", "--match", "bootout", "in-progress"}, true},
      {"bootout 36, uninstall", {"--tool", "launchctl", "--match", "bootout", "in-progress"}, false},
      {"bootstrap 5, reinstall", {"--tool", "launchctl", "--match", "bootout", "hold", "--status", "5"}, true},
      {"bootstrap 37, reinstall", {"--tool", "launchctl", "--match", "bootout", "hold", "--status", "37"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome installed = helper({"install", "--uid", "501"});
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_TRUE(waitUntilServing()) << readFile(JobLogPath);
    const long oldDaemon = simState()["jobs"][HelperLabel]["pid"].get<long>();
    Lease lease = Lease::activated();
    if (!c.fault.empty()) {
      Argv arm{"fault"};
      arm.insert(arm.end(), c.fault.begin(), c.fault.end());
      ASSERT_EQ(simctl(arm).status, 0);
    }
    simctl({"log", "--clear"});

    const Outcome out = helper(c.install ? Argv{"install", "--uid", "501"} : Argv{"uninstall"});
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.output, "");

    const std::vector<LaunchctlRun> runs = launchctlRuns();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0].args, Print);
    EXPECT_EQ(runs[1].args, Bootout);
    if (c.fault.empty()) {
      const std::vector<Argv> want =
          c.install ? std::vector<Argv>{Print, Bootout, Bootstrap} : std::vector<Argv>{Print, Bootout};
      EXPECT_EQ(argsOf(runs), want);
    } else if (c.fault.back() == "in-progress") {
      // Bootout answered 36; "print" was asked until the job was gone, and only then the rest.
      EXPECT_EQ(runs[1].status, 36);
      const std::size_t prints = runs.size() - 2 - (c.install ? 1 : 0);
      ASSERT_GE(prints, 1u);
      for (std::size_t i = 2; i < 2 + prints; ++i) {
        EXPECT_EQ(runs[i].args, Print);
        EXPECT_EQ(runs[i].status, i + 1 < 2 + prints ? 0 : 113) << i;
      }
      if (c.install) {
        EXPECT_EQ(runs.back().args, Bootstrap);
        EXPECT_EQ(runs.back().status, 0);
      }
    } else {
      // Bootstrap refused while the label was held, repeated once "print" no longer found it.
      const int held = std::stoi(c.fault.back());
      ASSERT_GE(runs.size(), 5u);
      EXPECT_EQ(runs[2].args, Bootstrap);
      EXPECT_EQ(runs[2].status, held);
      EXPECT_EQ(runs.back().args, Bootstrap);
      EXPECT_EQ(runs.back().status, 0);
      EXPECT_EQ(runs[runs.size() - 2].args, Print);
      EXPECT_EQ(runs[runs.size() - 2].status, 113);
    }

    // The old daemon is gone and rolled its lease back; the new one (after an install) serves.
    EXPECT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(oldDaemon)); }));
    lease.close();
    EXPECT_EQ(unrestored(before_), "");
    if (c.install) {
      EXPECT_TRUE(waitUntilServing()) << readFile(JobLogPath);
      EXPECT_NE(simState()["jobs"][HelperLabel]["pid"].get<long>(), oldDaemon);
    } else {
      EXPECT_FALSE(simState()["jobs"].contains(HelperLabel));
      EXPECT_FALSE(fs::exists(JobFilePath));
      EXPECT_FALSE(fs::exists(InstalledHelperPath));
    }
    simctl({"faults", "clear"});
    removeInstallation();
  }
}

// A crashed daemon left its journal while the client kept its tunnel; the next daemon recovers.
// Right after recovery read a tunnel route, the client quits and the tunnel interface goes: on a
// Mac, route can no longer resolve "-interface utunN" and fails (IPv4: exit status 68, "bad
// address"; IPv6: exit status 1, a name-lookup error). The routes went with the interface, so the
// recovery completes and the daemon serves.
TEST_F(LaunchdAnswers, RecoveryCountsADeleteThroughAVanishedTunnelAsDone) {
  struct Case {
    const char* name;
    std::string deletion;  // the route delete during which the tunnel goes
    int status;            // what route answers then
  } cases[] = {
      {"IPv6, the first delete", "delete -inet6 -net 8000::/1", 1},
      {"IPv4, after two deletes", "delete -inet -net 128.0.0.0/1", 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon& crashed = startDaemon();
    ASSERT_TRUE(crashed.serving()) << crashed.wait(std::chrono::seconds(5)).output;
    Lease lease = Lease::activated();
    const std::vector<std::string> tunnels = ourTunnelInterfaces();
    ASSERT_EQ(tunnels.size(), 1u);
    crashed.kill();
    ASSERT_TRUE(journalExists());
    ASSERT_EQ(simctl({"fault", "--tool", "route", "--match", c.deletion, "pause"}).status, 0);
    simctl({"log", "--clear"});

    Daemon& next = startDaemon(RunOptions{}, AwaitServing::No);
    const pid_t held = waitForPausedTool();
    ASSERT_GT(held, 0) << next.output();
    lease.close();
    ASSERT_TRUE(interfaceGone(tunnels[0]));
    ASSERT_EQ(::kill(held, SIGUSR1), 0);

    EXPECT_TRUE(next.awaitServing()) << next.wait(std::chrono::seconds(5)).output;
    int answered = -1;
    for (const Json& record : simLog("route")) {
      if (record.value("resumed", false)) answered = record.value("status", -1);
    }
    EXPECT_EQ(answered, c.status);
    EXPECT_EQ(unrestored(before_), "");
    EXPECT_EQ(stopDaemon().status, 0);
    simctl({"faults", "clear"});
  }
}

}  // namespace
}  // namespace e2e
