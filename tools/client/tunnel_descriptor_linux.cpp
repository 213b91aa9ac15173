#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "tunnel_descriptor.hpp"

namespace quorvel::client {

Result<std::string> tunnelInterfaceName(int fd) {
  // TUNGETIFF answers only on a /dev/net/tun file that is attached to an interface.
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0) {
    return Error::system("not a tunnel descriptor", errno);
  }
  return std::string(request.ifr_name);
}

}  // namespace quorvel::client
