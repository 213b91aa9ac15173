// macOS: the utun kernel control. The records are built by the portable functions of
// tunnel_interface.cpp and copied into aligned storage for the kernel. System errors are
// returned as the bare error code, as the callers expect them.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "mactun/system_calls.hpp"
#include "mactun/tunnel_interface.hpp"

namespace mactun {

Result<TunnelFile> createUTUN() {
  UniqueFD file = MACTUN_TRY(sys::socket(AFSystem, SOCK_DGRAM, SysprotoControl, /*what=*/""));

  alignas(8) std::uint8_t info[ControlInfoSize];
  const ControlInfoRecord request = utunControlInfoRecord();
  std::memcpy(info, request.data(), sizeof info);
  MACTUN_TRY(sys::ioctl(file.get(), CtlIocGInfo, info, /*what=*/""));
  ControlInfoRecord answered{};
  std::memcpy(answered.data(), info, sizeof info);

  alignas(8) std::uint8_t address[ControlAddressSize];
  const ControlAddressRecord control = utunControlAddress(controlIDOf(answered));
  std::memcpy(address, control.data(), sizeof address);
  MACTUN_TRY(sys::connect(file.get(), reinterpret_cast<const sockaddr*>(address), sizeof address, /*what=*/""));

  char name[InterfaceNameOptionSize] = {};
  socklen_t length = sizeof name;
  MACTUN_TRY(sys::getsockopt(file.get(), SysprotoControl, UtunOptIfname, name, &length, /*what=*/""));
  return finishTunnel(std::move(file), interfaceNameFromOption(name, length));
}

}  // namespace mactun
