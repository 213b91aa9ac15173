#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "mactun/ip_address.hpp"
#include "mactun/network_interfaces_platform.hpp"

namespace mactun {

std::optional<std::string> interfaceAddressText(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr) return std::nullopt;
  IPAddress address;
  int length = 0;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    length = 32;
    if (entry.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
      length = maskLength(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
    }
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    length = 128;
    if (entry.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
      length = maskLength(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), 16);
    }
  } else {
    return std::nullopt;
  }
  return address.text() + "/" + std::to_string(length);
}

}  // namespace mactun
