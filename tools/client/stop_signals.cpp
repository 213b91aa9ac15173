/*
 * Implements StopSignals as a self-pipe: the constructor makes a non-blocking, close-on-exec pipe
 * and installs a SIGINT and SIGTERM handler that writes one byte into it, which makes fd()
 * readable. The destructor restores the previous handlers.
 */
#include "stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::client {

namespace {

// Global because a signal handler receives no context; -1 while no StopSignals exists.
int signalWriteEnd = -1;

// Only async-signal-safe calls here: one non-blocking write, errno preserved.
void onStopSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto written = ::write(signalWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int ends[2];
  // On failure no handler is installed and valid() stays false.
  if (::pipe(ends) != 0) {
    return;
  }
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  for (int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  signalWriteEnd = writeEnd_.get();

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGTERM, &action, &previousTerm_);
}

StopSignals::~StopSignals() {
  if (!valid()) {
    return;
  }
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  signalWriteEnd = -1;
}

}  // namespace quorvel::client
