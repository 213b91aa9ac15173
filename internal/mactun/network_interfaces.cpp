#include "mactun/network_interfaces.hpp"

#include <cerrno>
#include <memory>
#include <optional>

#include <sys/socket.h>
#include <net/if.h>
#include <ifaddrs.h>

#include "mactun/network_interfaces_platform.hpp"

namespace mactun {
namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, FreeIfaddrs>;

Result<IfaddrsList> readIfaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::sys(errno, "getifaddrs");
  return IfaddrsList(list);
}

bool named(const ifaddrs& entry, std::string_view name) { return entry.ifa_name != nullptr && entry.ifa_name == name; }

Result<InterfaceStatus> lookupSystemInterface(std::string_view name) {
  const std::string cname(name);
  const unsigned index = if_nametoindex(cname.c_str());
  if (index == 0) return Error::sys(errno, "interface " + cname);
  const IfaddrsList list = MACTUN_TRY(readIfaddrs());
  // Every interface has at least its link-level entry in the list; the flags are the same on all.
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (named(*entry, name)) return InterfaceStatus{static_cast<std::int64_t>(index), (entry->ifa_flags & IFF_UP) != 0};
  }
  return Error::sys(ENXIO, "interface " + cname);
}

Result<std::vector<std::string>> systemInterfaceAddresses(std::string_view name) {
  const IfaddrsList list = MACTUN_TRY(readIfaddrs());
  std::vector<std::string> texts;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (!named(*entry, name)) continue;
    if (std::optional<std::string> text = interfaceAddressText(*entry)) texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace

int maskLength(const unsigned char* mask, std::size_t size) {
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
      if ((mask[i] & bit) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

InterfaceSource systemInterfaces() { return {lookupSystemInterface, systemInterfaceAddresses}; }

}  // namespace mactun
