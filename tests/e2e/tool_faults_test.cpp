// Tools that misbehave during an activation: they hang, ignore SIGTERM, leave a child holding
// their output open, write without end, print garbage or 10 MB. Each is ended by the runner's
// 5-second limit with its whole process group, no zombie stays, the daemon's descriptors come
// back to their idle count, the lease fails cleanly and the network is as it was. And every tool
// starts with nothing blocked and no signal ignored.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include "flow_fixture.hpp"

namespace e2e {
namespace {

// The first route the activation adds: the journal lists it, nothing has been changed yet.
constexpr char FirstAdd[] = "-n add -inet -ifscope en0 default 192.168.1.1";

class ToolFaults : public FlowTest {
 protected:
  ToolFaults() : FlowTest({.variedServices = true, .daemonAtStart = true}) {}

  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    idleDescriptors_ = daemon_->descriptorCount();
  }

  // Arms `fault`, leases and activates; returns the activation's failure text ("" if it went
  // through) after checking that everything is back as it was.
  std::string activateAgainst(const std::vector<std::string>& fault, Json& faulted, double& seconds) {
    simctl({"log", "--clear"});
    std::vector<std::string> arm{"fault"};
    arm.insert(arm.end(), fault.begin(), fault.end());
    simctl(arm);
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    EXPECT_TRUE(prepared.ok() && prepared->ok);
    const auto start = std::chrono::steady_clock::now();
    auto activated = lease.activate();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(activated.ok()) << activated.error().text;
    const std::string error = activated.ok() && !activated->ok ? activated->error : "";
    lease.close();

    for (const auto& run : daemon_->toolRuns())
      if (run.contains("fault")) faulted = run;
    EXPECT_TRUE(waitUntilIdle());
    EXPECT_EQ(unrestored(before_), "");
    EXPECT_TRUE(eventually([&] { return daemon_->descriptorCount() == idleDescriptors_; }))
        << daemon_->descriptorCount() << " descriptors, " << idleDescriptors_ << " when idle";
    EXPECT_TRUE(daemon_->children().empty()) << "a child of the daemon is left, or a zombie";
    simctl({"faults", "clear"});
    return error;
  }

  std::size_t idleDescriptors_ = 0;
};

TEST_F(ToolFaults, ARunawayToolIsKilledWithItsGroupAtTheTimeLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> action;
  } const cases[] = {
      {"hangs", {"hang"}},
      {"hangs ignoring SIGTERM", {"hang", "--ignore-term"}},
      {"exits, its child keeps the output open", {"fork", "--ignore-term"}},
      {"writes without end", {"flood"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> fault{"--tool", "route", "--exact", FirstAdd};
    fault.insert(fault.end(), c.action.begin(), c.action.end());
    Json faulted;
    double seconds = 0;
    const std::string error = activateAgainst(fault, faulted, seconds);
    EXPECT_EQ(error.rfind("/sbin/route failed: ", 0), 0u) << error;
    ASSERT_TRUE(faulted.contains("pid"));
    const pid_t group = faulted["pid"].get<pid_t>();  // the tool leads a group of its own
    EXPECT_TRUE(processGroupGone(group));
    if (faulted.contains("child")) {
      EXPECT_TRUE(processGone(faulted["child"].get<pid_t>()));
    }
    std::printf("tool that %s: activation answered after %.2f s: %.120s\n", c.name, seconds, error.c_str());
  }
}

TEST_F(ToolFaults, GarbageOrTenMegabytesFailTheLeaseCleanly) {
  const std::string tenMegabytes = std::to_string(10 * 1024 * 1024);
  struct Case {
    std::vector<std::string> fault;
    const char* error;  // how the failure text begins
  } const cases[] = {
      // Junk lines are service names like any other: the DNS read of the first one fails.
      {{"--tool", "networksetup", "--exact", "-listallnetworkservices", "garbage"},
       "/usr/sbin/networksetup failed: exit status 4: \x1b[0m%%%% Segmentation fault is not a recognized"},
      {{"--tool", "networksetup", "--exact", "-getdnsservers Wi-Fi", "garbage"}, "unrecognized DNS configuration"},
      {{"--tool", "route", "--exact", "-n get -inet -ifscope en0 1.1.1.1", "garbage"},
       "physical inet egress was captured by another interface"},
      {{"--tool", "networksetup", "--exact", "-listallnetworkservices", "flood", "--bytes", tenMegabytes},
       "unsupported network service list"},
      {{"--tool", "networksetup", "--exact", "-getdnsservers Wi-Fi", "flood", "--bytes", tenMegabytes, "--output",
        "Wi-Fi: 192.168.1.1 \\xff\\n"},
       "unrecognized DNS configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault[3] + " " + c.fault[4]);
    Json faulted;
    double seconds = 0;
    const std::string error = activateAgainst(c.fault, faulted, seconds);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(faulted.contains("fault")) << "the fault never fired";
  }
}

TEST_F(ToolFaults, ToolsStartWithNoSignalBlockedOrIgnored) {
  // The daemon itself blocks nothing but ignores SIGPIPE, and was started ignoring SIGINT and
  // SIGQUIT as a background job: none of that may reach a tool.
  Lease lease = Lease::open();
  auto prepared = lease.prepare();
  ASSERT_TRUE(prepared.ok() && prepared->ok);
  auto activated = lease.activate();
  ASSERT_TRUE(activated.ok() && activated->ok);
  lease.stop();
  lease.close();
  const auto runs = daemon_->toolRuns();
  ASSERT_FALSE(runs.empty());
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below SIGRTMIN) ignored in
  // every child; no program can use them, so they are not counted here.
  const unsigned long long reserved = (1ull << 31) | (1ull << 32);
  for (const auto& run : runs) {
    SCOPED_TRACE(argumentText(run));
    EXPECT_EQ(std::stoull(run["sigBlocked"].get<std::string>(), nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(run["sigIgnored"].get<std::string>(), nullptr, 16) & ~reserved, 0u);
  }
}

}  // namespace
}  // namespace e2e
