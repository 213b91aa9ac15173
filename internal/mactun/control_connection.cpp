#include "mactun/control_connection.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mactun/cancel_scope.hpp"

namespace mactun {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int SendFlags = MSG_NOSIGNAL;
#else
constexpr int SendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

Error closedError() { return Error::coded(EBADF, "use of closed network connection"); }
Error timeoutError() { return Error::coded(ETIMEDOUT, "i/o timeout"); }

bool expired(const ControlConnection::Deadline& deadline) {
  return deadline && ControlConnection::Clock::now() >= *deadline;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

Result<ControlConnection> ControlConnection::adopt(UniqueFd socket) {
  if (!socket) return Error::sys(EBADF, "adopt connection");
  MACTUN_TRY(setNonBlocking(socket.get()));
#ifdef SO_NOSIGPIPE
  const int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return Error::sys(errno, "setsockopt SO_NOSIGPIPE");
  }
#endif
  return ControlConnection(std::move(socket));
}

Error ControlConnection::waitReady(short events, const Deadline& deadline) const {
  pollfd fds[2] = {{socket_.get(), events, 0}, {cancelFd_, POLLIN, 0}};
  const int n = ::poll(fds, cancelFd_ >= 0 ? 2 : 1, pollTimeoutMs(deadline));
  if (n < 0 && errno != EINTR) return Error::sys(errno, "poll");
  if (n > 0 && fds[1].revents != 0) return closedError();
  return Error();
}

Result<std::optional<unsigned char>> ControlConnection::readByteNow() {
  if (closed()) return closedError();
  char byte = 0;
  const ssize_t n = ::recv(socket_.get(), &byte, 1, 0);
  if (n == 1) return std::optional<unsigned char>(static_cast<unsigned char>(byte));
  if (n == 0) return Error::msg("EOF");
  if (wouldBlock(errno)) return std::optional<unsigned char>();
  return Error::sys(errno, "read");
}

Result<unsigned char> ControlConnection::readByte() {
  for (;;) {
    if (expired(readDeadline_)) return timeoutError();
    const auto byte = MACTUN_TRY(readByteNow());
    if (byte) return *byte;
    MACTUN_TRY(waitReady(POLLIN, readDeadline_));
  }
}

Result<std::size_t> ControlConnection::send(std::string_view bytes, int descriptor) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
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
    if (expired(writeDeadline_)) return timeoutError();
    const ssize_t n = ::sendmsg(socket_.get(), &message, SendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!wouldBlock(errno)) return Error::sys(errno, "write");
    MACTUN_TRY(waitReady(POLLOUT, writeDeadline_));
  }
}

void ControlConnection::close() {
  if (closed()) return;
  ::shutdown(socket_.get(), SHUT_RDWR);
  socket_.reset();
}

Result<ConnectedPair> makeConnectedPair() {
  int fds[2];
#ifdef SOCK_CLOEXEC
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::sys(errno, "socketpair");
  }
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Error::sys(errno, "socketpair");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  auto connection = MACTUN_TRY(ControlConnection::adopt(std::move(ours)));
  return ConnectedPair{std::move(connection), std::move(peer)};
}

}  // namespace mactun
