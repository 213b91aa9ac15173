#include <net/if.h>
#include <net/if_utun.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>

#include <cerrno>
#include <cstring>

#include "tunnel_descriptor.hpp"

namespace quorvel::client {

Result<std::string> tunnelInterfaceName(int fd) {
  // Only a connected utun control socket answers UTUN_OPT_IFNAME.
  char name[IFNAMSIZ] = {};
  socklen_t length = sizeof name;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &length) != 0) {
    return Error::system("not a tunnel descriptor", errno);
  }
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace quorvel::client
