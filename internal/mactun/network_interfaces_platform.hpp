// The per-system part of reading the interface list: how one getifaddrs entry becomes
// "address/prefixlen". Implemented in network_interfaces_linux.cpp and _darwin.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <ifaddrs.h>

namespace mactun {

// The text of an IPv4 or IPv6 entry; nullopt for entries of other families.
std::optional<std::string> interfaceAddressText(const ifaddrs& entry);

// Shared by both systems: the number of leading one bits of a netmask.
int maskLength(const unsigned char* mask, std::size_t size);

}  // namespace mactun
