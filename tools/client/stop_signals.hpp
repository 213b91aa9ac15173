// Turns SIGINT and SIGTERM into a readable descriptor, so that a loop waiting in poll() on the
// control socket notices Ctrl-C and can end its lease politely with "stop".
#pragma once

#include <signal.h>

#include "control_client.hpp"

namespace quorvel::client {

// At most one at a time. The previous handlers are restored when it goes away.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool valid() const { return readEnd_.valid(); }
  // Readable once a signal has arrived.
  int fd() const { return readEnd_.get(); }

 private:
  OwnedFD readEnd_;
  OwnedFD writeEnd_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

}  // namespace quorvel::client
