// One end of a Unix-domain stream socket: the control connection of a tunnel session.
//
// A plain single-owner object, moved from owner to owner (the session's loop, and the keeper
// that holds it while a request runs tools); nothing here locks.
//
// The socket is non-blocking. receiveByte never waits and takes one byte per receive call, so
// that nothing behind a request's line feed is ever consumed; whoever owns the connection waits
// for the socket in its own poll. send waits itself, in a poll on the socket, the write deadline
// and the cancel descriptor: an expired deadline fails it with ETIMEDOUT ("i/o timeout") even
// when the socket is ready, no deadline means wait for ever, and a readable cancel descriptor
// abandons the wait as a close would. Sends never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

class ControlConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // Takes over a connected stream socket (for example one just accepted) and makes it
  // non-blocking; the descriptor should already be close-on-exec.
  static Result<ControlConnection> adopt(UniqueFD socket);

  ControlConnection(ControlConnection&&) = default;
  ControlConnection& operator=(ControlConnection&&) = default;

  // The socket, for the owner's poll; -1 once closed.
  int fd() const { return socket_.get(); }

  // One receive call of one byte without waiting: the byte, or nothing when none is there yet.
  // End of stream is the error "EOF"; a closed connection is "use of closed network connection"
  // (EBADF).
  Result<std::optional<unsigned char>> receiveByte();

  // Sends `bytes` with one message-send call once the socket is writable, together with an
  // SCM_RIGHTS message holding `descriptor` when it is 0 or more. Returns the count the call
  // reported, which may be short; nothing is retried after a partial send.
  Result<std::size_t> send(std::string_view bytes, int descriptor = -1);

  void setWriteDeadline(Deadline deadline) { writeDeadline_ = deadline; }
  // A descriptor that becomes readable when nobody wants to wait any more (the daemon stopping);
  // -1 for none. The connection does not own it.
  void setCancelFD(int fd) { cancelFD_ = fd; }

  // Shuts the socket down and closes it: the peer sees the end of the stream at once, even while
  // a child process that is just being started still holds a copy, and every later operation
  // fails. Closing again has no effect.
  void close();
  bool closed() const { return !socket_; }

 private:
  explicit ControlConnection(UniqueFD socket) : socket_(std::move(socket)) {}
  // Waits until the socket is writable; an error when the deadline passed first or the cancel
  // descriptor fired.
  Error waitWritable() const;

  UniqueFD socket_;
  Deadline writeDeadline_;
  int cancelFD_ = -1;
};

}  // namespace mactun
