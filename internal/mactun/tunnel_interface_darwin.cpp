// macOS: the utun kernel control. The records are built by the portable functions of
// tunnel_interface.cpp and copied into aligned storage for the kernel. System errors are
// returned as the bare error code, as the callers expect them.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "mactun/tunnel_interface.hpp"

namespace mactun {

Result<TunnelFile> createUTUN() {
  UniqueFd file(::socket(AFSystem, SOCK_DGRAM, SysprotoControl));
  if (!file) return Error::sys(errno);
  // macOS has no SOCK_CLOEXEC; a failure here is harmless enough to ignore, as our own
  // children are spawned with POSIX_SPAWN_CLOEXEC_DEFAULT anyway.
  (void)::fcntl(file.get(), F_SETFD, FD_CLOEXEC);

  alignas(8) std::uint8_t info[ControlInfoSize];
  const ControlInfoRecord request = utunControlInfoRecord();
  std::memcpy(info, request.data(), sizeof info);
  if (::ioctl(file.get(), CtlIocGInfo, info) != 0) return Error::sys(errno);
  ControlInfoRecord answered{};
  std::memcpy(answered.data(), info, sizeof info);

  alignas(8) std::uint8_t address[ControlAddressSize];
  const ControlAddressRecord control = utunControlAddress(controlIdOf(answered));
  std::memcpy(address, control.data(), sizeof address);
  if (::connect(file.get(), reinterpret_cast<const sockaddr*>(address), sizeof address) != 0) {
    return Error::sys(errno);
  }

  char name[InterfaceNameOptionSize] = {};
  socklen_t length = sizeof name;
  if (::getsockopt(file.get(), SysprotoControl, UtunOptIfname, name, &length) != 0) {
    return Error::sys(errno);
  }
  return finishTunnel(std::move(file), interfaceNameFromOption(name, length));
}

}  // namespace mactun
