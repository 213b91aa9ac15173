// Cancellation scopes: a tree of signals, each fired at most once with effect.
//
// A scope ends when it is cancelled, when its deadline passes, or when its parent ends. Ending an
// ended scope again has no effect. Any thread may end, query or wait on a scope.
// Deadlines need no timer thread: a scope notices its deadline whenever done() asks. waitFD()
// becomes readable when the scope is fired by cancel() or by its parent's end; a poller that also
// respects the deadline therefore polls waitFD() with the time-out pollTimeoutMs(deadline()) and
// then asks done().
//
// CancelScope is a cheap handle; copies refer to the same scope.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "mactun/error.hpp"

namespace mactun {

class CancelScope {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's root scope: never ends and has no deadline.
  static CancelScope background();

  // A child that ends with this scope, or earlier when cancelled itself.
  CancelScope child() const;
  // A child that also ends `timeout` from now ("deadline exceeded").
  CancelScope childWithTimeout(Clock::duration timeout) const;

  // Ends the scope with the reason "scope cancelled". True when this call ended it.
  bool cancel() const;
  // Whether the scope has ended (checking the deadline).
  bool done() const;
  // Why it ended: "scope cancelled" (ECANCELED) or "deadline exceeded" (ETIMEDOUT); empty while live.
  Error reason() const;
  // The effective deadline (the earliest of its own and its ancestors'), if any.
  std::optional<Clock::time_point> deadline() const;
  // Whether anything can end the scope before its deadline: false only for the root
  // (background()), which nothing ends. Waiting on it needs no waitFD().
  bool cancellable() const;

  // A close-on-exec descriptor that becomes readable once the scope is fired (see above).
  // It belongs to the scope and stays valid while any handle to the scope exists.
  int waitFD() const;

  struct State;

 private:
  explicit CancelScope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The poll(2) time-out in milliseconds for waiting until `deadline` (rounded up, -1 for none).
int pollTimeoutMs(std::optional<CancelScope::Clock::time_point> deadline);

}  // namespace mactun
