#include "address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

namespace macossim {

std::string_view familyName(Family f) { return f == Family::Inet ? "inet" : "inet6"; }

std::optional<Family> familyFromName(std::string_view name) {
  if (name == "inet") return Family::Inet;
  if (name == "inet6") return Family::Inet6;
  return std::nullopt;
}

int addressBits(Family f) { return f == Family::Inet ? 32 : 128; }

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::Inet ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<Address> parseAddress(Family f, std::string_view text) {
  Address a;
  a.family = f;
  std::string addr(text);
  if (f == Family::Inet6) {
    if (auto pct = addr.find('%'); pct != std::string::npos) {
      a.zone = addr.substr(pct + 1);
      addr.resize(pct);
      if (a.zone.empty()) return std::nullopt;
    }
  }
  if (inet_pton(f == Family::Inet ? AF_INET : AF_INET6, addr.c_str(), a.bytes.data()) != 1) {
    return std::nullopt;
  }
  return a;
}

Address maskAddress(const Address& a, int length) {
  Address m = a;
  const int bits = addressBits(a.family);
  for (int i = 0; i < bits / 8; ++i) {
    const int keep = std::min(8, std::max(0, length - i * 8));
    m.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return m;
}

bool Prefix::contains(const Address& a) const {
  if (a.family != address.family) return false;
  if (!address.zone.empty() && a.zone != address.zone) return false;
  const Address m = maskAddress(a, length);
  return m.bytes == address.bytes;
}

std::string Prefix::text() const { return address.text() + "/" + std::to_string(length); }

bool Prefix::operator==(const Prefix& o) const {
  return length == o.length && address.family == o.address.family &&
         address.bytes == o.address.bytes && address.zone == o.address.zone;
}

static std::optional<int> parseLength(std::string_view s, int max) {
  int v = 0;
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

std::optional<Prefix> parsePrefix(Family f, std::string_view text) {
  Prefix p;
  p.address.family = f;
  if (text == "default") return p;
  std::string_view addr = text;
  std::optional<int> length;
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    length = parseLength(text.substr(slash + 1), addressBits(f));
    if (!length) return std::nullopt;
  }
  std::string full(addr);
  if (f == Family::Inet) {
    // route(8) and netstat write IPv4 networks with their trailing zero octets left out.
    int dots = 0;
    for (char c : full) dots += c == '.';
    if (dots > 3) return std::nullopt;
    for (; dots < 3; ++dots) full += ".0";
  }
  auto a = parseAddress(f, full);
  if (!a) return std::nullopt;
  p.length = length.value_or(addressBits(f));
  p.address = maskAddress(*a, p.length);
  return p;
}

std::string netmaskText(Family f, int length) {
  Address m;
  m.family = f;
  m.bytes.fill(0xff);
  return maskAddress(m, length).text();
}

// netstat's classful shorthand: the natural mask of the address's class decides how many
// trailing zero octets may be dropped, and the length is shown only when it differs from it.
static std::string inetNetName(const Prefix& p) {
  const auto& b = p.address.bytes;
  const std::uint32_t i = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | b[3];
  int natural = 24;
  if ((i & 0x80000000u) == 0) natural = 8;
  else if ((i & 0xc0000000u) == 0x80000000u) natural = 16;
  std::vector<unsigned> octets{b[0], b[1], b[2], b[3]};
  std::size_t shown = 4;
  if (natural <= 8 && (i & 0x00ffffffu) == 0) shown = 1;
  else if (natural <= 16 && (i & 0x0000ffffu) == 0) shown = 2;
  else if ((i & 0x000000ffu) == 0) shown = 3;
  std::string out;
  for (std::size_t k = 0; k < shown; ++k) {
    if (k) out += ".";
    out += std::to_string(octets[k]);
  }
  if (p.length != natural) out += "/" + std::to_string(p.length);
  return out;
}

std::string netstatDestination(const Prefix& p, bool hostRoute) {
  if (p.isDefault()) return "default";
  if (hostRoute) return p.address.text();
  if (p.address.family == Family::Inet) return inetNetName(p);
  if (p.isHostLength()) return p.address.text();
  return p.text();
}

static int zoneIndex(const std::string& zone) {
  if (zone == "lo0") return 1;
  if (zone == "en0") return 6;
  if (zone.rfind("utun", 0) == 0) return 10 + std::atoi(zone.c_str() + 4);
  return 9;
}

std::array<std::uint8_t, 16> sortKey(const Address& a) {
  auto key = a.bytes;
  if (!a.zone.empty()) {
    const int idx = zoneIndex(a.zone);
    key[2] = static_cast<std::uint8_t>(idx >> 8);
    key[3] = static_cast<std::uint8_t>(idx);
  }
  return key;
}

}  // namespace macossim
