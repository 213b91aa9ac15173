#include <cerrno>
#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include "mactun/peer_credentials.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {

Result<std::uint32_t> peerUID(int socket) {
  if (socket < 0) return Error::sys(EINVAL);
  xucred cred{};
  socklen_t len = sizeof cred;
  // LOCAL_PEERCRED at level SOL_LOCAL (0): the credentials the kernel took at connect time.
  MACTUN_TRY(sys::getsockopt(socket, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len, /*what=*/""));
  if (cred.cr_version != XUCRED_VERSION) return Error::sys(EINVAL);
  return static_cast<std::uint32_t>(cred.cr_uid);
}

}  // namespace mactun
