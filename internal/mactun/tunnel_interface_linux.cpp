// Linux stand-in for the utun kernel control: a TUN device without packet information, named
// by the kernel from the pattern utun%d so that the unit is chosen as on macOS.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include "mactun/tunnel_interface.hpp"

namespace mactun {

Result<TunnelFile> createUTUN() {
  UniqueFd file(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!file) return Error::sys(errno, "open /dev/net/tun");

  struct ifreq request {};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "utun%d", IFNAMSIZ - 1);
  if (::ioctl(file.get(), TUNSETIFF, &request) != 0) return Error::sys(errno, "TUNSETIFF");

  return finishTunnel(std::move(file), interfaceNameFromOption(request.ifr_name, IFNAMSIZ));
}

}  // namespace mactun
