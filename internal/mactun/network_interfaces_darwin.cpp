#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "mactun/ip_address.hpp"
#include "mactun/network_interfaces_platform.hpp"

namespace mactun {
namespace {

// The kernel hands out netmasks with a shortened sa_len (trailing zero bytes dropped) and
// sometimes no family, so only the bytes that sa_len covers are read.
int netmaskLength(const sockaddr* mask, std::size_t addressOffset, std::size_t addressSize) {
  if (mask == nullptr) return static_cast<int>(addressSize * 8);
  const std::size_t covered = mask->sa_len > addressOffset ? mask->sa_len - addressOffset : 0;
  return maskLength(reinterpret_cast<const unsigned char*>(mask) + addressOffset, std::min(covered, addressSize));
}

}  // namespace

std::optional<std::string> interfaceAddressText(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr) return std::nullopt;
  IPAddress address;
  int length = 0;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    length = netmaskLength(entry.ifa_netmask, offsetof(sockaddr_in, sin_addr), 4);
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    // The kernel embeds the scope (interface index) in bytes 2 and 3 of a link-local address;
    // drop it so that the text is the address the interface really has.
    if (address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80) {
      address.bytes[2] = 0;
      address.bytes[3] = 0;
    }
    length = netmaskLength(entry.ifa_netmask, offsetof(sockaddr_in6, sin6_addr), 16);
  } else {
    return std::nullopt;
  }
  return address.text() + "/" + std::to_string(length);
}

}  // namespace mactun
