/*
 * Hand-written ASCII-only matchers for the two interface-name patterns; explicit character ranges
 * keep locale from changing what matches.
 */
#include "mactun/constants.hpp"

namespace mactun {
namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool isKernelTunnelName(std::string_view name) {
  if (!name.starts_with("utun")) return false;
  const auto digits = name.substr(4);
  // "utun" alone fails, as does "utun1234567" with seven digits.
  if (digits.empty() || digits.size() > 6) return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isPhysicalInterfaceName(std::string_view name) {
  // Fifteen characters at most, the first a letter: "en0" passes, "0en" fails.
  if (name.empty() || name.size() > 15 || !isLetter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isLetter(c) && !isDigit(c)) return false;
  }
  return true;
}

}  // namespace mactun
