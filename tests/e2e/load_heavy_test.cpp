// Load on the real daemon: the session limit under pressure, and long runs of connections and
// leases after which the daemon's descriptors, threads, children and memory are back where they
// were when it was idle.
#include <net/if.h>

#include <iostream>
#include <optional>
#include <thread>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

constexpr int SessionLimit = 16;
constexpr int ConnectionCycles = 10000;
constexpr int LeaseCycles = 1000;
constexpr int ActivateEvery = 20;  // every 20th lease also activates
// Resident memory may move a little with the allocator's caches; a leak of even a few hundred
// bytes per cycle would exceed this after thousands of cycles.
constexpr long MemoryToleranceKiB = 1024;

class LoadHeavyTest : public FlowTest {
 protected:
  LoadHeavyTest() : FlowTest({.daemonAtStart = true}) {}

  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startThreads_ = figuresOf(daemon_->pid()).threads;
  }

  // One session that pings and hangs up; true when it was answered.
  static bool pingOnce() {
    RawConnection client = RawConnection::connect();
    return client.ask("ping")["ok"] == true;
  }

  // prepare, optionally activate, stop; true when every step succeeded and the daemon closed.
  static bool leaseOnce(bool activate) {
    RawConnection client = RawConnection::connect();
    Json prepared = client.ask("prepare");
    if (prepared["ok"] != true || client.descriptors().size() != 1) {
      ADD_FAILURE() << "prepare: " << prepared;
      return false;
    }
    client.descriptors().clear();  // our copy of the tunnel
    if (activate) {
      Json activated = client.ask("activate");
      if (activated["ok"] != true) {
        ADD_FAILURE() << "activate: " << activated;
        return false;
      }
    }
    Json stopped = client.ask("stop");
    if (stopped["ok"] != true) {
      ADD_FAILURE() << "stop: " << stopped;
      return false;
    }
    // The claim is given back before the close, so the next lease is not refused as busy.
    return client.rest().closed;
  }

  // The daemon's figures once it has finished every session: its threads are back to those it
  // started with (a session's thread ends after its connection and tunnel are closed) and no tool
  // runs. Descriptors and threads are exact, so a later measurement waits for the idle ones;
  // memory is read then.
  ProcessFigures settledFigures(const ProcessFigures* like = nullptr) {
    eventually([&] {
      const ProcessFigures now = figuresOf(daemon_->pid());
      if (now.children != 0 || now.threads != startThreads_) return false;
      return like == nullptr || now.descriptors == like->descriptors;
    });
    return figuresOf(daemon_->pid());
  }

  // Runs a little of everything once, so that lazily made state (allocator arenas, thread
  // stacks, the first tunnel) counts as idle, and returns the idle figures.
  ProcessFigures warmUpAndMeasure() {
    {
      std::vector<RawConnection> held;
      for (int i = 0; i < SessionLimit; ++i) {
        held.push_back(RawConnection::connect());
        EXPECT_EQ(held.back().ask("ping"), Json::parse(IdlePong));
      }
    }
    for (int i = 0; i < 20; ++i) pingOnce();
    EXPECT_TRUE(leaseOnce(true));
    EXPECT_TRUE(leaseOnce(false));
    return settledFigures();
  }

  void expectBackToIdle(const ProcessFigures& idle, const char* after) {
    const ProcessFigures now = settledFigures(&idle);
    std::cout << "idle: " << idle << "\nafter " << after << ": " << now << std::endl;
    RecordProperty("idle", ::testing::PrintToString(idle.descriptors) + " fds, " + std::to_string(idle.threads) +
                               " threads, " + std::to_string(idle.rssKiB) + " KiB");
    RecordProperty(after, ::testing::PrintToString(now.descriptors) + " fds, " + std::to_string(now.threads) +
                              " threads, " + std::to_string(now.rssKiB) + " KiB");
    EXPECT_EQ(now.descriptors, idle.descriptors);
    EXPECT_EQ(now.threads, idle.threads);
    EXPECT_EQ(now.children, 0u) << "no tool left running or unreaped";
    EXPECT_LE(now.rssKiB, idle.rssKiB + MemoryToleranceKiB);
  }

  long startThreads_ = 0;
};

TEST_F(LoadHeavyTest, SixteenSessionsAndNoMore) {
  std::vector<RawConnection> held;
  for (int i = 0; i < SessionLimit; ++i) {
    held.push_back(RawConnection::connect());
    ASSERT_EQ(held.back().ask("ping"), Json::parse(IdlePong)) << "session " << i + 1 << " admitted";
  }
  // One of them holds the tunnel; the others still get the status, and busy when they ask.
  Json prepared = held[0].ask("prepare");
  ASSERT_EQ(prepared["ok"], true) << prepared;
  EXPECT_EQ(held[1].ask("prepare")["reason"], "busy");

  RawConnection seventeenth = RawConnection::connect();
  seventeenth.send(requestLine("ping"));
  const auto refused = seventeenth.rest();
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "") << "closed at once, without a word";

  for (int i = 1; i < SessionLimit; ++i) EXPECT_EQ(held[i].ask("ping")["busy"], true) << "session " << i + 1;
  held.back() = RawConnection();  // one ends: the next connection is admitted once its task is done
  RawConnection admitted;
  EXPECT_TRUE(eventually(
      [&] {
        admitted = RawConnection::connect();
        return admitted.ask("ping")["busy"] == true;
      }))
      << "admitted into the freed place";
  EXPECT_EQ(held[0].ask("stop")["ok"], true);
}

TEST_F(LoadHeavyTest, TenThousandConnectionsLeaveNothingBehind) {
  const ProcessFigures idle = warmUpAndMeasure();
  int answered = 0, closedUnanswered = 0;
  for (int i = 0; i < ConnectionCycles; ++i) {
    RawConnection client = RawConnection::connect();
    if (i % 2 == 0) continue;  // connect and hang up at once
    // A place may still be taken by a session that is ending; then the connection is closed
    // without a word, which is the other allowed answer.
    client.send(requestLine("ping"));
    auto line = client.line();
    if (line) {
      ASSERT_EQ(*line, IdlePong);
      ++answered;
    } else {
      ASSERT_TRUE(client.ended() && client.pending().empty()) << "cycle " << i;
      ++closedUnanswered;
    }
  }
  std::cout << ConnectionCycles << " connections: " << answered << " pings answered, " << closedUnanswered
            << " closed while the limit was reached" << std::endl;
  EXPECT_GT(answered, 0);
  expectBackToIdle(idle, "connections");
  EXPECT_TRUE(pingOnce());
}

TEST_F(LoadHeavyTest, ThousandLeasesLeaveNothingBehind) {
  const ProcessFigures idle = warmUpAndMeasure();
  int activated = 0;
  for (int i = 0; i < LeaseCycles; ++i) {
    const bool activate = i % ActivateEvery == 0;
    ASSERT_TRUE(leaseOnce(activate)) << "lease " << i;
    activated += activate;
  }
  std::cout << LeaseCycles << " leases, " << activated << " of them activated" << std::endl;
  expectBackToIdle(idle, "leases");
  EXPECT_TRUE(eventually([] { return ::if_nametoindex("utun4") == 0; }));
  EXPECT_EQ(unrestored(before_), "");
}

}  // namespace
}  // namespace e2e
