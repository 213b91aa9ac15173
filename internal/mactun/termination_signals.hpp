// SIGINT and SIGTERM, caught while a TerminationSignals lives: each makes its descriptor readable,
// for the daemon's accept loop to poll. One at a time in a process; the dispositions before it
// come back when it goes.
#pragma once

#include <csignal>
#include <memory>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

class TerminationSignals {
 public:
  static Result<std::unique_ptr<TerminationSignals>> catchThem();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable once SIGINT or SIGTERM has arrived.
  int fd() const { return pipe_.read.get(); }

 private:
  explicit TerminationSignals(PipeFDs pipe) : pipe_(std::move(pipe)) {}
  static void onSignal(int);

  PipeFDs pipe_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace mactun
