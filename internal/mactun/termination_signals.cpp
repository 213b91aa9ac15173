#include "mactun/termination_signals.hpp"

#include <atomic>
#include <cerrno>
#include <thread>
#include <unistd.h>

#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

std::atomic<int> writeEnd{-1};
std::atomic<int> handlersRunning{0};

}  // namespace

[[gnu::cold]] Result<std::unique_ptr<TerminationSignals>> TerminationSignals::catchThem() {
  PipeFDs pipe = MACTUN_TRY(makePipe());
  MACTUN_TRY(setNonBlocking(pipe.read.get()));
  MACTUN_TRY(setNonBlocking(pipe.write.get()));
  std::unique_ptr<TerminationSignals> s(new TerminationSignals(std::move(pipe)));
  writeEnd.store(s->pipe_.write.get());
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // With a valid signal and handler sigaction cannot fail.
  static_cast<void>(sys::sigaction(SIGINT, action, &s->oldInt_));
  static_cast<void>(sys::sigaction(SIGTERM, action, &s->oldTerm_));
  return s;
}

TerminationSignals::~TerminationSignals() {
  static_cast<void>(sys::sigaction(SIGINT, oldInt_));
  static_cast<void>(sys::sigaction(SIGTERM, oldTerm_));
  writeEnd.store(-1);
  // A handler that read the descriptor before that store may still be writing to it: the pipe
  // closes only once none is left. Any later handler sees -1.
  while (handlersRunning.load() != 0) std::this_thread::yield();
}

// Async-signal-safe: one raw write(2), the only system call of this file outside the layer.
void TerminationSignals::onSignal(int) {
  const int saved = errno;
  handlersRunning.fetch_add(1);
  const int fd = writeEnd.load();
  const char b = 1;
  if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  handlersRunning.fetch_sub(1);
  errno = saved;
}

}  // namespace mactun
