#include "mactun/cancel_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "mactun/system_calls.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

using Clock = CancelScope::Clock;

struct CancelScope::State {
  std::mutex mu;
  bool fired = false;
  Error why;
  std::optional<Clock::time_point> deadline;
  bool cancellable = true;
  std::vector<std::weak_ptr<State>> children;
  PipeFDs pipe;  // made on the first waitFD()
};

namespace {

Error cancelledError() { return Error::coded(ECANCELED, "scope cancelled"); }
Error deadlineError() { return Error::coded(ETIMEDOUT, "deadline exceeded"); }

void notifyPipe(CancelScope::State& s) {
  if (s.pipe.write.valid()) {
    const char b = 1;
    // The pipe holds one byte at most; a failed write cannot lose the wake-up.
    static_cast<void>(sys::write(s.pipe.write.get(), &b, 1));
  }
}

// Fires `s` and, after releasing its lock, every live child. `lock` must hold s.mu.
bool fireLocked(CancelScope::State& s, std::unique_lock<std::mutex>& lock, const Error& why) {
  if (s.fired) return false;
  s.fired = true;
  s.why = why;
  notifyPipe(s);
  std::vector<std::weak_ptr<CancelScope::State>> children;
  children.swap(s.children);
  lock.unlock();
  for (auto& weak : children) {
    if (auto child = weak.lock()) {
      std::unique_lock<std::mutex> childLock(child->mu);
      fireLocked(*child, childLock, why);
    }
  }
  return true;
}

// Fires for a passed deadline. `lock` holds s.mu; it is released when this returns true.
bool checkDeadlineLocked(CancelScope::State& s, std::unique_lock<std::mutex>& lock) {
  if (!s.fired && s.deadline && Clock::now() >= *s.deadline) {
    fireLocked(s, lock, deadlineError());
    return true;
  }
  return false;
}

std::shared_ptr<CancelScope::State> makeChild(const std::shared_ptr<CancelScope::State>& parent,
                                              std::optional<Clock::time_point> ownDeadline) {
  auto child = std::make_shared<CancelScope::State>();
  std::unique_lock<std::mutex> lock(parent->mu);
  child->deadline = parent->deadline;
  if (ownDeadline && (!child->deadline || *ownDeadline < *child->deadline)) child->deadline = ownDeadline;
  if (parent->fired) {
    child->fired = true;
    child->why = parent->why;
    return child;
  }
  if (parent->cancellable) {
    std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
    parent->children.push_back(child);
  }
  return child;
}

}  // namespace

CancelScope CancelScope::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return CancelScope(root);
}

CancelScope CancelScope::child() const { return CancelScope(makeChild(s_, std::nullopt)); }

CancelScope CancelScope::childWithTimeout(Clock::duration timeout) const {
  return CancelScope(makeChild(s_, Clock::now() + timeout));
}

bool CancelScope::cancel() const {
  if (!s_->cancellable) return false;
  std::unique_lock<std::mutex> lock(s_->mu);
  return fireLocked(*s_, lock, cancelledError());
}

bool CancelScope::cancellable() const { return s_->cancellable; }

bool CancelScope::done() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->fired) return true;
  return checkDeadlineLocked(*s_, lock);
}

Error CancelScope::reason() const {
  if (!done()) return Error();
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->why;
}

std::optional<Clock::time_point> CancelScope::deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

int CancelScope::waitFD() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->pipe.read.valid()) {
    auto p = makePipe();
    if (!p.ok()) return -1;
    s_->pipe = std::move(*p);
    if (s_->fired) notifyPipe(*s_);
  }
  return s_->pipe.read.get();
}

int pollTimeoutMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace mactun
