// The state directory on a tiny file system of its own, filled up: an activation whose journal
// cannot be saved fails before it changes anything the journal does not cover, says why, leaves
// no temporary file, and gives the network back as it was.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

const std::string Filler = StateDirectory + "/filler";
constexpr long Page = 4096;

class DiskFull : public FlowTest {
 protected:
  DiskFull() : FlowTest({.variedServices = true}) {}

  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped()) return;
    // Inside the sandbox's own mount namespace: the host never sees this.
    ASSERT_TRUE(insideSandbox());
    ::mkdir(StateDirectory.c_str(), 0700);
    ASSERT_EQ(::mount("quorvel-state", StateDirectory.c_str(), "tmpfs", 0, "size=64k,mode=0700,uid=0,gid=0"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(StateDirectory.c_str(), MNT_DETACH);
    FlowTest::TearDown();
  }

  // Fills the file system, then gives `pages` pages back.
  void fillLeaving(long pages) {
    const UniqueFD fd(::open(Filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(Page, '\0');
    long size = 0;
    for (ssize_t n; (n = ::write(fd.get(), block.data(), block.size())) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd.get(), size - pages * Page), 0);
  }

  // Activates; returns the failure text ("" on success), with the route and DNS changes it made.
  std::string activate(const Daemon& daemon, int& changes) {
    simctl({"log", "--clear"});
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    EXPECT_TRUE(prepared.ok() && prepared->ok);
    auto activated = lease.activate();
    EXPECT_TRUE(activated.ok());
    const std::string error = activated.ok() && !activated->ok ? activated->error : "";
    if (error.empty()) lease.stop();
    lease.close();
    EXPECT_TRUE(waitUntilIdle());
    changes = 0;
    for (const auto& run : daemon.toolRuns()) {
      const std::string args = argumentText(run);
      if ((toolName(run) == "route" && args.find(" add ") != std::string::npos) ||
          args.rfind("-setdnsservers", 0) == 0) {
        ++changes;
      }
    }
    return error;
  }

  bool mounted_ = false;
};

TEST_F(DiskFull, ActivationStopsBeforeAChangeItCannotJournal) {
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving());
  struct Case {
    long freePages;
    const char* what;
  } const cases[] = {
      {0, "no room for the first save: nothing at all is changed"},
      {1, "room for the first save only: the first route is never added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fillLeaving(c.freePages);
    int changes = -1;
    const std::string error = activate(daemon, changes);
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_EQ(unrestored(before_), "");
    ::unlink(Filler.c_str());
  }
  // With room again, the same daemon leases as usual.
  int changes = -1;
  EXPECT_EQ(activate(daemon, changes), "");
  EXPECT_GT(changes, 0);
  EXPECT_EQ(unrestored(before_), "");
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
}  // namespace e2e
