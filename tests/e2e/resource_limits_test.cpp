// The daemon out of descriptors or out of room for threads: the connection that finds nothing
// left is refused, and the daemon goes on serving once resources are back.
#include <sys/resource.h>

#include <cstring>
#include <functional>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

// The lowest descriptor number the daemon has free: with its soft limit there, it can open
// nothing more.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t n = 0;
  while (open.count(n) != 0) ++n;
  return n;
}

rlim_t virtualMemoryBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Sets the daemon's soft limit of `resource`; returns the limits it had.
rlimit limitDaemon(pid_t pid, int resource, rlim_t soft) {
  rlimit old{};
  EXPECT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &old), 0);
  rlimit lowered = old;
  lowered.rlim_cur = soft;
  EXPECT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), &lowered, nullptr), 0) << std::strerror(errno);
  return old;
}

void restoreDaemon(pid_t pid, int resource, const rlimit& old) {
  EXPECT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), &old, nullptr), 0);
}

class ResourceLimits : public FlowTest {};

TEST_F(ResourceLimits, ConnectionsFindingNothingLeftAreRefusedAndTheDaemonServesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool sanitized = true;
#else
  const bool sanitized = false;
#endif
  struct Case {
    const char* what;
    int resource;
    std::function<rlim_t(pid_t)> limit;
  };
  std::vector<Case> cases{{"no descriptor left", RLIMIT_NOFILE, lowestFreeDescriptor}};
  // A sanitizer's own allocator gives up on a failed mapping, so only a plain build can be left
  // without room for a thread's stack.
  if (!sanitized) {
    cases.push_back({"no room for a thread", RLIMIT_AS, [](pid_t pid) { return virtualMemoryBytes(pid) + (1 << 20); }});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh daemon: no thread has ended yet whose stack it could reuse.
    Daemon& daemon = startDaemon();
    ASSERT_TRUE(daemon.serving());
    const rlimit old = limitDaemon(daemon.pid(), c.resource, c.limit(daemon.pid()));
    for (int i = 0; i < 3; ++i) {
      RawConnection refused = RawConnection::connectAs(ClientUID);
      ASSERT_TRUE(refused.connected());
      const Reply reply = refused.request("ping");
      EXPECT_TRUE(reply.closed && !reply.line) << reply.line.value_or("");
    }
    EXPECT_TRUE(daemon.alive());
    restoreDaemon(daemon.pid(), c.resource, old);

    {
      Lease lease = Lease::open();
      auto pong = lease.ping();
      ASSERT_TRUE(pong.ok() && pong->ok);
    }
    const Outcome stopped = daemon.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.output;
  }
}

}  // namespace
}  // namespace e2e
