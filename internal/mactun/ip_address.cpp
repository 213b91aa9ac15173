/*
 * Parses and formats IPv4 and IPv6 addresses and prefixes. parseIPAddress takes the IPv4 path when
 * the text has no colon. Otherwise it splits off an optional zone and fills 16 bytes through
 * parseIPv6, which calls parseDottedQuad for an embedded IPv4 tail. The parsing helpers return a
 * reason, empty on success, which addrError wraps with the quoted input. text() writes a dotted
 * quad, ::ffff:a.b.c.d for IPv4-mapped addresses, or hex groups with the longest zero run
 * compressed.
 */
#include "mactun/ip_address.hpp"

#include <cstdio>

namespace mactun {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character, which ends a field in parseIPv6.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rejected text, quoted so that white space and control bytes stay visible in a message.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error addrError(std::string_view text, std::string_view reason) {
  return Error::msg("ParseAddr(" + quote(text) + "): " + std::string(reason));
}

// Strict dotted quad into out[0..3]; the reason of a failure, or empty.
std::string_view parseDottedQuad(std::string_view s, std::uint8_t* out) {
  int field = 0;
  std::size_t i = 0;
  while (true) {
    // At the start of each field: a non-digit other than a dot is an unexpected character, while
    // the end of text or a dot means an empty field, as in "1..2.3.4".
    if (i == s.size() || !isDigit(s[i])) {
      return i < s.size() && s[i] != '.' ? "unexpected character" : "IPv4 field must have at least one digit";
    }
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      // Checked per digit, so a long run of digits never grows value; "256" fails at its third
      // digit.
      if (value > 255) return "IPv4 field has value >255";
      ++i;
    }
    // "01" is rejected; a lone "0" is allowed.
    if (i - start > 1 && s[start] == '0') return "IPv4 field has octet with leading zero";
    out[field++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return "unexpected character";
    // Checked before skipping the dot, so "1.2.3.4.5" fails here instead of writing a fifth byte.
    if (field == 4) return "IPv4 address too long";
    ++i;
  }
  // For example, "1.2.3" ends after three fields.
  if (field < 4) return "IPv4 address too short";
  return {};
}

// RFC 4291 text forms without a zone into 16 bytes; the reason of a failure, or empty.
std::string_view parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& bytes) {
  int filled = 0;
  // Later fields are parsed as if the gap were empty; the gap is opened after the loop.
  int ellipsis = -1;  // byte offset where "::" stands, -1 when absent
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      // A fifth hex digit in one field fails here, keeping value within 16 bits.
      if (i - start == 4) return "IPv6 field has value >=2^16";
      value = value * 16 + hexValue(s[i]);
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      // Without :: the IPv4 tail must fill bytes 12-15; with :: it may come earlier, since the gap
      // pads the rest.
      if (ellipsis < 0 ? filled != 12 : filled > 12) return "embedded IPv4 address must replace the final 2 fields";
      // Reparsed from the field start, so digits already read as hex are read again as decimal,
      // and the quad must run to the end of the text.
      if (auto reason = parseDottedQuad(s.substr(start), bytes.data() + filled); !reason.empty()) return reason;
      filled += 4;
      i = s.size();
      break;
    }
    if (i == start) {
      return i < s.size() && s[i] != ':' ? "unexpected character"
                                        : "each colon-separated field must have at least one digit";
    }
    // Checked before writing, so no write goes past byte 15.
    if (filled == 16) return "address string too long";
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value & 0xff);
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character";
    // A trailing single colon, as in "1::2:", fails here.
    if (++i == s.size()) return "colon must be followed by more characters";
    if (s[i] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = filled;
      ++i;
    }
  }
  if (filled < 16) {
    if (ellipsis < 0) return "address string too short";
    // Moves the bytes after :: to the end, copying backwards so nothing is overwritten, then
    // zero-fills the gap. For "1::2": filled is 4, ellipsis 2 and gap 12; bytes 2-3 move to 14-15
    // and bytes 2-13 become zero.
    const int gap = 16 - filled;
    for (int k = filled - 1; k >= ellipsis; --k) bytes[k + gap] = bytes[k];
    for (int k = ellipsis; k < ellipsis + gap; ++k) bytes[k] = 0;
  } else if (ellipsis >= 0) {
    // With all 16 bytes filled, :: would stand for nothing, as in "1:2:3:4::5:6:7:8".
    return "the :: must expand to at least one field of zeros";
  }
  return {};
}

std::string dottedQuad(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string ipv6Text(const std::array<std::uint8_t, 16>& b) {
  int group[8];
  for (int g = 0; g < 8; ++g) group[g] = b[2 * g] << 8 | b[2 * g + 1];
  // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
  int bestStart = -1, bestLen = 1;
  // bestLen starts at 1, so only runs of two or more replace it, and the strict > keeps the first
  // of equal runs. For groups 1,0,0,2,0,0,0,3 the run at 4 wins, giving "1:0:0:2::3".
  for (int g = 0; g < 8;) {
    if (group[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && group[end] == 0) ++end;
    if (end - g > bestLen) {
      bestStart = g;
      bestLen = end - g;
    }
    g = end;
  }
  std::string out;
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    // No colon follows "::", so a trailing run ends the text with "::" and a leading run starts
    // it.
    if (!out.empty() && out.back() != ':') out += ':';
    // %x prints lower case without leading zeros; the widest group, ffff, fits buf.
    std::snprintf(buf, sizeof buf, "%x", group[g]);
    out += buf;
  }
  return out;
}

}  // namespace

bool IPAddress::isUnspecified() const {
  // IPv4 addresses use only the first four bytes.
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool IPAddress::isLoopback() const {
  if (!v6) return bytes[0] == 127;
  // For IPv6 only ::1 counts; for IPv4 any 127.x.y.z counts.
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddress::isMulticast() const { return v6 ? bytes[0] == 0xff : (bytes[0] & 0xf0) == 0xe0; }

bool IPAddress::isIPv4Mapped() const {
  if (!v6) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::string IPAddress::text() const {
  if (!v6) return dottedQuad(bytes.data());
  // IPv4-mapped addresses keep their dotted tail, for example ::ffff:192.0.2.1.
  std::string out = isIPv4Mapped() ? "::ffff:" + dottedQuad(bytes.data() + 12) : ipv6Text(bytes);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

Result<IPAddress> parseIPAddress(std::string_view text, bool allowZone) {
  if (text.empty()) return addrError(text, "unable to parse IP");
  IPAddress addr;
  if (text.find(':') == std::string_view::npos) {
    if (auto reason = parseDottedQuad(text, addr.bytes.data()); !reason.empty()) return addrError(text, reason);
    return addr;
  }
  addr.v6 = true;
  std::string_view body = text;
  // Split at the first '%'; an empty zone fails even when zones are allowed.
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    body = text.substr(0, percent);
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty()) return addrError(text, "zone must be a non-empty string");
    if (!allowZone) return addrError(text, "IPv6 zone not allowed");
    addr.zone = std::string(zone);
  }
  if (auto reason = parseIPv6(body, addr.bytes); !reason.empty()) return addrError(text, reason);
  return addr;
}

IPPrefix IPPrefix::masked() const {
  IPPrefix out = *this;
  const int bits = address.v6 ? 128 : 32;
  for (int bit = length; bit < bits; ++bit) {
    out.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return out;
}

std::string IPPrefix::text() const { return address.text() + "/" + std::to_string(length); }

Result<IPPrefix> parseIPPrefix(std::string_view text) {
  const auto fail = [&](std::string_view reason) {
    return Error::msg("ParsePrefix(" + quote(text) + "): " + std::string(reason));
  };
  // The last slash splits address from length, and the address part may not carry a zone.
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  Result<IPAddress> addr = parseIPAddress(text.substr(0, slash), false);
  // The address error is nested, as in ParsePrefix("x/8"): ParseAddr("x"): ...
  if (!addr) return fail(addr.error().text());
  const std::string_view digits = text.substr(slash + 1);
  // At most three digits and no leading zero, so "08" or an empty length fails, and the value
  // stays below 1000 before the range check.
  if (digits.empty() || digits.size() > 3) return fail("bad bits after slash: " + quote(digits));
  if (digits.size() > 1 && digits[0] == '0') return fail("bad bits after slash: " + quote(digits));
  int length = 0;
  for (char c : digits) {
    if (!isDigit(c)) return fail("bad bits after slash: " + quote(digits));
    length = length * 10 + (c - '0');
  }
  // The limit is 32 for IPv4 and 128 for IPv6; an IPv4-mapped address counts as IPv6.
  if (length > (addr->v6 ? 128 : 32)) return fail("prefix length out of range");
  return IPPrefix{std::move(*addr), length};
}

}  // namespace mactun
