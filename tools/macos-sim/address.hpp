// Addresses and prefixes as the simulated routing table keeps them: parsed with inet_pton, so
// IPv4 is the strict dotted quad, and IPv6 may carry a zone ("%en0") as link-local routes do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace macossim {

enum class Family { Inet, Inet6 };

std::string_view familyName(Family f);
std::optional<Family> familyFromName(std::string_view name);  // "inet" / "inet6"
int addressBits(Family f);

struct Address {
  Family family = Family::Inet;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone;                      // IPv6 scope, empty when none

  std::string text() const;  // inet_ntop form plus "%zone"
};

struct Prefix {
  Address address;  // masked to length
  int length = 0;

  bool isDefault() const { return length == 0; }
  bool isHostLength() const { return length == addressBits(address.family); }
  bool contains(const Address& a) const;
  std::string text() const;  // "0.0.0.0/1", "fe80::%en0/64": the stored form
  bool operator==(const Prefix& o) const;
};

std::optional<Address> parseAddress(Family f, std::string_view text);
// Accepts "default", "A/len" and a bare "A" (a host). IPv4 may be short: "128.0/1", "10/8".
std::optional<Prefix> parsePrefix(Family f, std::string_view text);
Address maskAddress(const Address& a, int length);
std::string netmaskText(Family f, int length);

// Destination as netstat prints it: "default", "0/1", "128.0/1", "127", "192.168.1.1/32",
// a bare address for host routes, "fe80::%en0/64" for IPv6.
std::string netstatDestination(const Prefix& p, bool hostRoute);

// Order of the kernel's radix walk, which netstat follows: address (link-local IPv6 with the
// scope's index embedded, as the kernel stores it), then longer prefixes first.
std::array<std::uint8_t, 16> sortKey(const Address& a);

}  // namespace macossim
