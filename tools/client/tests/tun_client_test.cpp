// The C interface itself, as a C or Swift program calls it: its codes, its buffers and what it
// does with descriptors. The C++ client's tests (control_client_test.cpp) run over the same
// calls; these cover what only a C caller sees.

#include "quorvel_tun_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

// Null where the header says non-null is what these tests are about.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wnonnull"
#endif

namespace {

// Sends `text` in one call with `descriptor` attached as SCM_RIGHTS, as the helper writes a
// response.
void sendWithDescriptor(int socket, const std::string& text, int descriptor) {
  // The iovec points straight into `text`; the const_cast only satisfies iovec's non-const base,
  // since sendmsg reads the bytes.
  iovec data{const_cast<char*>(text.data()), text.size()};
  // Sized for exactly one int descriptor and aligned for cmsghdr, so the header CMSG_FIRSTHDR
  // returns is aligned; zeroing leaves no stray bytes in the padding.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The full control length must be set before CMSG_FIRSTHDR, which returns null when the space is
  // too small for a header.
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  // memcpy because CMSG_DATA need not be aligned for an int.
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  // The whole text goes in one sendmsg so the descriptor arrives with this response; MSG_NOSIGNAL
  // turns a closed peer into EPIPE instead of SIGPIPE. On failure ASSERT returns only from this
  // helper.
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), ssize_t(text.size())) << std::strerror(errno);
}

// F_GETFD fails with EBADF on a descriptor that is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether the other end of a socketpair is still open anywhere in this process.
bool peerOpen(int end) {
  // A one-byte send succeeds while some copy of the other end is open, and fails once every copy
  // is closed; the byte is left unread.
  return ::send(end, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// A C caller's connection on one end of a socketpair, the fake helper on the other.
class CInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // After adopt the connection owns ends[0], so it is closed through quorvel_tun_close, never
    // ::close; helper_ is the fake helper's end.
    ASSERT_EQ(quorvel_tun_adopt(ends[0], &connection_), QUORVEL_TUN_OK);
    helper_ = ends[1];
  }
  void TearDown() override {
    quorvel_tun_close(connection_);
    hangUp();
  }
  void hangUp() {
    // Setting -1 makes hangUp idempotent, so a test that hangs up early is not closed again in
    // TearDown.
    if (helper_ >= 0) ::close(helper_);
    helper_ = -1;
  }
  std::string sent() {
    char bytes[4096];
    // MSG_DONTWAIT returns at once: one read of whatever is queued, up to 4096 bytes, or "" when
    // nothing has arrived.
    ssize_t n = ::recv(helper_, bytes, sizeof bytes, MSG_DONTWAIT);
    return n > 0 ? std::string(bytes, std::size_t(n)) : std::string();
  }

  quorvel_tun_connection* connection_ = nullptr;
  int helper_ = -1;
};

TEST_F(CInterface, SendsRequestsAsLinesAndRefusesWhatIsNoRequest) {
  EXPECT_EQ(quorvel_tun_send_command(connection_, "prepare"), QUORVEL_TUN_OK);
  EXPECT_EQ(quorvel_tun_send_line(connection_, R"({"version":2,"command":"ping"})"), QUORVEL_TUN_OK);
  // send_command wraps a command name in a version 2 object, send_line sends its text as given,
  // and each goes out with a line feed.
  EXPECT_EQ(sent(), "{\"version\":2,\"command\":\"prepare\"}\n{\"version\":2,\"command\":\"ping\"}\n");

  struct Case {
    const char* name;
    int status;
  } cases[] = {
      {"an unknown command", quorvel_tun_send_command(connection_, "Ping")},
      {"no command", quorvel_tun_send_command(connection_, nullptr)},
      {"a line feed inside the line", quorvel_tun_send_line(connection_, "{}\n{}")},
      {"no connection", quorvel_tun_send_command(nullptr, "ping")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, QUORVEL_TUN_ERROR_INVALID_ARGUMENT);
  }
  // An empty read shows that none of the refused calls wrote anything.
  EXPECT_EQ(sent(), "") << "nothing of a refused request reaches the helper";
}

TEST_F(CInterface, HandsTheDescriptorOverCloseOnExecOrClosesItWhenNotWanted) {
  int pipeEnds[2];  // without close-on-exec: the receiver must set it
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pipeEnds), 0);
  // The same descriptor rides with both responses; closing it here leaves only the copies in
  // flight and pipeEnds[1].
  sendWithDescriptor(helper_, "{\"version\":2,\"ok\":true,\"interface\":\"utun5\"}\n", pipeEnds[0]);
  sendWithDescriptor(helper_, "{\"version\":2,\"ok\":true}\n", pipeEnds[0]);
  ::close(pipeEnds[0]);

  char line[128];
  // -2 differs from both a descriptor and -1, so an untouched out-parameter shows.
  int descriptor = -2;
  ASSERT_EQ(quorvel_tun_receive_line(connection_, line, sizeof line, &descriptor), QUORVEL_TUN_OK);
  EXPECT_STREQ(line, "{\"version\":2,\"ok\":true,\"interface\":\"utun5\"}");
  ASSERT_GE(descriptor, 0);
  // The received copy must carry FD_CLOEXEC.
  EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);

  // Unwanted: the library closes the second copy, so the last copy is `descriptor`.
  ASSERT_EQ(quorvel_tun_receive_line(connection_, line, sizeof line, nullptr), QUORVEL_TUN_OK);
  // Still open because `descriptor` holds a copy.
  EXPECT_TRUE(peerOpen(pipeEnds[1]));
  ::close(descriptor);
  // With `descriptor` closed no copy is left, which shows the library closed the second copy it
  // received unasked.
  EXPECT_FALSE(peerOpen(pipeEnds[1])) << "a copy is still open somewhere";
  ::close(pipeEnds[1]);
}

TEST_F(CInterface, ALineLongerThanTheBufferFailsAndItsDescriptorIsClosed) {
  int pipeEnds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pipeEnds), 0);
  sendWithDescriptor(helper_, "{\"version\":2,\"ok\":true,\"interface\":\"utun5\"}\n", pipeEnds[0]);
  ::close(pipeEnds[0]);

  char small[8];
  int descriptor = -2;
  // The 44-character line cannot fit 8 bytes: the call fails and reports -1 rather than handing
  // out the descriptor.
  EXPECT_EQ(quorvel_tun_receive_line(connection_, small, sizeof small, &descriptor), QUORVEL_TUN_ERROR_LINE_TOO_LONG);
  EXPECT_EQ(descriptor, -1);
  // 7 bytes of the line plus the terminator fill the 8-byte buffer.
  EXPECT_EQ(std::strlen(small), sizeof small - 1) << "the buffer holds a terminated start of the line";
  // The library closed the refused line's descriptor and this test closed its own, so no copy of
  // the peer remains.
  EXPECT_FALSE(peerOpen(pipeEnds[1])) << "the descriptor of a refused line stays open";
  ::close(pipeEnds[1]);
}

TEST_F(CInterface, TellsAClosedConnectionFromATimeOut) {
  char line[64];
  ASSERT_EQ(quorvel_tun_set_receive_timeout(connection_, 1), QUORVEL_TUN_OK);
  // Nothing was sent, so the receive gives up with a time-out and not a closed connection.
  EXPECT_EQ(quorvel_tun_receive_line(connection_, line, sizeof line, nullptr), QUORVEL_TUN_ERROR_TIMEOUT);

  // Six bytes of a line with no line feed, then the helper hangs up: end of stream in mid-line.
  ASSERT_EQ(::write(helper_, "{\"vers", 6), 6);
  hangUp();
  EXPECT_EQ(quorvel_tun_receive_line(connection_, line, sizeof line, nullptr), QUORVEL_TUN_ERROR_CLOSED);
  EXPECT_EQ(errno, 0) << "an end of stream, not a system error";
  EXPECT_STREQ(line, "{\"vers") << "what arrived of the line";
  // Writing to the closed connection must not raise SIGPIPE (it would end this test program).
  EXPECT_EQ(quorvel_tun_send_command(connection_, "ping"), QUORVEL_TUN_ERROR_CLOSED);
  // The send fails as closed with EPIPE and the process survives, so no signal was raised.
  EXPECT_EQ(errno, EPIPE);
}

TEST(CInterfaceConnect, NamesWhyNoConnectionWasMade) {
  char directory[] = "/tmp/quorvel-c-client-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/control.sock";
  // The out-parameter starts non-null, at its own address, so the test proves a failed connect
  // writes nullptr.
  quorvel_tun_connection* connection = reinterpret_cast<quorvel_tun_connection*>(&connection);

  // No file at the path gives NO_SOCKET with ENOENT.
  EXPECT_EQ(quorvel_tun_connect(path.c_str(), &connection), QUORVEL_TUN_ERROR_NO_SOCKET);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(connection, nullptr);
  // 200 characters exceed sun_path, 104 bytes on macOS and 108 on Linux, so the path is refused
  // before any connect.
  EXPECT_EQ(quorvel_tun_connect(std::string(200, 'x').c_str(), &connection), QUORVEL_TUN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quorvel_tun_connect("", &connection), QUORVEL_TUN_ERROR_INVALID_ARGUMENT);

  // A socket left by a daemon that is gone (or not yet listening): the file is there, nobody
  // accepts.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size - 1 keeps the terminator from the zeroed address.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A bound socket that is not listening refuses the connect: NOT_LISTENING with ECONNREFUSED.
  EXPECT_EQ(quorvel_tun_connect(path.c_str(), &connection), QUORVEL_TUN_ERROR_NOT_LISTENING);
  EXPECT_EQ(errno, ECONNREFUSED);

  ASSERT_EQ(::listen(stale, 1), 0);
  // After listen the connect succeeds with nobody calling accept, since the backlog queues it.
  ASSERT_EQ(quorvel_tun_connect(path.c_str(), &connection), QUORVEL_TUN_OK);
  EXPECT_NE(::fcntl(quorvel_tun_socket(connection), F_GETFD) & FD_CLOEXEC, 0);
  const int socket = quorvel_tun_socket(connection);
  quorvel_tun_close(connection);
  // Closing the connection closes its socket too.
  EXPECT_FALSE(isOpen(socket));

  ::close(stale);
  ::unlink(path.c_str());
  ::rmdir(directory);
}

TEST(CInterfaceMessages, EveryCodeHasASentence) {
  // The loop runs from OK to one past NO_MEMORY, so even a value beyond the last code gets a
  // non-empty sentence.
  for (int status = QUORVEL_TUN_OK; status <= QUORVEL_TUN_ERROR_NO_MEMORY + 1; ++status) {
    SCOPED_TRACE(status);
    const char* message = quorvel_tun_error_message(static_cast<quorvel_tun_status>(status));
    ASSERT_NE(message, nullptr);
    EXPECT_GT(std::strlen(message), 0u);
  }
  // The two connect failures a caller most often meets must read differently.
  EXPECT_STRNE(quorvel_tun_error_message(QUORVEL_TUN_ERROR_NO_SOCKET),
               quorvel_tun_error_message(QUORVEL_TUN_ERROR_NOT_LISTENING));
}

// errno after a failure is always this call's, never one left from before: each case runs with
// a planted value that no path of the library sets.
TEST_F(CInterface, EveryFailureSetsErrnoAfresh) {
  // Eight bytes is too small for the 14-byte line used below.
  char line[8];
  size_t length = 0;
  // The version nibble of the first byte is 5, neither 4 nor 6.
  const unsigned char notIP[] = {0x50, 0, 0, 0};
  quorvel_tun_connection* none = nullptr;
  struct Case {
    const char* name;
    std::function<quorvel_tun_status()> call;
    quorvel_tun_status status;
    int error;
  } cases[] = {
      {"unknown command", [&] { return quorvel_tun_send_command(connection_, "Ping"); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"line feed in a line", [&] { return quorvel_tun_send_line(connection_, "a\nb"); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"no buffer", [&] { return quorvel_tun_receive_line(connection_, nullptr, 8, nullptr); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"negative time-out", [&] { return quorvel_tun_set_receive_timeout(connection_, -1); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"empty path", [&] { return quorvel_tun_connect("", &none); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"adopting no socket", [&] { return quorvel_tun_adopt(-1, &none); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"packet of no IP version", [&] { return quorvel_tun_write_packet(helper_, notIP, sizeof notIP); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"packet without length", [&] { return quorvel_tun_read_packet(helper_, line, sizeof line, nullptr, nullptr); }, QUORVEL_TUN_ERROR_INVALID_ARGUMENT, EINVAL},
      {"line too long", [&] {
         // Feeds the connection a 14-byte line so the 8-byte buffer overflows, giving EMSGSIZE.
         EXPECT_EQ(::write(helper_, "{\"version\":2}\n", 14), 14);
         return quorvel_tun_receive_line(connection_, line, sizeof line, nullptr);
       }, QUORVEL_TUN_ERROR_LINE_TOO_LONG, EMSGSIZE},
      {"packet on a closed descriptor", [&] { return quorvel_tun_read_packet(999, line, sizeof line, &length, nullptr); }, QUORVEL_TUN_ERROR_SYSTEM, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ENOTTY is planted before every call, so a failure that leaves errno alone shows ENOTTY
    // instead of its own code.
    errno = ENOTTY;
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
}

#ifndef __APPLE__
// The Linux stand-in's tunnel descriptor carries bare IP packets, one per read, cut to the
// reader's buffer: a datagram socketpair behaves the same. (macOS's 4-byte header needs a utun.)
TEST(CInterfacePackets, CarriesBareIPPacketsAndTellsTheirFamily) {
  EXPECT_EQ(quorvel_tun_packet_header_size(), 0u) << "macOS has a 4-byte header, this system none";
  int ends[2];
  // A non-blocking datagram socketpair delivers one packet per read, cuts a long one to the
  // buffer, and answers EAGAIN when empty.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, ends), 0);
  // 0x45 is IPv4 with a 5-word header, 0x60 IPv6; the rest of each packet is zero.
  unsigned char v4[20] = {0x45};
  unsigned char v6[40] = {0x60};
  // 64 bytes is longer than the 48-byte buffer; 20 and 40 fit.
  unsigned char big[64] = {0x45};
  unsigned char buffer[48];
  size_t length = 0;
  int family = -1;

  struct Case {
    const char* name;
    const unsigned char* packet;
    size_t size;
    quorvel_tun_status status;
    int family;
  } cases[] = {
      {"IPv4", v4, sizeof v4, QUORVEL_TUN_OK, AF_INET},
      {"IPv6", v6, sizeof v6, QUORVEL_TUN_OK, AF_INET6},
      {"longer than the buffer", big, sizeof big, QUORVEL_TUN_ERROR_LINE_TOO_LONG, AF_UNSPEC},
      {"IPv4 after a lost packet", v4, sizeof v4, QUORVEL_TUN_OK, AF_INET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(quorvel_tun_write_packet(ends[0], c.packet, c.size), QUORVEL_TUN_OK);
    unsigned char raw[sizeof big];
    // MSG_PEEK leaves the datagram queued for read_packet and shows that exactly c.size bytes went
    // out.
    ASSERT_EQ(::recv(ends[1], raw, sizeof raw, MSG_PEEK), ssize_t(c.size)) << "no header goes out in front";
    // A packet too long for the buffer is consumed and dropped with family AF_UNSPEC, so the
    // following IPv4 case reads a fresh packet.
    EXPECT_EQ(quorvel_tun_read_packet(ends[1], buffer, sizeof buffer, &length, &family), c.status);
    EXPECT_EQ(family, c.family);
    if (c.status == QUORVEL_TUN_OK) {
      EXPECT_EQ(length, c.size);
      EXPECT_EQ(std::memcmp(buffer, c.packet, c.size), 0);
    }
  }
  // Nothing is queued, so the non-blocking read answers TIMEOUT with EAGAIN.
  EXPECT_EQ(quorvel_tun_read_packet(ends[1], buffer, sizeof buffer, &length, &family), QUORVEL_TUN_ERROR_TIMEOUT)
      << "nothing waiting on a non-blocking descriptor";
  EXPECT_EQ(errno, EAGAIN);
  ::close(ends[0]);
  ::close(ends[1]);
}
#endif

TEST(CInterfaceVersion, TheLibraryIsTheHeadersVersion) {
  // The dotted string is rebuilt from the three macros and must equal the header's string and the
  // library's.
  const std::string fromMacros = std::to_string(QUORVEL_TUN_VERSION_MAJOR) + "." +
                                 std::to_string(QUORVEL_TUN_VERSION_MINOR) + "." + std::to_string(QUORVEL_TUN_VERSION_PATCH);
  EXPECT_EQ(fromMacros, QUORVEL_TUN_VERSION_STRING);
  EXPECT_STREQ(quorvel_tun_version(), QUORVEL_TUN_VERSION_STRING);
  EXPECT_EQ(quorvel_tun_version_number(), unsigned(QUORVEL_TUN_VERSION_NUMBER));
  // The major version sits in the bits from 16 up of the version number.
  EXPECT_EQ(quorvel_tun_version_number() >> 16, unsigned(QUORVEL_TUN_VERSION_MAJOR));
}

}  // namespace
