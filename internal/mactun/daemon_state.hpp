// The state that all tunnel sessions of one daemon share: the one tunnel claim and the text of the
// last recovery or rollback failure. One mutex guards both; it is the only lock of the daemon and
// is held only inside the operations below, never across other work.
#pragma once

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

class Daemon {
 public:
  explicit Daemon(std::uint32_t allowedUID) : allowedUID_(allowedUID) {}

  // Takes the tunnel claim if it is free; false when another session holds it.
  bool claim();
  // Gives the claim back.
  void release();
  // Records the outcome of a recovery or rollback: a success clears an earlier failure.
  void recoveryResult(const Error& outcome);
  DaemonStatus status();

  std::uint32_t allowedUID() const { return allowedUID_; }

 private:
  std::mutex mu_;
  bool busy_ = false;
  const std::uint32_t allowedUID_;
  std::string recoveryError_;
};

}  // namespace mactun
