/*
 * Implements ControlConnection's non-blocking socket operations. adopt prepares the descriptor,
 * and receiveByte reads at most one byte per call. send builds its message once, then loops on
 * sendmsg, waiting in waitWritable between attempts until the socket takes data, the write
 * deadline passes or the cancel descriptor fires. close shuts the socket down before closing it,
 * so the peer sees the end of the stream.
 */
#include "mactun/control_connection.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "mactun/cancel_scope.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

Error closedError() { return Error::coded(EBADF, "use of closed network connection"); }
Error timeoutError() { return Error::coded(ETIMEDOUT, "i/o timeout"); }

// An empty deadline never expires; a deadline equal to now already counts as expired.
bool expired(const ControlConnection::Deadline& deadline) {
  return deadline && ControlConnection::Clock::now() >= *deadline;
}

bool wouldBlock(const Error& err) { return err.is(EAGAIN) || err.is(EWOULDBLOCK); }

}  // namespace

Result<ControlConnection> ControlConnection::adopt(UniqueFD socket) {
  if (!socket) return Error::sys(EBADF, "adopt connection");
  MACTUN_TRY(setNonBlocking(socket.get()));
#ifdef SO_NOSIGPIPE
  // Where sends have no MSG_NOSIGNAL (sys::sendmsg), the socket itself refuses SIGPIPE.
  const int one = 1;
  MACTUN_TRY(sys::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one, "setsockopt SO_NOSIGPIPE"));
#endif
  return ControlConnection(std::move(socket));
}

Error ControlConnection::waitWritable() const {
  std::array<pollfd, 2> fds = {{{socket_.get(), POLLOUT, 0}, {cancelFD_, POLLIN, 0}}};
  // The cancel descriptor joins the poll only when set, and pollTimeoutMs turns the write deadline
  // into the poll's time-out. A poll that times out is no error here: the next pass of the send
  // loop sees the expired deadline and reports it.
  const int ready = MACTUN_TRY(sys::poll(std::span(fds.data(), cancelFD_ >= 0 ? 2 : 1), pollTimeoutMs(writeDeadline_)));
  // A fired cancel descriptor wins even when the socket is writable at the same moment.
  if (ready > 0 && fds[1].revents != 0) return closedError();
  return Error();
}

Result<std::optional<unsigned char>> ControlConnection::receiveByte() {
  if (closed()) return closedError();
  unsigned char byte = 0;
  const Result<std::size_t> n = sys::recv(socket_.get(), &byte, 1, 0, "read");
  if (!n.ok()) {
    // No byte pending yields an empty optional rather than an error, so the owner returns to its
    // poll.
    if (wouldBlock(n.error())) return std::optional<unsigned char>();
    return n.error();
  }
  if (*n == 0) return Error::msg("EOF");
  return std::optional<unsigned char>(byte);
}

Result<std::size_t> ControlConnection::send(std::string_view bytes, int descriptor) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  // Filled only when a descriptor is sent; otherwise msg_control stays null and this buffer goes
  // unused.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (descriptor >= 0) {
    std::memset(control, 0, sizeof control);
    message.msg_control = control;
    message.msg_controllen = static_cast<decltype(message.msg_controllen)>(sizeof control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = static_cast<decltype(rights->cmsg_len)>(CMSG_LEN(sizeof(int)));
    std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
  }

  for (;;) {
    if (closed()) return closedError();
    // Checked before every attempt, so an expired deadline fails the send even when the socket is
    // ready.
    if (expired(writeDeadline_)) return timeoutError();
    const Result<std::size_t> sent = sys::sendmsg(socket_.get(), &message, 0, "write");
    if (sent.ok()) return *sent;
    if (!wouldBlock(sent.error())) return sent.error();
    MACTUN_TRY(waitWritable());
  }
}

void ControlConnection::close() {
  if (closed()) return;
  // Fails only when the peer is gone already; the close below is what matters.
  (void)sys::shutdown(socket_.get(), SHUT_RDWR);
  socket_.reset();
}

}  // namespace mactun
