/*
 * One-slot handoff between a reader and the session thread. put fills the slot under the mutex and
 * writes a byte to filled_, and take empties it and writes a byte to emptied_. A side that finds
 * the slot in the wrong state polls the other pipe together with the scope's descriptor, then
 * locks and checks the slot again. A stale or extra byte therefore costs only one more check.
 */
#include "mactun/request_queue.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace mactun {
namespace {

void signalPipe(const PipeFds& pipe) {
  const char b = 1;
  // The result is ignored: a full pipe already holds a byte that will wake the waiter, and waiters
  // check the slot again anyway.
  [[maybe_unused]] ssize_t n = ::write(pipe.write.get(), &b, 1);
}

void drainPipe(const PipeFds& pipe) {
  char buf[16];
  // Reads until the nonblocking pipe is empty, so that old bytes do not end the next wait early.
  while (::read(pipe.read.get(), buf, sizeof buf) > 0) {
  }
}

// Waits until `pipe` is readable or the scope ends.
void waitFor(const PipeFds& pipe, const CancelScope& scope) {
  pollfd fds[2] = {{pipe.read.get(), POLLIN, 0}, {scope.waitFd(), POLLIN, 0}};
  // A timeout or failed poll simply returns to the caller's loop, which checks the scope and the
  // slot again.
  const int rc = ::poll(fds, 2, pollTimeoutMs(scope.deadline()));
  if (rc > 0 && (fds[0].revents & POLLIN)) drainPipe(pipe);
}

}  // namespace

Result<std::unique_ptr<requestQueue>> requestQueue::make() {
  auto filled = makePipe();
  if (!filled.ok()) return filled.error();
  auto emptied = makePipe();
  if (!emptied.ok()) return emptied.error();
  // Both ends must be nonblocking: signalPipe runs under the mutex and must not stall, and
  // drainPipe must stop once the pipe is empty.
  for (const PipeFds* p : {&*filled, &*emptied}) {
    MACTUN_TRY(setNonBlocking(p->read.get()));
    MACTUN_TRY(setNonBlocking(p->write.get()));
  }
  return std::unique_ptr<requestQueue>(new requestQueue(std::move(*filled), std::move(*emptied)));
}

bool requestQueue::put(Request request, const CancelScope& scope) {
  for (;;) {
    if (scope.done()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!slot_) {
        slot_ = std::move(request);
        signalPipe(filled_);
        return true;
      }
    }
    waitFor(emptied_, scope);
  }
}

std::optional<Request> requestQueue::take(const CancelScope& scope) {
  for (;;) {
    if (scope.done()) return std::nullopt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slot_) {
        std::optional<Request> request = std::move(slot_);
        slot_.reset();
        signalPipe(emptied_);
        return request;
      }
    }
    waitFor(filled_, scope);
  }
}

}  // namespace mactun
