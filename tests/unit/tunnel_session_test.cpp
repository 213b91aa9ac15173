// Sessions over socket pairs, with the system replaced by a modelled network (FakeNetwork).
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_network.hpp"
#include "mactun/control_protocol.hpp"
#include "mactun/daemon_state.hpp"
#include "mactun/json.hpp"
#include "mactun/tunnel_session.hpp"

namespace mactun {
namespace {

using namespace std::chrono_literals;

// The client end of a session: raw request lines out, response lines (and a descriptor) in.
class TestClient {
 public:
  explicit TestClient(UniqueFD fd) : fd_(std::move(fd)) {}

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void request(std::string_view command) {
    send(R"({"version":2,"command":")" + std::string(command) + "\"}\n");
  }

  // The next response line, or nothing at end of stream. A passed descriptor lands in `received`.
  std::optional<std::string> response(std::chrono::milliseconds wait = 10s) {
    std::string line;
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        ADD_FAILURE() << "no response in time";
        return std::nullopt;
      }
      char byte;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      int flags = 0;
#ifdef MSG_CMSG_CLOEXEC
      flags |= MSG_CMSG_CLOEXEC;  // Linux only
#endif
      const ssize_t n = ::recvmsg(fd_.get(), &msg, flags);
      if (n <= 0) return std::nullopt;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
          received.reset(fd);
        }
      }
      if (byte == '\n') return line;
      line.push_back(byte);
    }
  }

  // Whether the daemon has closed the connection (end of stream, nothing more sent). A close
  // that left our bytes unread is a reset.
  bool closedByPeer(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  void close() { fd_.reset(); }
  // Ends the client's side of the stream; the daemon's side stays readable.
  void shutdownWrite() { ASSERT_EQ(::shutdown(fd_.get(), SHUT_WR), 0); }

  UniqueFD received;

 private:
  UniqueFD fd_;
};

Json parsed(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return Json();
  auto j = parseJson(*line);
  EXPECT_TRUE(j.ok()) << *line;
  return j.ok() ? *j : Json();
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : net_(FakeNetwork::typical()), original_(net_.snapshot()) {
    sys_.recoverNetwork = [this] {
      ++recoveries_;
      return recoveryFailure_;
    };
    sys_.currentPhysical = [this]() -> Result<PhysicalNetwork> { return physical_; };
    sys_.rejectCompetingTunnel = [] { return Error(); };
    sys_.createUTUN = [this]() -> Result<TunnelFile> {
      auto p = makePipe();
      if (!p.ok()) return p.error();
      tunnelEnds_.push_back(std::move(p->write));
      return finishTunnel(std::move(p->read), FakeNetwork::Tunnel);
    };
    sys_.interfaceIndex = [](const std::string&) -> Result<std::int64_t> { return FakeNetwork::TunnelIndex; };
    sys_.newTransaction = [this](Journal initial, PhysicalNetwork prepared) {
      NetworkTransaction t;
      t.state = std::move(initial);
      t.physical = std::move(prepared);
      t.save = [this](const Journal& j) {
        saved_ = j;
        return Error();
      };
      t.clear = [] { return Error(); };
      t.ownsInterface = [this](const std::string& name, std::int64_t index) { return net_.owns(name, index); };
      return t;
    };
    sys_.scopedRunner = [this](const CancelScope& scope) {
      return Runner([this, scope](std::string_view path, const std::vector<std::string>& args) -> Result<std::string> {
        while (blockActivation_ && !scope.done()) {
          pollfd ended{scope.waitFD(), POLLIN, 0};
          ::poll(&ended, 1, pollTimeoutMs(scope.deadline()));
        }
        if (scope.done()) return Error::wrap(std::string(path) + " failed: ", scope.reason(), ": ");
        return lockedRun().run(path, args);
      });
    };
    sys_.systemRunner = [this] { return lockedRun(); };
    sys_.physicalUnchanged = [this](const PhysicalNetwork&) { return !watchFires_.load(); };
    sys_.watchPeriod = 5ms;
    physical_ = FakeNetwork::typicalPhysical();
  }

  ~SessionTest() override {
    signalScope_.cancel();
    for (auto& t : sessions_) t.join();
  }

  // The session thread runs tools while the test thread looks at the network: one lock for both.
  Runner lockedRun() {
    return Runner([this](std::string_view path, const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> lock(netMu_);
      return net_.run().run(path, args);
    });
  }
  std::size_t logSize() {
    std::lock_guard<std::mutex> lock(netMu_);
    return net_.log.size();
  }
  NetworkSnapshot snapshot() {
    std::lock_guard<std::mutex> lock(netMu_);
    return net_.snapshot();
  }

  // Starts a session on a new connection and returns its client end. `before` is on the wire
  // before the session starts; `sessionEnd` gets a second handle on the session's end.
  TestClient connect(std::string_view before = {}, UniqueFD* sessionEnd = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (const int fd : fds) EXPECT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    TestClient client{UniqueFD(fds[1])};
    if (!before.empty()) client.send(before);
    if (sessionEnd != nullptr) sessionEnd->reset(::fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
    auto connection = ControlConnection::adopt(UniqueFD(fds[0]));
    EXPECT_TRUE(connection.ok()) << connection.error().text();
    sessions_.emplace_back([this, connection = std::move(*connection)]() mutable {
      handle(state_, sys_, signalScope_, std::move(connection));
    });
    return client;
  }

  // Waits until the session has read every byte sent to it so far: none is left on its end.
  static bool readAll(const UniqueFD& sessionEnd) {
    for (int i = 0; i < 10000; ++i, std::this_thread::sleep_for(1ms)) {
      int unread = 1;
      if (::ioctl(sessionEnd.get(), FIONREAD, &unread) != 0) return false;
      if (unread == 0) return true;
    }
    return false;
  }

  void waitSessionsEnded() {
    for (auto& t : sessions_) t.join();
    sessions_.clear();
  }

  std::mutex netMu_;
  FakeNetwork net_;
  NetworkSnapshot original_;
  Daemon state_{501};
  SessionSystem sys_;
  CancelScope signalScope_ = CancelScope::background().child();
  PhysicalNetwork physical_;
  Error recoveryFailure_;
  int recoveries_ = 0;
  Journal saved_;
  bool blockActivation_ = false;
  std::atomic<bool> watchFires_{false};
  std::vector<UniqueFD> tunnelEnds_;
  std::vector<std::thread> sessions_;
};

TEST_F(SessionTest, PingOnAnIdleDaemonHasOnlyVersionAndOK) {
  TestClient c = connect();
  c.request("ping");
  EXPECT_EQ(c.response(), R"({"version":2,"ok":true})");
  c.close();
  waitSessionsEnded();
  EXPECT_EQ(logSize(), 0u);
}

TEST_F(SessionTest, FullLeaseRestoresTheNetwork) {
  TestClient c = connect();
  c.request("prepare");
  const Json prepared = parsed(c.response());
  EXPECT_EQ(prepared.dump(),
            R"({"version":2,"ok":true,"interface":"utun6","mtu":1280,"physical_interface":"en0","physical_index":6,"gateway":"192.168.1.1","busy":true})");
  ASSERT_TRUE(c.received.valid());
  EXPECT_NE(::fcntl(c.received.get(), F_GETFL) & O_NONBLOCK, 0) << "the tunnel descriptor stays non-blocking";

  c.request("activate");
  EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})");
  EXPECT_NE(snapshot(), original_);
  const std::size_t commands = logSize();
  c.request("activate");  // a second activate runs nothing
  EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})");
  EXPECT_EQ(logSize(), commands);

  c.request("stop");
  EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})") << "the claim is given back after the response";
  EXPECT_TRUE(c.closedByPeer());
  waitSessionsEnded();
  EXPECT_EQ(snapshot(), original_);
  EXPECT_TRUE(state_.claim()) << "claim released";
}

// One row per transition of the lease rules: the requests of one connection (and raw bytes
// behind them), the responses expected for them, and whether the daemon closes the connection
// afterwards; a connection that stays open still answers a ping.
TEST_F(SessionTest, LeaseRules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> responses;
    bool closes;
    std::string tail = "";       // raw bytes sent after the requests
    bool endsStream = false;     // then the client's end of the stream
  };
  const Case cases[] = {
      {"activate before prepare keeps the session open",
       {"activate", "ping"},
       {R"({"version":2,"ok":false,"error":"prepare required"})", R"({"version":2,"ok":true})"},
       false},
      {"stop before prepare succeeds and closes", {"stop"}, {R"({"version":2,"ok":true})"}, true},
      {"a second prepare fails and ends the lease",
       {"prepare", "prepare"},
       {"", R"({"version":2,"ok":false,"error":"tunnel already prepared","busy":true})"},
       true},
      {"commands are case-sensitive: no response, closed", {"Ping"}, {}, true},
      {"a partial line at the end of the stream is not answered",
       {"ping"},
       {R"({"version":2,"ok":true})"},
       true,
       R"({"version":2,"command":"ping"})",
       true},
      {"4096 bytes without a line feed: no response, closed", {}, {}, true, std::string(4096, ' ')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestClient c = connect();
    for (const std::string& command : tc.lines) c.request(command);
    if (!tc.tail.empty()) c.send(tc.tail);
    if (tc.endsStream) c.shutdownWrite();
    for (const std::string& want : tc.responses) {
      auto got = c.response();
      ASSERT_TRUE(got.has_value());
      if (!want.empty()) {
        EXPECT_EQ(*got, want);
      }
    }
    if (tc.closes) {
      EXPECT_TRUE(c.closedByPeer());
    } else {
      c.request("ping");
      EXPECT_EQ(c.response(), R"({"version":2,"ok":true})");
    }
    c.close();
    waitSessionsEnded();
    EXPECT_EQ(snapshot(), original_);
    EXPECT_TRUE(state_.claim());
    state_.release();
  }
}

// The lease clock runs from the connection's start; once it has run out, a request that is
// already waiting on the socket is not answered.
TEST_F(SessionTest, ExpiredLeaseIsNotAnsweredEvenWithARequestWaiting) {
  sys_.leaseTimeout = 0s;
  TestClient c = connect(R"({"version":2,"command":"ping"})" "\n");
  EXPECT_TRUE(c.closedByPeer()) << "closed without a response";
}

// A ping runs no tool, so it is answered while the watch's check runs; the requests that run
// tools wait for the check, in order, and a check that finds a change ends the lease after all.
TEST_F(SessionTest, PingDuringTheWatchsCheckIsAnsweredAtOnce) {
  for (const bool networkChanged : {false, true}) {
    SCOPED_TRACE(networkChanged ? "the check finds a change" : "the check passes");
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool checking = false;
      bool open = false;
      void let(bool& flag) {
        std::lock_guard<std::mutex> lock(mu);
        flag = true;
        cv.notify_all();
      }
      void await(const bool& flag) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return flag; });
      }
    } gate;
    // Lets the check go on every way out of this iteration, so that the session can be joined.
    const auto letGo = [&gate] { gate.let(gate.open); };
    struct OnExit {
      std::function<void()> f;
      ~OnExit() { f(); }
    } release{letGo};
    sys_.physicalUnchanged = [&gate, networkChanged](const PhysicalNetwork&) {
      gate.let(gate.checking);
      gate.await(gate.open);
      return !networkChanged;
    };

    UniqueFD sessionEnd;
    TestClient c = connect({}, &sessionEnd);
    c.request("prepare");
    ASSERT_TRUE(parsed(c.response())["ok"].get<bool>());
    gate.await(gate.checking);
    c.request("ping");
    EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})") << "answered while the check runs";
    const std::size_t toolsBefore = logSize();
    c.request("activate");
    c.request("ping");
    ASSERT_TRUE(readAll(sessionEnd)) << "both requests wait in the session";
    EXPECT_EQ(logSize(), toolsBefore) << "no tool runs while the check runs";
    letGo();
    if (networkChanged) {
      EXPECT_TRUE(c.closedByPeer()) << "the lease ends without answering the activation";
    } else {
      EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})");
      EXPECT_GT(logSize(), toolsBefore) << "activation ran its tools once the check was over";
      EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})");
      c.request("stop");
      EXPECT_EQ(c.response(), R"({"version":2,"ok":true,"busy":true})");
    }
    waitSessionsEnded();
    EXPECT_EQ(snapshot(), original_);
    EXPECT_TRUE(state_.claim());
    state_.release();
  }
}

TEST_F(SessionTest, SecondSessionIsRefusedAsBusyUntilTheFirstEnds) {
  TestClient a = connect();
  a.request("prepare");
  ASSERT_TRUE(parsed(a.response())["ok"].get<bool>());

  TestClient b = connect();
  b.request("prepare");
  EXPECT_EQ(b.response(), R"({"version":2,"ok":false,"error":"another tunnel session is active","reason":"busy","busy":true})");
  b.request("ping");
  EXPECT_EQ(b.response(), R"({"version":2,"ok":true,"busy":true})") << "B stays open";

  a.request("stop");
  ASSERT_TRUE(a.response().has_value());
  EXPECT_TRUE(a.closedByPeer());
  // A's session releases its claim in its clean-up, before it ends: once it has ended, B's
  // next prepare succeeds.
  sessions_.front().join();
  sessions_.erase(sessions_.begin());
  b.request("prepare");
  EXPECT_TRUE(parsed(b.response())["ok"].get<bool>());
  EXPECT_TRUE(b.received.valid());
}

TEST_F(SessionTest, FailedActivationAnswersThenClosesAndRollsBack) {
  TestClient c = connect();
  c.request("prepare");
  ASSERT_TRUE(c.response().has_value());
  {
    std::lock_guard<std::mutex> lock(netMu_);
    net_.failNth({"/sbin/route", "-n", "add", "-inet", "-net"}, 2);
  }
  c.request("activate");
  const Json r = parsed(c.response());
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("/sbin/route failed: ")) << r.dump();
  EXPECT_TRUE(c.closedByPeer());
  waitSessionsEnded();
  EXPECT_EQ(snapshot(), original_);
}

TEST_F(SessionTest, ChangedPhysicalNetworkBeforeActivateFails) {
  TestClient c = connect();
  c.request("prepare");
  ASSERT_TRUE(c.response().has_value());
  physical_.gateway = "192.168.1.254";
  c.request("activate");
  EXPECT_EQ(c.response(), R"({"version":2,"ok":false,"error":"physical network changed","busy":true})");
  EXPECT_TRUE(c.closedByPeer());
  waitSessionsEnded();
  EXPECT_EQ(snapshot(), original_);
}

TEST_F(SessionTest, FailingPrepareAfterTunnelCreationNamesTheInterface) {
  {
    std::lock_guard<std::mutex> lock(netMu_);
    net_.failNth({"/sbin/ifconfig"}, 1);
  }
  TestClient c = connect();
  c.request("prepare");
  const Json r = parsed(c.response());
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["interface"], "utun6");
  EXPECT_FALSE(r.contains("mtu"));
  EXPECT_FALSE(c.received.valid()) << "no descriptor with a failure";
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(SessionTest, RecoveryErrorIsReportedUntilALaterSuccess) {
  recoveryFailure_ = Error::msg("invalid recovery journal");
  TestClient a = connect();
  a.request("prepare");
  EXPECT_EQ(a.response(), R"({"version":2,"ok":false,"error":"invalid recovery journal","busy":true,"recovery_error":"invalid recovery journal"})");
  EXPECT_TRUE(a.closedByPeer());
  waitSessionsEnded();

  TestClient b = connect();
  b.request("ping");
  EXPECT_EQ(b.response(), R"({"version":2,"ok":true,"recovery_error":"invalid recovery journal"})");
  recoveryFailure_ = Error();
  b.request("prepare");
  EXPECT_FALSE(parsed(b.response()).contains("recovery_error"));
}

TEST_F(SessionTest, StopWhoseRollbackFailsReportsItAndKeepsTheJournal) {
  TestClient c = connect();
  c.request("prepare");
  ASSERT_TRUE(c.response().has_value());
  c.request("activate");
  ASSERT_TRUE(c.response().has_value());
  {
    std::lock_guard<std::mutex> lock(netMu_);
    net_.failNth({"/usr/sbin/networksetup", "-setdnsservers"}, 1);
  }
  c.request("stop");
  const Json r = parsed(c.response());
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("/usr/sbin/networksetup failed: "));
  EXPECT_EQ(r["recovery_error"], r["error"]);
  EXPECT_TRUE(c.closedByPeer());
  waitSessionsEnded();
  EXPECT_FALSE(saved_.dns.empty()) << "the journal still lists the changes";
}

// Ways a lease ends without a response: each must still roll everything back.
TEST_F(SessionTest, LeaseEndsWithoutResponseAndRollsBack) {
  enum class How { Silence, Disconnect, Watch, DaemonStop, BadLineDuringActivation };
  for (How h : {How::Silence, How::Disconnect, How::Watch, How::DaemonStop, How::BadLineDuringActivation}) {
    SCOPED_TRACE(static_cast<int>(h));
    net_ = FakeNetwork::typical();
    signalScope_ = CancelScope::background().child();
    watchFires_ = false;
    blockActivation_ = h == How::BadLineDuringActivation;
    // The silence's limit runs from every response, so the prepare and the activation before
    // the silence must each be read within it too: 300 ms was outrun once under
    // ThreadSanitizer on a loaded machine; 3 s is far beyond any such stall and quick to wait.
    sys_.leaseTimeout = h == How::Silence ? 3s : 30s;

    TestClient c = connect();
    c.request("prepare");
    ASSERT_TRUE(c.response().has_value());
    if (h != How::BadLineDuringActivation) {
      c.request("activate");
      ASSERT_TRUE(c.response().has_value());
      ASSERT_NE(snapshot(), original_);
    }
    switch (h) {
      case How::Silence: break;
      case How::Disconnect: c.close(); break;
      case How::Watch: watchFires_ = true; break;
      case How::DaemonStop: signalScope_.cancel(); break;
      case How::BadLineDuringActivation:
        c.request("activate");
        c.send("not json\n");
        break;
    }
    if (h == How::BadLineDuringActivation) {
      // The activation is cut short; its response races the close and may or may not arrive.
      while (c.response().has_value()) {
      }
    } else if (h != How::Disconnect) {
      EXPECT_TRUE(c.closedByPeer()) << "closed without a response";
    }
    waitSessionsEnded();
    EXPECT_EQ(snapshot(), original_);
    EXPECT_TRUE(state_.claim());
    state_.release();
  }
}

TEST(DaemonState, ClaimIsExclusiveAndRecoveryResultTracksTheLastOutcome) {
  Daemon d(501);
  std::atomic<int> winners{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { winners += d.claim() ? 1 : 0; });
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners.load(), 1);
  StatusCopy fresh;
  EXPECT_TRUE(d.status(fresh).busy);
  d.release();
  EXPECT_TRUE(d.claim());

  d.recoveryResult(Error::msg("boom"));
  d.recoveryResult(Error());
  StatusCopy cleared;
  EXPECT_EQ(d.status(cleared).recoveryError, "");
  d.recoveryResult(Error());
  d.recoveryResult(Error::msg("boom"));
  StatusCopy failed;
  EXPECT_EQ(d.status(failed).recoveryError, "boom");
}

// A session reads the status through one copy for its whole life: the copy must follow every
// change, and a change the copy has not seen must never be hidden by one it has.
TEST(DaemonState, OneCopyFollowsEveryChange) {
  Daemon d(501);
  StatusCopy copy;
  struct Step {
    const char* name;
    std::function<void()> change;
    bool busy;
    const char* recoveryError;
  } steps[] = {
      {"nothing yet", [] {}, false, ""},
      {"claimed", [&] { d.claim(); }, true, ""},
      {"a failed rollback", [&] { d.recoveryResult(Error::msg("rollback failed")); }, true, "rollback failed"},
      {"released", [&] { d.release(); }, false, "rollback failed"},
      {"the same failure again", [&] { d.recoveryResult(Error::msg("rollback failed")); }, false, "rollback failed"},
      {"a success clears it", [&] { d.recoveryResult(Error()); }, false, ""},
      {"a refused claim changes nothing", [&] { d.claim(); d.claim(); }, true, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const DaemonStatus& seen = d.status(copy);
    EXPECT_EQ(seen.busy, step.busy);
    EXPECT_EQ(seen.recoveryError, step.recoveryError);
    EXPECT_EQ(&seen, &copy.status) << "read through the copy";
  }
}

// Copies read while claims come and go on other threads never show a status that was never
// there (ThreadSanitizer checks the reads against the writes).
TEST(DaemonState, CopiesReadWhileOthersChangeTheStatus) {
  Daemon d(501);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (d.claim()) {
        d.recoveryResult(i % 2 ? Error::msg("odd") : Error());
        d.release();
      }
    }
    done = true;
  });
  StatusCopy copy;
  while (!done) {
    const DaemonStatus& seen = d.status(copy);
    EXPECT_TRUE(seen.recoveryError.empty() || seen.recoveryError == "odd") << seen.recoveryError;
  }
  changer.join();
  EXPECT_FALSE(d.status(copy).busy) << "the last release is seen";
}

}  // namespace
}  // namespace mactun
