// A move-only owner of one file descriptor. It closes the descriptor once, in its destructor
// or in close(), and never retries close() on EINTR (on Linux and macOS the descriptor is gone
// after an interrupted close; retrying could close a number another thread just got).
#pragma once

#include "mactun/error.hpp"

namespace mactun {

class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) noexcept : fd_(fd) {}
  UniqueFD(UniqueFD&& other) noexcept : fd_(other.release()) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept;
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept;
  // Closes now and reports the failure (for files just written, where close can report a
  // lost write). Closing an empty owner is success.
  Error close() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec.
struct PipeFDs {
  UniqueFD read;
  UniqueFD write;
};
Result<PipeFDs> makePipe();

// Sets or clears O_NONBLOCK.
Error setNonBlocking(int fd, bool on = true);

}  // namespace mactun
