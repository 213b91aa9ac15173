// One end of a Unix-domain stream socket shared by the threads of a tunnel session.
//
// The session's reader thread blocks in read() while the session thread sends responses and
// moves the read deadline, and a third thread may close the connection at any moment. So:
//   - reads and sends wait in poll() together with a wake pipe: a deadline moved while a read or
//     send is blocked takes effect at once, and close() wakes both at once;
//   - reads are serialized among themselves, and so are sends; a read and a send run in parallel
//     on the two directions of the socket;
//   - close() shuts the socket down (the peer sees end of stream) and fails every operation in
//     flight and every later one, but the descriptor itself is closed only when no operation is
//     in flight any more, so its number can never be reused under a blocked reader;
//   - closing again has no effect.
// An expired deadline fails the operation with ETIMEDOUT ("i/o timeout") even when data is
// ready; no deadline means wait for ever. Sends never raise SIGPIPE.
//
// Threads share a connection through std::shared_ptr; it is neither copied nor moved.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

class controlConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // Takes over a connected stream socket (for example one just accepted) and makes it
  // non-blocking; the descriptor should already be close-on-exec.
  static Result<std::shared_ptr<controlConnection>> adopt(UniqueFd socket);

  controlConnection(const controlConnection&) = delete;
  controlConnection& operator=(const controlConnection&) = delete;
  ~controlConnection();

  // Reads at most `size` bytes with one receive call once data is there. End of stream is the
  // error "EOF"; a closed connection is "use of closed network connection" (EBADF).
  Result<std::size_t> read(char* buffer, std::size_t size);
  Result<unsigned char> readByte();

  // Sends `bytes` with one message-send call once the socket is writable, together with an
  // SCM_RIGHTS message holding `descriptor` when it is 0 or more. Returns the count the call
  // reported, which may be short; nothing is retried after a partial send.
  Result<std::size_t> send(std::string_view bytes, int descriptor = -1);

  void setReadDeadline(Deadline deadline);
  void setWriteDeadline(Deadline deadline);

  void close();
  bool closed() const;

 private:
  struct wakePipe {
    PipeFds fds;
    bool pending = false;  // a byte may be in the pipe; guarded by mu_
    void signal();         // with mu_ held
    void drain() const;
  };
  explicit controlConnection(UniqueFd socket, PipeFds readWake, PipeFds writeWake);

  // Every read and send runs between begin() and end(): the socket stays open while any runs.
  Error begin();
  void end();
  // Waits until the socket is ready for `events`, the deadline passes, the wake pipe is
  // signalled or poll is interrupted; the caller then looks at the state again.
  Error waitReady(short events, const wakePipe& wake, Deadline deadline);
  // The deadline to act on, read after any pending wake-up has been drained.
  Result<Deadline> settledDeadline(wakePipe& wake, const Deadline& deadline);
  // Wakes a waiter when the deadline moved closer; a later one it finds when its poll times out.
  void moveDeadline(Deadline& current, Deadline next, wakePipe& wake);

  // Guards socket_, closed_, inFlight_ and both deadlines. Operations in flight use the socket
  // without the lock, since it cannot be closed while any of them runs.
  mutable std::mutex mu_;
  UniqueFd socket_;
  bool closed_ = false;
  int inFlight_ = 0;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  wakePipe readWake_;
  wakePipe writeWake_;

  std::mutex readMu_;   // one read at a time
  std::mutex writeMu_;  // one send at a time
};

// A connected pair for tests and tools: our end as a connection, the other as a plain socket.
struct connectedPair {
  std::shared_ptr<controlConnection> connection;
  UniqueFd peer;
};
Result<connectedPair> makeConnectedPair();

}  // namespace mactun
