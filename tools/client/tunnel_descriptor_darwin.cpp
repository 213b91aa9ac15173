#include <net/if.h>
#include <sys/kern_control.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tunnel_descriptor.hpp"

// The utun option is public, but not every macOS SDK ships its two headers (the cross compiler's
// has neither): the values are written here, and checked against the headers where they exist.
namespace {
constexpr int SysprotoControl = 2;  // SYSPROTO_CONTROL, the kernel-control option level
constexpr int UtunOptIfname = 2;    // UTUN_OPT_IFNAME
}  // namespace
#if __has_include(<sys/sys_domain.h>)
#include <sys/sys_domain.h>
static_assert(SYSPROTO_CONTROL == SysprotoControl);
#endif
#if __has_include(<net/if_utun.h>)
#include <net/if_utun.h>
static_assert(UTUN_OPT_IFNAME == UtunOptIfname);
#endif

namespace quorvel::client {

Result<std::string> tunnelInterfaceName(int fd) {
  // Only a connected utun control socket answers UTUN_OPT_IFNAME.
  char name[IFNAMSIZ] = {};
  socklen_t length = sizeof name;
  if (::getsockopt(fd, SysprotoControl, UtunOptIfname, name, &length) != 0) {
    return Error::system("not a tunnel descriptor", errno);
  }
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace quorvel::client
