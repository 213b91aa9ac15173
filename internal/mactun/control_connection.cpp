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

bool expired(const controlConnection::Deadline& deadline) {
  return deadline && controlConnection::Clock::now() >= *deadline;
}

Result<PipeFds> makeWakePipe() {
  auto pipe = makePipe();
  if (!pipe.ok()) return pipe.error();
  MACTUN_TRY(setNonBlocking(pipe->read.get()));
  MACTUN_TRY(setNonBlocking(pipe->write.get()));
  return std::move(*pipe);
}

template <typename F>
struct onExit {
  F run;
  ~onExit() { run(); }
};
template <typename F>
onExit(F) -> onExit<F>;

}  // namespace

void controlConnection::wakePipe::signal() {
  pending = true;
  const char byte = 1;
  // A full pipe already holds a pending wake-up, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(fds.write.get(), &byte, 1);
}

void controlConnection::wakePipe::drain() const {
  char buffer[64];
  while (::read(fds.read.get(), buffer, sizeof buffer) > 0) {
  }
}

Result<std::shared_ptr<controlConnection>> controlConnection::adopt(UniqueFd socket) {
  if (!socket) return Error::sys(EBADF, "adopt connection");
  MACTUN_TRY(setNonBlocking(socket.get()));
#ifdef SO_NOSIGPIPE
  const int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return Error::sys(errno, "setsockopt SO_NOSIGPIPE");
  }
#endif
  auto readWake = makeWakePipe();
  if (!readWake.ok()) return readWake.error();
  auto writeWake = makeWakePipe();
  if (!writeWake.ok()) return writeWake.error();
  return std::shared_ptr<controlConnection>(
      new controlConnection(std::move(socket), std::move(*readWake), std::move(*writeWake)));
}

controlConnection::controlConnection(UniqueFd socket, PipeFds readWake, PipeFds writeWake)
    : socket_(std::move(socket)),
      readWake_{std::move(readWake)},
      writeWake_{std::move(writeWake)} {}

controlConnection::~controlConnection() = default;

Error controlConnection::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return closedError();
  ++inFlight_;
  return Error();
}

void controlConnection::end() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--inFlight_ == 0 && closed_) socket_.reset();
}

Error controlConnection::waitReady(short events, const wakePipe& wake, Deadline deadline) {
  pollfd fds[2] = {{socket_.get(), events, 0}, {wake.fds.read.get(), POLLIN, 0}};
  if (::poll(fds, 2, pollTimeoutMs(deadline)) < 0 && errno != EINTR) {
    return Error::sys(errno, "poll");
  }
  return Error();
}

Result<controlConnection::Deadline> controlConnection::settledDeadline(wakePipe& wake, const Deadline& deadline) {
  // Only a signalled change needs the pipe drained, and it is drained before the state is read:
  // a change made after that leaves a byte in the pipe (and `pending` set), so the caller's poll
  // returns at once and the next look sees the change. Requests are read one byte per call, so
  // a drain on every call would double the system calls of each request.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return closedError();
      if (!wake.pending) return deadline;
      wake.pending = false;
    }
    wake.drain();
  }
}

void controlConnection::moveDeadline(Deadline& current, Deadline next, wakePipe& wake) {
  const bool closer = next && (!current || *next < *current);
  current = next;
  if (closer) wake.signal();
}

Result<std::size_t> controlConnection::read(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> serial(readMu_);
  MACTUN_TRY(begin());
  const onExit guard{[this] { end(); }};
  for (;;) {
    auto settled = settledDeadline(readWake_, readDeadline_);
    if (!settled.ok()) return settled.error();
    const Deadline deadline = *settled;
    if (expired(deadline)) return timeoutError();
    const ssize_t n = ::recv(socket_.get(), buffer, size, 0);
    if (n > 0 || (n == 0 && size == 0)) return static_cast<std::size_t>(n);
    if (n == 0) return closed() ? closedError() : Error::msg("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::sys(errno, "read");
    MACTUN_TRY(waitReady(POLLIN, readWake_, deadline));
  }
}

Result<unsigned char> controlConnection::readByte() {
  char byte = 0;
  auto n = read(&byte, 1);
  if (!n.ok()) return n.error();
  return static_cast<unsigned char>(byte);
}

Result<std::size_t> controlConnection::send(std::string_view bytes, int descriptor) {
  std::lock_guard<std::mutex> serial(writeMu_);
  MACTUN_TRY(begin());
  const onExit guard{[this] { end(); }};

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
    auto settled = settledDeadline(writeWake_, writeDeadline_);
    if (!settled.ok()) return settled.error();
    const Deadline deadline = *settled;
    if (expired(deadline)) return timeoutError();
    const ssize_t n = ::sendmsg(socket_.get(), &message, SendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::sys(errno, "write");
    MACTUN_TRY(waitReady(POLLOUT, writeWake_, deadline));
  }
}

void controlConnection::setReadDeadline(Deadline deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  moveDeadline(readDeadline_, deadline, readWake_);
}

void controlConnection::setWriteDeadline(Deadline deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  moveDeadline(writeDeadline_, deadline, writeWake_);
}

void controlConnection::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Shutting down wakes a blocked receive or send and tells the peer at once; the number itself
  // is released only when no read or send still uses it.
  ::shutdown(socket_.get(), SHUT_RDWR);
  readWake_.signal();
  writeWake_.signal();
  if (inFlight_ == 0) socket_.reset();
}

bool controlConnection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Result<connectedPair> makeConnectedPair() {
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
  auto connection = controlConnection::adopt(std::move(ours));
  if (!connection.ok()) return connection.error();
  return connectedPair{std::move(*connection), std::move(peer)};
}

}  // namespace mactun
