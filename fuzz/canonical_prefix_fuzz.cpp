// Routing-table destinations through canonicalPrefix, and the strict address and prefix parsers
// under it: canonical text must read back as the same value and be its own canonical form.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz_support.hpp"
#include "mactun/ip_address.hpp"
#include "mactun/routing_table.hpp"

namespace mactun::fuzz {
namespace {

void checkCanonicalPrefix(std::string_view destination) {
  const std::string canonical = canonicalPrefix(destination);
  if (canonical.empty()) return;
  FUZZ_CHECK(canonicalPrefix(canonical) == canonical);
  const Result<IPPrefix> prefix = parseIPPrefix(canonical);
  FUZZ_CHECK(prefix.ok());
  FUZZ_CHECK(prefix->masked().text() == canonical);
}

// The zone-less forms are exactly what the C library's inet_pton accepts: its IPv4 form is
// also four decimal fields without leading zeros, its IPv6 form the RFC 4291 text.
void checkAgainstLibc(std::string_view text, const Result<IPAddress>& address) {
  if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) return;
  const std::string terminated(text);
  const bool v6 = text.find(':') != std::string_view::npos;
  unsigned char bytes[16];
  const bool libcAccepts = ::inet_pton(v6 ? AF_INET6 : AF_INET, terminated.c_str(), bytes) == 1;
  FUZZ_CHECK(address.ok() == libcAccepts);
  if (libcAccepts) FUZZ_CHECK(std::memcmp(address->bytes.data(), bytes, v6 ? 16 : 4) == 0);
}

void checkAddress(std::string_view text) {
  for (const bool allowZone : {false, true}) {
    const Result<IPAddress> address = parseIPAddress(text, allowZone);
    if (!allowZone) checkAgainstLibc(text, address);
    if (!address.ok()) continue;
    if (!allowZone) FUZZ_CHECK(address->zone.empty());
    const std::string canonical = address->text();
    const Result<IPAddress> again = parseIPAddress(canonical, allowZone);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *address);
    FUZZ_CHECK(again->text() == canonical);
  }
}

void checkPrefix(std::string_view text) {
  const Result<IPPrefix> prefix = parseIPPrefix(text);
  if (!prefix.ok()) return;
  FUZZ_CHECK(prefix->address.zone.empty());
  const Result<IPPrefix> again = parseIPPrefix(prefix->text());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->address == prefix->address && again->length == prefix->length);
  const IPPrefix masked = prefix->masked();
  FUZZ_CHECK(masked.masked().text() == masked.text());
  // A destination printed in full form has the masked prefix as its canonical form.
  FUZZ_CHECK(canonicalPrefix(prefix->text()) == masked.text());
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun::fuzz;
  const std::string_view text = inputText(data, size);
  checkCanonicalPrefix(text);
  checkAddress(text);
  checkPrefix(text);
  return 0;
}
