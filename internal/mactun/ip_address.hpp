// IP addresses and prefixes in the strict text forms the helper accepts from tools and journals.
// IPv4: exactly four decimal fields of 0 to 255, no leading zeros, no empty field.
// IPv6: the RFC 4291 text forms (with an embedded dotted quad allowed at the end), optionally
// followed by "%" and a non-empty zone where the caller allows one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mactun/error.hpp"

namespace mactun {

struct IPAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone;                      // IPv6 only; empty when none

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isIPv4Mapped() const;  // ::ffff:0:0/96
  // Canonical text: dotted quad; RFC 5952 for IPv6 (dotted tail only for IPv4-mapped), then
  // "%zone" when there is one.
  std::string text() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Parses an address. `allowZone` permits an IPv6 "%zone" suffix. The error quotes the text,
// for example: ParseAddr("1.2.3.4/24"): unexpected character.
Result<IPAddress> parseIPAddress(std::string_view text, bool allowZone);

struct IPPrefix {
  IPAddress address;  // never zoned
  int length = 0;

  // Clears every bit after the length.
  IPPrefix masked() const;
  // Canonical text of the address, "/" and the length in decimal.
  std::string text() const;
};

// Parses "address/length" strictly: no zone, the length decimal without sign and without a
// leading zero (except "0"), within 0-32 for IPv4 and 0-128 for IPv6.
Result<IPPrefix> parseIPPrefix(std::string_view text);

}  // namespace mactun
