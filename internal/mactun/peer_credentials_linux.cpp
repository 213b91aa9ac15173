/*
 * Asks the kernel through SO_PEERCRED for the credentials it recorded for the connected peer, and
 * returns only their UID.
 */
#include <cerrno>
#include <sys/socket.h>

#include "mactun/peer_credentials.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {

Result<std::uint32_t> peerUID(int socket) {
  if (socket < 0) return Error::sys(EINVAL);
  ucred cred{};
  socklen_t len = sizeof cred;
  MACTUN_TRY(sys::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len, /*what=*/""));
  return static_cast<std::uint32_t>(cred.uid);
}

}  // namespace mactun
