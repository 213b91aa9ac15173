#include "mactun/daemon_state.hpp"

namespace mactun {

bool Daemon::claim() {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy_) return false;
  busy_ = true;
  changed();
  return true;
}

void Daemon::release() {
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  changed();
}

void Daemon::recoveryResult(const Error& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  recoveryError_.clear();
  if (outcome) recoveryError_ = outcome.text();
  changed();
}

// A copy whose count is current saw every change made so far: a change in progress (not yet
// counted) is one this read comes before.
const DaemonStatus& Daemon::status(StatusCopy& copy) {
  if (changes_.load(std::memory_order_acquire) != copy.changes) {
    std::lock_guard<std::mutex> lock(mu_);
    copy.status.busy = busy_;
    copy.status.recoveryError = recoveryError_;
    copy.changes = changes_.load(std::memory_order_relaxed);
  }
  return copy.status;
}

}  // namespace mactun
