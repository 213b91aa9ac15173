// Linux stand-in for the utun kernel control: a TUN device without packet information, named
// by the kernel from the pattern utun%d so that the unit is chosen as on macOS.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include "mactun/system_calls.hpp"
#include "mactun/tunnel_interface.hpp"

namespace mactun {

Result<TunnelFile> createUTUN() {
  UniqueFD file = MACTUN_TRY(sys::open("/dev/net/tun", O_RDWR));

  struct ifreq request {};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "utun%d", IFNAMSIZ - 1);
  MACTUN_TRY(sys::ioctl(file.get(), TUNSETIFF, &request, "TUNSETIFF"));

  return finishTunnel(std::move(file), interfaceNameFromOption(request.ifr_name, IFNAMSIZ));
}

}  // namespace mactun
