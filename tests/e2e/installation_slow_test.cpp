// The installer's bounded wait for a daemon that never lets go of its lock. Slow by nature: the
// wait is fifteen seconds.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(FlowTest, StubbornDaemonMakesInstallAndUninstallGiveUp) {
  // Leaves the runtime directory and its lock file, as a first daemon would.
  ASSERT_EQ(run({helperPath(), "uninstall"}).status, 0);
  Background stubborn({"/usr/bin/flock", "--nonblock", DaemonLockPath, "/bin/sleep", "600"});
  ASSERT_TRUE(eventually(daemonLockHeld));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--uid", "501"}, std::vector<std::string>{"uninstall"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{helperPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = run(argv);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.output, "old tunnel helper did not stop: flock " + DaemonLockPath + ": Resource temporarily unavailable\n");
    // The wait is the behaviour under test: it may not give up early (late is no fault).
    EXPECT_GE(waited, 15s);
    EXPECT_FALSE(fs::exists(InstalledHelperPath));
  }
  EXPECT_EQ(::kill(stubborn.pid(), 0), 0) << "the stubborn daemon was not stopped by anyone";
}

}  // namespace
}  // namespace e2e
