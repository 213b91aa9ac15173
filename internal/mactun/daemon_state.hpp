// The state that all tunnel sessions of one daemon share: the one tunnel claim and the text of the
// last recovery or rollback failure. One mutex guards both; it is the only lock of the daemon and
// is held only inside the operations below, never across other work. Every response reports the
// status, so a session keeps a copy of it and reads it again only after a change: a response
// costs one atomic load, not the lock and a copy of the text.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "mactun/error.hpp"

namespace mactun {

// What every response reports about the daemon, read at one instant.
struct DaemonStatus {
  bool busy = false;          // some session holds the tunnel claim
  std::string recoveryError;  // the last recovery or rollback failure; empty after a success
};

// One session's copy of the status, and the change it was read after.
struct StatusCopy {
  DaemonStatus status;
  std::uint64_t changes = 0;  // the daemon's count starts at 1: a new copy is always read
};

class Daemon {
 public:
  explicit Daemon(std::uint32_t allowedUID) : allowedUID_(allowedUID) {}

  // Takes the tunnel claim if it is free; false when another session holds it.
  bool claim();
  // Gives the claim back.
  void release();
  // Records the outcome of a recovery or rollback: a success clears an earlier failure.
  void recoveryResult(const Error& outcome);
  // The current status, through the caller's copy: read again only when it has changed since.
  const DaemonStatus& status(StatusCopy& copy);

  std::uint32_t allowedUID() const { return allowedUID_; }

 private:
  // Called with mu_ held, after a change.
  void changed() { changes_.fetch_add(1, std::memory_order_release); }

  std::mutex mu_;
  std::atomic<std::uint64_t> changes_{1};  // bumped under mu_ after each change
  bool busy_ = false;
  const std::uint32_t allowedUID_;
  std::string recoveryError_;
};

}  // namespace mactun
