#include "mactun/tunnel_interface.hpp"

#include <cstring>

#include "mactun/constants.hpp"

namespace mactun {

ControlInfoRecord utunControlInfoRecord() {
  ControlInfoRecord info{};
  // ctl_id (4 bytes) stays zero for the kernel to fill; ctl_name follows it.
  std::memcpy(info.data() + 4, UtunControlName.data(), UtunControlName.size());
  return info;
}

std::uint32_t controlIDOf(const ControlInfoRecord& info) {
  std::uint32_t id = 0;
  std::memcpy(&id, info.data(), sizeof id);
  return id;
}

ControlAddressRecord utunControlAddress(std::uint32_t controlID) {
  ControlAddressRecord address{};
  address[0] = static_cast<std::uint8_t>(ControlAddressSize);
  address[1] = static_cast<std::uint8_t>(AFSystem);
  const auto sysaddr = static_cast<std::uint16_t>(AFSysControl);
  std::memcpy(address.data() + 2, &sysaddr, sizeof sysaddr);
  std::memcpy(address.data() + 4, &controlID, sizeof controlID);
  // sc_unit (bytes 8-11) and the five reserved words stay zero.
  return address;
}

std::string interfaceNameFromOption(const char* buffer, std::size_t length) {
  const void* zero = std::memchr(buffer, 0, length);
  return std::string(buffer, zero ? static_cast<const char*>(zero) - buffer : length);
}

Result<TunnelFile> finishTunnel(UniqueFD file, std::string name) {
  // Returning early drops `file`, which closes the descriptor.
  if (!isKernelTunnelName(name)) return Error::msg("invalid kernel tunnel name");
  MACTUN_TRY(setNonBlocking(file.get()));
  return TunnelFile{std::move(file), std::move(name)};
}

}  // namespace mactun
