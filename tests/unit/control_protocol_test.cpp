/*
 * Tests the control protocol's request framer, request decoder and response encoder, and the
 * ControlConnection wrapper over a Unix socket pair. The framing test feeds each byte stream to
 * the framer in many different splits through a helper that acts like a reader, and requires the
 * same verdicts and offsets for every split. The decoder tests pin the order in which checks
 * happen and whether the decoder agrees with the general JSON reader. The fixture adopts one end
 * of a fresh socketpair into a ControlConnection for each test, keeps a second handle on that end
 * to fill its send buffer, and reads the other end with receiveResponse to see the sent line and
 * any passed descriptors.
 */
#include <algorithm>
#include <cerrno>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/control_connection.hpp"
#include "mactun/control_protocol.hpp"
#include "response_receiver.hpp"

namespace mactun {
namespace {

using namespace std::chrono_literals;
using Clock = mactun::ControlConnection::Clock;

// The smallest accepted request, 30 bytes long. It serves as a valid line in the cases and as the
// bytes fed again after a refusal.
const std::string Ping = R"({"version":2,"command":"ping"})";

// The fixture shares its name with the type under test, so inside it the real type must be written
// as mactun::ControlConnection. In each test, conn_ owns fds[0], ours_ is a second handle on that
// same socket, and peer_ is the other end.
class ControlConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_.reset(fds[1]);
    // A second handle on our end, so the tests can fill its send buffer without deadlines.
    ours_.reset(::fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(ours_.valid());
    // adopt takes ownership of fds[0] and returns a Result. conn_ is an optional so that the
    // connection is put in place only after the Result has been checked.
    auto adopted = mactun::ControlConnection::adopt(UniqueFD(fds[0]));
    ASSERT_TRUE(adopted.ok()) << adopted.error().text();
    conn_.emplace(std::move(*adopted));
  }

  // Any short send fails the test, so the peer's bytes are known to be fully queued before the
  // connection reads them.
  void peerWrites(const std::string& bytes) {
    ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // Sends until our end takes no more, so that the next send blocks.
  void fillSendBuffer() {
    const std::string chunk(65536, 'f');
    // Sends 64 KiB chunks without blocking until a send fails. The assert below then requires that
    // failure to be a full buffer, not a broken socket. Because ours_ and conn_ are the same
    // socket, conn_'s next send has no room.
    while (::send(ours_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  }

  std::optional<mactun::ControlConnection> conn_;
  UniqueFD ours_;
  UniqueFD peer_;
};

// --- framing ---------------------------------------------------------------------------------

// What the framer made of a stream: each verdict other than "more", with the stream offset just
// behind the last byte it took, and the command or the refusal's text.
struct Framed {
  // The verdict of one framer step, either Request or Refused.
  RequestFramer::Verdict verdict;
  // The stream offset just after the last byte that this step took.
  std::size_t end;
  // The decoded command for a Request, or the refusal text for a Refused verdict.
  std::string what;
  // The defaulted equality lets EXPECT_EQ compare a whole Framed at once.
  bool operator==(const Framed&) const = default;
};

// Prints a Framed in failure messages as verdict number, "@", end offset, ":", text.
std::ostream& operator<<(std::ostream& out, const Framed& f) {
  return out << static_cast<int>(f.verdict) << "@" << f.end << ":" << f.what;
}

// The result of framing one whole stream, which each split must reproduce exactly.
struct FramedStream {
  std::vector<Framed> verdicts;
  std::size_t taken = 0;    // bytes the framer took in all
  std::size_t partial = 0;  // bytes of an incomplete line it holds at the end
};

// Feeds `bytes` in pieces of the sizes `piece` gives (the last piece is what is left), as a
// reader would: what a step did not take is fed again, until a refusal, which is final.
FramedStream frame(std::string_view bytes, const std::function<std::size_t(std::size_t offset)>& piece) {
  RequestFramer framer;
  FramedStream out;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // At least one byte per piece, so the loop advances even if piece returns 0. substr clips at
    // the end, so the last piece is whatever is left.
    std::string_view chunk = bytes.substr(offset, std::max<std::size_t>(1, piece(offset)));
    // A Request step may take only up to its line feed. The bytes after it stay in the chunk and
    // are fed again in the next step.
    while (!chunk.empty()) {
      const RequestFramer::Step step = framer.feed(chunk);
      offset += step.consumed;
      chunk.remove_prefix(step.consumed);
      switch (step.verdict) {
        // More means the framer held every byte given to it as a partial line. Leftover bytes here
        // would be lost.
        case RequestFramer::Verdict::More: EXPECT_TRUE(chunk.empty()) << "more, but not every byte taken"; break;
        case RequestFramer::Verdict::Request: out.verdicts.push_back({step.verdict, offset, step.request.command}); break;
        // After a refusal, a valid line is fed to check that the framer stays refused, takes
        // nothing and repeats its text. Feeding then stops, so taken is the offset where the
        // refusal happened.
        case RequestFramer::Verdict::Refused: {
          out.verdicts.push_back({step.verdict, offset, step.refusal.text()});
          const RequestFramer::Step again = framer.feed("\n" + Ping + "\n");
          EXPECT_EQ(again.verdict, RequestFramer::Verdict::Refused) << "a refusal is final";
          EXPECT_EQ(again.consumed, 0u);
          EXPECT_EQ(again.refusal.text(), step.refusal.text());
          out.taken = offset;
          out.partial = framer.partial();
          return out;
        }
      }
    }
  }
  // No refusal happened: every byte was taken, and partial counts those of the unfinished last
  // line.
  out.taken = offset;
  out.partial = framer.partial();
  return out;
}

TEST(RequestFramer, SameVerdictsInAnyPieces) {
  using V = RequestFramer::Verdict;
  const std::string stop = R"({"version":2,"command":"stop"})";
  // Ping padded with spaces to 4095 bytes. With its line feed this makes a 4096-byte line ending
  // at offset 4096, the longest line that still reaches decoding.
  const std::string longest = Ping + std::string(4095 - Ping.size(), ' ');  // 4095 bytes
  // End offset of a first Ping line: 30 bytes plus the line feed gives 31.
  const std::size_t p = Ping.size() + 1;
  // Marks cases where the refusal comes from decoding. Only its offset is checked, not its text.
  const std::string decoder = "<decoder error>";  // any text but the framer's own
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Framed> verdicts;
    std::size_t taken;
    std::size_t partial = 0;
  };
  // First case traced: "ping" ends at 31. The 30-byte stop line with CR LF ends at 31 + 32 = 63.
  // The empty line is refused at 64, and the last Ping is never taken, so taken is 64. In the
  // partial case the 18 bytes after the first line give taken 49 and partial 18.
  const Case cases[] = {
      {"lines one at a time; CR LF is accepted; an empty line is refused",
       Ping + "\n" + stop + "\r\n\n" + Ping + "\n",
       {{V::Request, p, "ping"}, {V::Request, p + stop.size() + 2, "stop"}, {V::Refused, p + stop.size() + 3, decoder}},
       p + stop.size() + 3},
      {"4095 bytes before the line feed reach decoding", longest + "\n", {{V::Request, 4096, "ping"}}, 4096},
      {"4096 bytes without one are refused, the next byte is not taken",
       std::string(4096, ' ') + "Z\n",
       {{V::Refused, 4096, "control message too large"}},
       4096},
      {"the limit counts from the start of each line",
       Ping + "\n" + std::string(4096, 'x'),
       {{V::Request, p, "ping"}, {V::Refused, p + 4096, "control message too large"}},
       p + 4096},
      {"a partial last line waits for more", Ping + "\n" + R"({"version":2,"comm)", {{V::Request, p, "ping"}}, p + 18, 18},
      {"a line that fails decoding ends the framing", "not json\n" + Ping + "\n", {{V::Refused, 9, decoder}}, 9},
      {"a NUL byte is part of the line", Ping + std::string(1, '\0') + "\n", {{V::Refused, p + 1, decoder}}, p + 1},
      {"nothing", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder's own texts are its own business; only the framer's are pinned.
    const auto check = [&](FramedStream got, const std::string& how) {
      SCOPED_TRACE(how);
      ASSERT_EQ(got.verdicts.size(), c.verdicts.size());
      for (std::size_t i = 0; i < got.verdicts.size(); ++i) {
        // A decoder refusal must be a Refused verdict at the expected offset and must not carry
        // the framer's own size-limit text.
        if (c.verdicts[i].what == decoder) {
          EXPECT_EQ(got.verdicts[i].verdict, V::Refused);
          EXPECT_EQ(got.verdicts[i].end, c.verdicts[i].end);
          EXPECT_NE(got.verdicts[i].what, "control message too large");
        } else {
          EXPECT_EQ(got.verdicts[i], c.verdicts[i]);
        }
      }
      EXPECT_EQ(got.taken, c.taken);
      EXPECT_EQ(got.partial, c.partial);
    };
    // One byte at a time and all at once are the two extreme splits. The loop below adds splits
    // with a first piece of cut bytes followed by 4096-byte pieces.
    check(frame(c.bytes, [](std::size_t) { return 1; }), "one byte at a time, as the session reads");
    check(frame(c.bytes, [&](std::size_t) { return c.bytes.size(); }), "all at once");
    // The step grows by 1 + cut/8, so cuts 1 to 8 come one byte apart, then 10, 12 and so on.
    // Short streams are cut at nearly every byte and long ones more sparsely.
    for (std::size_t cut = 1; cut < c.bytes.size(); cut += 1 + cut / 8) {
      check(frame(c.bytes, [cut](std::size_t offset) { return offset < cut ? cut - offset : std::size_t{4096}; }),
            "cut at " + std::to_string(cut));
    }
  }
}

// --- requests --------------------------------------------------------------------------------

TEST(DecodeRequest, ChecksInOrder) {
  // Marks lines refused by the JSON layer itself, whose texts are left free.
  const std::string decoder = "<decoder error>";  // any text other than the three below
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
    std::string command = "";
  };
  // The cases show the order of checks. First the member names: exactly "version" and "command",
  // case-sensitive, both required, no others. Then version must be 2, then the command must be a
  // known one. For repeated names the last value wins: "stop" then "ping" gives ping, and version
  // 2 then 3 is a mismatch. {"version":3,"command":"Ping"} shows that the version is checked
  // before the command.
  const Case cases[] = {
      {Ping, "", "ping"},
      {R"({"version":2,"command":"prepare"})", "", "prepare"},
      {R"({"command":"activate","version":2})", "", "activate"},
      {" \t{ \"version\" : 2 , \"command\" : \"stop\" }\r ", "", "stop"},
      {R"({"version":2,"command":"stop","command":"ping"})", "", "ping"},
      {R"({"version":2,"command":"ping","extra":1})", "unsupported control fields"},
      {R"({"version":2,"command":"ping","x":null})", "unsupported control fields"},
      {R"({"Version":2,"command":"ping"})", "unsupported control fields"},
      {R"({"version":2,"Command":"ping"})", "unsupported control fields"},
      {R"({"version":2})", "unsupported control fields"},
      {R"({"command":"ping"})", "unsupported control fields"},
      {R"({})", "unsupported control fields"},
      {R"({"version":2,"command":"ping","Version":3})", "unsupported control fields"},
      {R"({"version":3,"command":"ping"})", "helper protocol version mismatch"},
      {R"({"version":null,"command":"ping"})", "helper protocol version mismatch"},
      {R"({"version":2,"command":"ping","version":3})", "helper protocol version mismatch"},
      {R"({"version":3,"command":"Ping"})", "helper protocol version mismatch"},
      {R"({"version":2,"command":null})", "unsupported control command"},
      {R"({"version":2,"command":"Ping"})", "unsupported control command"},
      {R"({"version":2,"command":""})", "unsupported control command"},
      {R"({"version":2,"command":"ping "})", "unsupported control command"},
      {"", decoder},
      {"[]", decoder},
      {R"("ping")", decoder},
      {Ping + " x", decoder},
      {Ping + "{}", decoder},
      {R"({"version":"2","command":"ping"})", decoder},
      {R"({"version":2.0,"command":"ping"})", decoder},
      {R"({"version":2,"command":["ping"]})", decoder},
      {R"({"version":2,"command":"ping","extra":})", decoder},
      {R"({"version":2,"command":"ping")", decoder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // decodeRequest takes one line without its line feed and yields the version and command or an
    // error.
    auto got = decodeRequest(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->version, 2);
      EXPECT_EQ(got->command, c.command);
      continue;
    }
    ASSERT_FALSE(got.ok());
    // For malformed JSON the test only requires that none of the three protocol-level texts is
    // reported.
    if (c.error == decoder) {
      EXPECT_NE(got.error().text(), "unsupported control fields");
      EXPECT_NE(got.error().text(), "helper protocol version mismatch");
      EXPECT_NE(got.error().text(), "unsupported control command");
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// What the general JSON reader accepts and refuses, the request decoder accepts and refuses
// alike, with the same texts: these are the corners where a hand-written reader tends to part from
// it (the fuzz target request_decoder checks the rest).
TEST(DecodeRequest, AgreesWithTheJsonReaderInItsCorners) {
  // The exact texts the general JSON reader gives, which the decoder must give unchanged.
  const std::string invalid = "invalid JSON";
  const std::string versionType = "json: member \"version\" is not an integer that fits in 64 signed bits";
  const std::string commandType = "json: member \"command\" is not a string";
  struct Case {
    std::string line;
    std::string error;  // empty: accepted as "ping"
  };
  // Values outside the 64-bit signed range, or written with an exponent, give the integer-type
  // error. Overflowing floats are invalid JSON, while underflowing ones such as 1e-400 are
  // accepted. When the same name appears in several spellings, the one that appeared first, as
  // traced in the cases, decides both the type check and the member check.
  const Case cases[] = {
      // A byte-order mark is skipped at the very start only.
      {"\xEF\xBB\xBF" + Ping, ""},
      {" \xEF\xBB\xBF" + Ping, invalid},
      {"\xEF\xBB" + Ping, invalid},
      // Escapes count in member names and commands; surrogates must pair.
      {R"({"\u0076ersion":2,"command":"\u0070ing"})", ""},
      {R"({"version":2,"command":"ping\ud800"})", invalid},
      {R"({"version":2,"command":"\udc00"})", invalid},
      {R"({"version":2,"command":"\ud83d\ude00"})", "unsupported control command"},
      {"{\"version\":2,\"command\":\"\xED\xA0\x80\"}", invalid},  // a surrogate written as UTF-8
      {"{\"version\":2,\"command\":\"\xC0\xAF\"}", invalid},      // an overlong form
      {"{\"version\":2,\"command\":\"a\x1F\"}", invalid},          // a raw control byte
      {Ping + std::string(1, '\0'), invalid},
      // Numbers: an integer is one that fits in 64 bits; any other must stay finite.
      {R"({"version":-0,"command":"ping"})", "helper protocol version mismatch"},
      {R"({"version":02,"command":"ping"})", invalid},
      {R"({"version":2e0,"command":"ping"})", versionType},
      {R"({"version":-9223372036854775808,"command":"ping"})", "helper protocol version mismatch"},
      {R"({"version":9223372036854775808,"command":"ping"})", versionType},
      {R"({"version":18446744073709551616,"command":"ping"})", versionType},
      {R"({"version":1e400,"command":"ping"})", invalid},
      {R"({"version":2,"command":"ping","x":[-1e400]})", invalid},
      {R"({"version":2,"command":"ping","x":1)" + std::string(400, '0') + "}", invalid},
      {R"({"version":2,"command":"ping","x":[1e-400]})", "unsupported control fields"},
      // The field's type is checked on the spelling of its name that appeared first last, before
      // the member names are.
      {R"({"VERSION":"x","version":2,"command":"ping"})", "unsupported control fields"},
      {R"({"version":2,"VERSION":"x","command":"ping"})", versionType},
      {R"({"version":"x","VERSION":2,"version":3,"command":"ping"})", "unsupported control fields"},
      {R"({"version":2,"command":1,"Command":"ping"})", "unsupported control fields"},
      {R"({"version":2,"Command":"ping","command":1})", commandType},
      // Deep nesting is valid JSON, so the member check decides.
      {R"({"x":)" + std::string(3000, '[') + std::string(3000, ']') + R"(,"version":2,"command":"ping"})",
       "unsupported control fields"},
      {std::string(3000, '[') + std::string(3000, ']'), "json: cannot decode array into an object"},
      {std::string(3000, '[') + std::string(2999, ']'), invalid},
      {"true", "json: cannot decode boolean into an object"},
  };
  for (const Case& c : cases) {
    // Traces only the first 80 bytes, since the nesting cases are over 6000 bytes long.
    SCOPED_TRACE(c.line.substr(0, 80));
    auto got = decodeRequest(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->command, "ping");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// --- responses -------------------------------------------------------------------------------

TEST(EncodeResponse, MembersInOrderAndEmptyOnesLeftOut) {
  // A busy refusal: ok false with error, reason and the busy flag set.
  Response busy = newResponse();
  busy.ok = false;
  busy.error = "another tunnel session is active";
  busy.reason = "busy";
  busy.busy = true;

  Response prepared = newResponse();
  prepared.interface = "utun4";
  prepared.mtu = 1280;
  prepared.physicalInterface = "en0";
  prepared.physicalIndex = 6;
  prepared.gateway = "192.168.1.1";
  prepared.busy = true;

  Response everything = prepared;
  everything.ok = false;
  everything.error = "activate failed";
  everything.reason = "busy";
  // Holds characters that the encoder must escape: angle brackets, ampersand and a line feed.
  everything.recoveryError = "route <x> & y\nnext";

  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  const Case cases[] = {
      {"ping", newResponse(), R"({"version":2,"ok":true})"},
      {"busy refusal", busy,
       R"({"version":2,"ok":false,"error":"another tunnel session is active","reason":"busy","busy":true})"},
      {"prepared", prepared,
       R"({"version":2,"ok":true,"interface":"utun4","mtu":1280,"physical_interface":"en0","physical_index":6,"gateway":"192.168.1.1","busy":true})"},
      {"every member", everything,
       R"({"version":2,"ok":false,"error":"activate failed","reason":"busy","interface":"utun4","mtu":1280,"physical_interface":"en0","physical_index":6,"gateway":"192.168.1.1","busy":true,"recovery_error":"route \u003cx\u003e \u0026 y\nnext"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeResponse(c.response), c.want);
  }
}

TEST_F(ControlConnection, ResponseWithoutDescriptorIsOneLine) {
  // writeResponse returns an Error that converts to false on success. A descriptor of -1 means
  // none is passed.
  ASSERT_FALSE(writeResponse(*conn_, -1, newResponse()));
  auto got = testing::receiveResponse(peer_.get());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->line, "{\"version\":2,\"ok\":true}\n");
  EXPECT_TRUE(got->descriptors.empty());
}

// True only if both descriptors can be stat'ed and share device and inode, meaning they refer to
// the same open file.
bool sameFile(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST_F(ControlConnection, ResponsePassesTheDescriptor) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  Response response = newResponse();
  response.interface = "utun7";
  ASSERT_FALSE(writeResponse(*conn_, pipe->write.get(), response));

  auto got = testing::receiveResponse(peer_.get());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->line, "{\"version\":2,\"ok\":true,\"interface\":\"utun7\"}\n");
  ASSERT_EQ(got->descriptors.size(), 1u);
  // The client holds its own duplicate: it works after ours is closed.
  pipe->write.reset();
  // A byte written through the received descriptor arrives at our read end, which proves it is the
  // pipe's write end.
  ASSERT_EQ(::write(got->descriptors[0].get(), "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(pipe->read.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

// Descriptor 0 is a descriptor like any other; only a negative value means none.
TEST_F(ControlConnection, ResponsePassesDescriptorZero) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  // Keeps the real stdin at descriptor 3 or above, so it can be put back after descriptor 0 is
  // replaced by the pipe's write end.
  const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(pipe->write.get(), 0), 0);
  const Error err = writeResponse(*conn_, 0, newResponse());
  // Checked before stdin is restored, because afterwards descriptor 0 is stdin again.
  const bool zeroIsPipe = sameFile(0, pipe->write.get());
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  // The asserts come only after stdin is restored, since a failing ASSERT returns from the test at
  // once.
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(zeroIsPipe);

  auto got = testing::receiveResponse(peer_.get());
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->descriptors.size(), 1u);
  EXPECT_TRUE(sameFile(got->descriptors[0].get(), pipe->write.get()));
}

TEST_F(ControlConnection, PartialSendIsAShortWrite) {
  Response response = newResponse();
  // 4 << 20 is 4 MiB of error text, more than one send can queue. writeResponse must report a
  // short write rather than wait for the peer.
  response.error = std::string(4 << 20, 'e');  // far more than the socket buffer takes at once
  const Error err = writeResponse(*conn_, -1, response);
  EXPECT_EQ(err.text(), "short control write");

  // Switched to non-blocking so the drain below stops at the end of what arrived instead of
  // waiting.
  ASSERT_FALSE(setNonBlocking(peer_.get()));
  std::string received;
  char buffer[65536];
  // Reads until recv returns 0 or fails (nothing more waiting). What arrived must be a non-empty
  // strict prefix of the encoded line.
  for (ssize_t n; (n = ::recv(peer_.get(), buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  const std::string line = encodeResponse(response) + "\n";
  ASSERT_GT(received.size(), 0u);
  ASSERT_LT(received.size(), line.size());
  EXPECT_EQ(received, line.substr(0, received.size()));
}

TEST_F(ControlConnection, SendToAClosedPeerFailsWithoutASignal) {
  // Closing the peer makes the next send fail. If it raised SIGPIPE, the signal's default action
  // would end the whole test process.
  peer_.reset();
  const Error err = writeResponse(*conn_, -1, newResponse());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(EPIPE) || err.is(ECONNRESET)) << err.text();
}

// --- reads, deadlines, cancellation and close ------------------------------------------------------

TEST_F(ControlConnection, ReceiveByteNeverWaits) {
  // receiveByte yields an empty optional when nothing is waiting, rather than blocking.
  auto nothing = conn_->receiveByte();
  ASSERT_TRUE(nothing.ok()) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());
  peerWrites("ab");
  auto a = conn_->receiveByte();
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(**a, 'a');
  // Ends the peer's writing. The byte already queued must still be delivered before the "EOF"
  // error.
  ASSERT_EQ(::shutdown(peer_.get(), SHUT_WR), 0);
  auto b = conn_->receiveByte();
  ASSERT_TRUE(b.ok() && b->has_value()) << "one byte per call: the second is still there";
  EXPECT_EQ(**b, 'b');
  EXPECT_EQ(conn_->receiveByte().error().text(), "EOF");
}

// A send that cannot go out fails when its deadline passes or when the cancel descriptor fires.
TEST_F(ControlConnection, BlockedSendEndsAtItsDeadlineOrCancellation) {
  fillSendBuffer();
  // A deadline of now makes the blocked send fail with ETIMEDOUT instead of waiting.
  conn_->setWriteDeadline(Clock::now());
  EXPECT_TRUE(conn_->send("more").error().is(ETIMEDOUT));

  auto cancel = makePipe();
  ASSERT_TRUE(cancel.ok());
  // The deadline is cleared, so only the cancel descriptor can end this send. A byte written to
  // the pipe makes that descriptor readable, and the send then fails with EBADF.
  conn_->setWriteDeadline(std::nullopt);
  conn_->setCancelFD(cancel->read.get());
  ASSERT_EQ(::write(cancel->write.get(), "x", 1), 1);
  const Error sendError = conn_->send("more").error();
  EXPECT_TRUE(sendError.is(EBADF)) << sendError.text();
}

TEST_F(ControlConnection, CloseFailsLaterOperations) {
  ASSERT_FALSE(writeResponse(*conn_, -1, newResponse()));
  conn_->close();
  // A second close has no effect. After closing, reads and writes fail with EBADF.
  conn_->close();  // again: no effect
  EXPECT_TRUE(conn_->closed());
  EXPECT_TRUE(conn_->receiveByte().error().is(EBADF));
  EXPECT_TRUE(writeResponse(*conn_, -1, newResponse()).is(EBADF));

  // The peer sees the end of the stream behind what was already sent.
  auto got = testing::receiveResponse(peer_.get());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->line, "{\"version\":2,\"ok\":true}\n");
  char byte;
  // recv returning 0 is the end of stream, which arrives right after the one line sent before
  // close.
  EXPECT_EQ(::recv(peer_.get(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace mactun
