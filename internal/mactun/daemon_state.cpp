#include "mactun/daemon_state.hpp"

namespace mactun {

bool Daemon::claim() {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void Daemon::release() {
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
}

void Daemon::recoveryResult(const Error& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  recoveryError_.clear();
  if (outcome) recoveryError_ = outcome.text();
}

DaemonStatus Daemon::status() {
  std::lock_guard<std::mutex> lock(mu_);
  return DaemonStatus{busy_, recoveryError_};
}

}  // namespace mactun
