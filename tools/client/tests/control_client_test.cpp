// The client library against a fake helper on the other end of a socketpair.

#include "control_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

// Writes `text` in one send, with `descriptor` attached as SCM_RIGHTS when it is 0 or more:
// the way the helper writes a response.
void sendRaw(int socket, std::string_view text, int descriptor = -1) {
  // iovec takes a non-const pointer; sendmsg only reads the data.
  iovec data{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // Sized and aligned for exactly one descriptor, and attached only when one is sent.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  }
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that ends the test; a single
  // sendmsg must take the whole text.
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), ssize_t(text.size())) << std::strerror(errno);
}

// A single read of up to 4096 bytes: it blocks until data arrives, and gives an empty string on
// end of file or error.
std::string readAvailable(int fd) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

class FakeHelper : public ::testing::Test {
 protected:
  // A socketpair stands in for the helper's socket: one end becomes the client's Connection, the
  // other stays with the test as the helper's side.
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client_.emplace(Connection::adopt(OwnedFD(ends[0])));
    helper_.reset(ends[1]);
  }

  Connection& client() { return *client_; }
  int helper() { return helper_.get(); }
  // Closing the helper end makes the client see end of stream on receive and EPIPE on send.
  void hangUp() { helper_.reset(); }

 private:
  std::optional<Connection> client_;
  OwnedFD helper_;
};

TEST(ParseResponse, ReadsEveryMember) {
  auto prepared = parseResponse(
      R"({"version":2,"ok":true,"interface":"utun4","mtu":1280,"physical_interface":"en0",)"
      R"("physical_index":6,"gateway":"192.168.1.1","busy":true,"recovery_error":"route: not in table"})");
  ASSERT_TRUE(prepared.ok()) << prepared.error().text;
  EXPECT_TRUE(prepared->ok);
  EXPECT_EQ(prepared->interface, "utun4");
  EXPECT_EQ(prepared->mtu, 1280);
  EXPECT_EQ(prepared->physicalInterface, "en0");
  EXPECT_EQ(prepared->physicalIndex, 6);
  EXPECT_EQ(prepared->gateway, "192.168.1.1");
  EXPECT_TRUE(prepared->busy);
  EXPECT_EQ(prepared->recoveryError, "route: not in table");

  // A refusal still parses as a response: ok is false and the error and reason members carry why.
  auto refused = parseResponse(
      R"({"version":2,"ok":false,"error":"another tunnel session is active","reason":"busy","busy":true})");
  ASSERT_TRUE(refused.ok()) << refused.error().text;
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "another tunnel session is active");
  EXPECT_EQ(refused->reason, "busy");

  // A newer helper may add members; null leaves a member empty.
  auto lean = parseResponse(R"({"version":2,"ok":true,"gateway":null,"future":{"x":[1]}})");
  ASSERT_TRUE(lean.ok()) << lean.error().text;
  EXPECT_TRUE(lean->ok);
  EXPECT_EQ(lean->gateway, "");
  EXPECT_FALSE(lean->busy);
}

TEST(ParseResponse, RefusesWhatIsNotAVersion2Response) {
  // Each string breaks one rule: empty, not JSON, an array, data after the object, no version, no
  // ok, the wrong version, version or ok of the wrong type, a fractional MTU, an index too large,
  // and a number where a string belongs.
  const char* cases[] = {
      "",
      "ok",
      R"([{"version":2,"ok":true}])",
      R"({"version":2,"ok":true} {})",
      R"({"ok":true})",
      R"({"version":2})",
      R"({"version":3,"ok":true})",
      R"({"version":"2","ok":true})",
      R"({"version":2,"ok":"true"})",
      R"({"version":2,"ok":true,"mtu":1280.5})",
      R"({"version":2,"ok":true,"physical_index":18446744073709551615})",
      R"({"version":2,"ok":true,"interface":4})",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    auto response = parseResponse(line);
    EXPECT_FALSE(response.ok());
    // Malformed input must be a parse error, never taken for the helper hanging up.
    EXPECT_FALSE(response.error().endOfStream);
  }
}

TEST_F(FakeHelper, WritesOneRequestLinePerCommand) {
  struct Case {
    Command command;
    const char* wire;
  } cases[] = {
      {Command::Ping, "{\"version\":2,\"command\":\"ping\"}\n"},
      {Command::Prepare, "{\"version\":2,\"command\":\"prepare\"}\n"},
      {Command::Activate, "{\"version\":2,\"command\":\"activate\"}\n"},
      {Command::Stop, "{\"version\":2,\"command\":\"stop\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    // An empty optional from send means the command was written.
    ASSERT_FALSE(client().send(c.command).has_value());
    // The whole request line must already be in the socket, so one read on the helper side sees
    // all of it.
    EXPECT_EQ(readAvailable(helper()), c.wire);
  }
}

// Both responses are queued before any receive, so reading ahead must not move the second line's
// descriptor onto the first response.
TEST_F(FakeHelper, TheDescriptorBelongsToTheLineItCameWith) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  OwnedFD pipeRead(pipeEnds[0]);
  {
    OwnedFD pipeWrite(pipeEnds[1]);
    // Both responses wait in the socket before the client reads: a ping answer without a
    // descriptor, then a prepare answer with one.
    sendRaw(helper(), "{\"version\":2,\"ok\":true}\n");
    sendRaw(helper(), "{\"version\":2,\"ok\":true,\"interface\":\"utun7\",\"mtu\":1280,\"busy\":true}\n",
            pipeWrite.get());
  }  // the helper's copy is closed, as after a session's "stop"

  auto pong = client().receive();
  ASSERT_TRUE(pong.ok()) << pong.error().text;
  EXPECT_FALSE(pong->descriptor.valid());

  auto prepared = client().receive();
  ASSERT_TRUE(prepared.ok()) << prepared.error().text;
  EXPECT_EQ(prepared->interface, "utun7");
  ASSERT_TRUE(prepared->descriptor.valid());
  // The received descriptor must arrive close-on-exec, so tools the client spawns cannot inherit
  // it.
  EXPECT_NE(::fcntl(prepared->descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);

  // It is the very pipe the helper sent, and the response owns it.
  ASSERT_EQ(::write(prepared->descriptor.get(), "x", 1), 1);
  EXPECT_EQ(readAvailable(pipeRead.get()), "x");
  prepared->descriptor.reset();
  // Only the received copy still held the write side open, so an empty read proves that reset
  // closed it.
  EXPECT_EQ(readAvailable(pipeRead.get()), "") << "the received copy was not closed";
}

// The descriptor comes with a fragment that is not yet a line; the client must keep it until the
// newline completes the response.
TEST_F(FakeHelper, ReadsALineSplitOverSeveralWrites) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  OwnedFD pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);

  // The descriptor comes with the first piece; the client may be reading at any point while the
  // rest arrives.
  sendRaw(helper(), "{\"vers", pipeWrite.get());
  // Starts as an error, so the checks below fail if the reader thread never assigns a response.
  Result<Response> prepared = Error{};
  // Receiving on a thread means the client is already waiting while the remaining pieces arrive.
  std::thread reader([&] { prepared = client().receive(); });
  sendRaw(helper(), "ion\":2,\"ok\":tr");
  sendRaw(helper(), "ue,\"interface\":\"utun3\"}");
  sendRaw(helper(), "\n");
  reader.join();

  ASSERT_TRUE(prepared.ok()) << prepared.error().text;
  EXPECT_EQ(prepared->interface, "utun3");
  EXPECT_TRUE(prepared->descriptor.valid());
}

// Two lines in one write, then a hang-up: each receive yields one response, and the third reports
// endOfStream rather than a parse error.
TEST_F(FakeHelper, SeparatesTwoResponsesSentInOneWrite) {
  sendRaw(helper(),
          "{\"version\":2,\"ok\":false,\"error\":\"prepare required\"}\n"
          "{\"version\":2,\"ok\":true,\"busy\":true}\n");
  hangUp();

  auto first = client().receive();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->error, "prepare required");
  auto second = client().receive();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_TRUE(second->busy);
  auto end = client().receive();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().endOfStream);
}

TEST(EndOfStream, IsReportedWhereverTheHelperHangsUp) {
  struct Case {
    const char* name;
    const char* sent;
    int responsesBeforeTheEnd;
  } cases[] = {
      {"before any byte", "", 0},
      {"in the middle of a line", "{\"version\":2,\"ok\"", 0},
      {"after a complete line", "{\"version\":2,\"ok\":true}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    // A fresh pair per case, because a hang-up cannot be undone.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Connection client = Connection::adopt(OwnedFD(ends[0]));
    {
      // The helper end closes when this block ends, right after the bytes are sent.
      OwnedFD helper(ends[1]);
      if (*c.sent) sendRaw(helper.get(), c.sent);
    }
    for (int i = 0; i < c.responsesBeforeTheEnd; ++i) {
      ASSERT_TRUE(client.receive().ok());
    }
    auto end = client.receive();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().endOfStream) << end.error().text;
  }
}

TEST_F(FakeHelper, RefusesAnEndlessLine) {
  // MaxResponseLine + 1 blanks with no newline. The writer has its own thread because a send this
  // large may block until the client drains the socket.
  std::string flood(MaxResponseLine + 1, ' ');
  std::thread writer([&] { sendRaw(helper(), flood); });
  // receiveLine must give up once the limit is passed rather than wait for a newline that never
  // comes.
  auto response = client().receiveLine();
  writer.join();
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(response.error().endOfStream);
  EXPECT_EQ(response.error().text, "response line too long");
}

TEST_F(FakeHelper, AClosedHelperFailsTheSendWithoutSigpipe) {
  // With the peer gone, send must return EPIPE as an error code rather than raise SIGPIPE, which
  // would end the test process.
  hangUp();
  auto err = client().send(Command::Ping);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, EPIPE);
}

TEST(Open, ConnectsToAListeningSocketAndReportsAMissingOne) {
  char directory[] = "/tmp/quorvel-client-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  std::string path = std::string(directory) + "/control.sock";

  // Nothing exists at the path yet, so open must fail with ENOENT.
  auto missing = Connection::open(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  // A 200-character path does not fit in sun_path, so open must refuse it.
  EXPECT_FALSE(Connection::open(std::string(200, 'x')).ok());

  OwnedFD listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes keeps the zeroed last byte as the terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  auto connection = Connection::open(path);
  ASSERT_TRUE(connection.ok()) << connection.error().text;
  EXPECT_NE(::fcntl(connection->socket(), F_GETFD) & FD_CLOEXEC, 0);
  OwnedFD session(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(session.valid());
  // The answer is queued before the request; request writes the ping first, then reads the line
  // already waiting.
  sendRaw(session.get(), "{\"version\":2,\"ok\":true}\n");
  auto pong = connection->request(Command::Ping);
  ASSERT_TRUE(pong.ok()) << pong.error().text;
  EXPECT_TRUE(pong->ok);
  // The request arrived as exactly one ping line.
  EXPECT_EQ(readAvailable(session.get()), "{\"version\":2,\"command\":\"ping\"}\n");

  ::unlink(path.c_str());
  ::rmdir(directory);
}

}  // namespace
}  // namespace quorvel::client
