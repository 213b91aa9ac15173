// Malformed and awkward clients on the real control socket. Each gets a response or a close as
// the protocol says, the daemon stays up, and a bystander connected all along is still served.
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <cerrno>
#include <functional>
#include <optional>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

const std::string PrepareRequired = R"({"version":2,"ok":false,"error":"prepare required"})";
const std::string PingObject = R"({"version":2,"command":"ping"})";

// A ping padded with blanks to exactly `size` bytes before its line feed.
std::string paddedPing(std::size_t size) { return PingObject + std::string(size - PingObject.size(), ' '); }

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class ProtocolAbuseTest : public FlowTest {
 protected:
  ProtocolAbuseTest() : FlowTest({.daemonAtStart = true}) {}

  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bystander_ = RawConnection::connect();
    ASSERT_EQ(bystander_.ask("ping"), Json::parse(IdlePong));
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->alive());
    }
    FlowTest::TearDown();
  }

  // The daemon is up, the bystander's session is alive, and no tunnel is held.
  void expectStillServing() {
    EXPECT_TRUE(daemon_->alive());
    EXPECT_EQ(bystander_.ask("ping"), Json::parse(IdlePong)) << "the bystander is still served";
  }

  // Waits until no session holds the tunnel (a closed client's clean-up runs after its close).
  bool eventuallyIdle() {
    return eventually([] { return RawConnection::connect().ask("ping") == Json::parse(IdlePong); });
  }

  // Waits until the daemon has closed every connection but the bystander's: a client that closed
  // before the daemon even accepted it still has its server end listed, queued or accepted, until
  // its session has ended, and a session closes its end only after its clean-up.
  bool eventuallyOnlyTheBystander() {
    return eventually([] { return serverEndsOf(ControlSocketPath) == 2; });  // listener + bystander
  }

  RawConnection bystander_;
};

TEST_F(ProtocolAbuseTest, EachLineGetsItsResponseOrTheClose) {
  enum Ending { StaysOpen, Closed };
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> responses;
    Ending ending;
  } cases[] = {
      {"4095 bytes before the line feed", {paddedPing(4095) + "\n"}, {IdlePong}, StaysOpen},
      {"4096 bytes without a line feed", {paddedPing(4096) + "\n"}, {}, Closed},
      {"a megabyte without a line feed", {std::string(1 << 20, 'a')}, {}, Closed},
      {"NUL after the object", {PingObject + std::string(1, '\0') + "\n"}, {}, Closed},
      {"NUL inside a string", {R"({"version":2,"command":"pi)" + std::string(1, '\0') + R"(ng"})" "\n"}, {}, Closed},
      {"escaped NUL in the command", {R"({"version":2,"command":"ping\u0000"})" "\n"}, {}, Closed},
      {"invalid UTF-8 in the command", {"{\"version\":2,\"command\":\"ping\xff\"}\n"}, {}, Closed},
      {"overlong UTF-8 in a member name", {"{\"version\":2,\"command\":\"ping\",\"\xc0\xaf\":1}\n"}, {}, Closed},
      {"deep nesting in an extra member", {R"({"version":2,"command":"ping","x":)" + nested(2000) + "}\n"}, {}, Closed},
      {"deep nesting as the version", {R"({"command":"ping","version":)" + nested(2000) + "}\n"}, {}, Closed},
      {"unclosed nesting", {std::string(4000, '{') + "\n"}, {}, Closed},
      {"repeated command: the last wins", {R"({"version":2,"command":"stop","command":"ping"})" "\n"}, {IdlePong}, StaysOpen},
      {"repeated version: the last wins", {R"({"version":3,"version":2,"command":"ping"})" "\n"}, {IdlePong}, StaysOpen},
      {"repeated version in another case", {R"({"version":2,"Version":2,"command":"ping"})" "\n"}, {}, Closed},
      {"version beyond 64 bits", {R"({"version":18446744073709551618,"command":"ping"})" "\n"}, {}, Closed},
      {"version below 64 bits", {R"({"version":-9223372036854775809,"command":"ping"})" "\n"}, {}, Closed},
      {"version 1e400", {R"({"version":1e400,"command":"ping"})" "\n"}, {}, Closed},
      {"version 2.0", {R"({"version":2.0,"command":"ping"})" "\n"}, {}, Closed},
      {"version as text", {R"({"version":"2","command":"ping"})" "\n"}, {}, Closed},
      {"two requests in one write", {requestLine("ping") + requestLine("activate")}, {IdlePong, PrepareRequired}, StaysOpen},
      {"white space around, CR LF", {" \t" + PingObject + " \r\n"}, {IdlePong}, StaysOpen},
      {"an empty line", {"\n"}, {}, Closed},
      {"a bad line before a good one", {"{\n" + requestLine("ping")}, {}, Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client = RawConnection::connect();
    for (const auto& w : c.writes) client.send(w);  // may fail once the daemon has closed
    for (const auto& expected : c.responses) EXPECT_EQ(client.line(), expected);
    if (c.ending == Closed) {
      const auto rest = client.rest();
      EXPECT_TRUE(rest.closed);
      EXPECT_EQ(rest.bytes, "");
    } else {
      EXPECT_EQ(client.ask("ping"), Json::parse(IdlePong)) << "still open";
    }
    expectStillServing();
  }
}

TEST_F(ProtocolAbuseTest, OneBytePerWrite) {
  RawConnection client = RawConnection::connect();
  const std::string request = requestLine("activate") + requestLine("ping");
  for (char byte : request) {
    ASSERT_TRUE(client.send(std::string(1, byte)));
    std::this_thread::sleep_for(1ms);  // separate reads on the daemon's side, not a timing check
  }
  EXPECT_EQ(client.line(), PrepareRequired);
  EXPECT_EQ(client.line(), IdlePong);
  expectStillServing();
}

// End of stream after a request ends the session. The request may have been taken up already,
// and then its response may or may not get out before the close: the client sees either the
// whole response line or nothing, never a part, and a tunnel made meanwhile is rolled back.
TEST_F(ProtocolAbuseTest, HalfClosedClientGetsTheWholeResponseOrNothing) {
  for (const char* command : {"ping", "prepare"}) {
    SCOPED_TRACE(command);
    for (int i = 0; i < 10; ++i) {
      RawConnection client = RawConnection::connect();
      ASSERT_TRUE(client.send(requestLine(command)));
      ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
      auto rest = client.rest();
      EXPECT_TRUE(rest.closed);
      if (!rest.bytes.empty()) {
        ASSERT_EQ(rest.bytes.back(), '\n');
        Json response = Json::parse(rest.bytes, nullptr, false);
        EXPECT_EQ(response["ok"], true) << rest.bytes;
        EXPECT_EQ(client.descriptors().size(), std::string(command) == "prepare" ? 1u : 0u);
      }
      client = RawConnection();  // our copy of the tunnel goes too
      ASSERT_TRUE(eventuallyIdle());
      EXPECT_EQ(unrestored(before_), "");
      // After each client, not once at the end: twenty clients can outlast the bystander's
      // idle read limit on a loaded machine, and the daemon would rightly drop it.
      expectStillServing();
    }
  }
}

TEST_F(ProtocolAbuseTest, ClientThatLeavesBeforeItsTunnelArrives) {
  struct Case {
    const char* name;
    std::function<void(RawConnection&)> leave;
  } cases[] = {
      {"closes right after asking", [](RawConnection&) {}},
      {"closes with the descriptor still in flight",
       [](RawConnection& client) {
         pollfd p{client.fd(), POLLIN, 0};
         ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the response is queued, unread";
       }},
      {"reads the line but refuses the descriptor",
       [](RawConnection& client) {
         pollfd p{client.fd(), POLLIN, 0};
         ASSERT_EQ(::poll(&p, 1, 30000), 1);
         char buf[4096];
         iovec iov{buf, sizeof buf};
         msghdr msg{};
         msg.msg_iov = &iov;
         msg.msg_iovlen = 1;  // no room for ancillary data: the kernel drops the descriptor
         EXPECT_GT(::recvmsg(client.fd(), &msg, 0), 0);
         EXPECT_TRUE(msg.msg_flags & MSG_CTRUNC);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConnection client = RawConnection::connect();
      ASSERT_TRUE(client.send(requestLine("prepare")));
      c.leave(client);
    }
    // The daemon's copy is closed by the rollback and the client's went with its socket: the
    // kernel interface is gone, the claim is free and the network is as before.
    EXPECT_TRUE(eventuallyOnlyTheBystander()) << "the leaving client's session ends";
    EXPECT_TRUE(eventuallyIdle());
    EXPECT_TRUE(eventually([] { return ::if_nametoindex("utun4") == 0; })) << "no copy of the tunnel survives";
    EXPECT_EQ(unrestored(before_), "");
    expectStillServing();
  }
  RawConnection next = RawConnection::connect();
  const Json prepared = next.ask("prepare");
  EXPECT_EQ(prepared["ok"], true) << prepared;
  EXPECT_EQ(prepared["interface"], "utun4") << "the first free unit again";
  EXPECT_EQ(next.ask("stop")["ok"], true);
}

// A client that writes requests and never reads its responses fills its socket; the daemon's
// write gives up after its time-out and ends that session, while others are served meanwhile.
TEST_F(ProtocolAbuseTest, ClientThatNeverReadsIsDropped) {
  RawConnection hog = RawConnection::connect();
  ASSERT_EQ(::fcntl(hog.fd(), F_SETFL, ::fcntl(hog.fd(), F_GETFL) | O_NONBLOCK), 0);
  std::string pings;
  for (int i = 0; i < 1000; ++i) pings += requestLine("ping");
  bool stalled = false;
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + HangBound;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    if (::send(hog.fd(), pings.data(), pings.size(), MSG_NOSIGNAL) >= 0) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      dropped = true;  // EPIPE or ECONNRESET: the daemon closed the connection
      break;
    }
    if (!stalled) {
      stalled = true;
      expectStillServing();  // while the hog's session is stuck in its write
    }
    pollfd p{hog.fd(), POLLOUT, 0};
    ::poll(&p, 1, 1000);
  }
  EXPECT_TRUE(stalled) << "the daemon stopped reading once its responses could not be written";
  EXPECT_TRUE(dropped) << "the daemon closed the connection";
  expectStillServing();
}

}  // namespace
}  // namespace e2e
