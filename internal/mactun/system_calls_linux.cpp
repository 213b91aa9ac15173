#include <sys/socket.h>

#include "mactun/system_calls_platform.hpp"

namespace mactun::sys::platform {

int acceptCloseOnExec(int listeningSocket) noexcept {
  return ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
}

const int SendFlags = MSG_NOSIGNAL;

}  // namespace mactun::sys::platform
