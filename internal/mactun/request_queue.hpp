// The one-slot queue that carries decoded requests from a session's reader to the session
// thread. Both sides wait for the queue or for the end of the session scope, whichever comes
// first, by polling two descriptors: no side polls on a timer.
#pragma once

#include <mutex>
#include <optional>

#include "mactun/cancel_scope.hpp"
#include "mactun/control_protocol.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

class requestQueue {
 public:
  static Result<std::unique_ptr<requestQueue>> make();

  // Waits for room, then puts the request in. False when the scope ended first.
  bool put(Request request, const CancelScope& scope);
  // Waits for a request and takes it. Nothing when the scope ended first.
  std::optional<Request> take(const CancelScope& scope);

 private:
  requestQueue(PipeFds filled, PipeFds emptied) : filled_(std::move(filled)), emptied_(std::move(emptied)) {}

  std::mutex mu_;
  std::optional<Request> slot_;
  PipeFds filled_;   // a byte per request put in
  PipeFds emptied_;  // a byte per request taken out
};

}  // namespace mactun
