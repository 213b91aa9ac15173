#include "mactun/json.hpp"

#include <limits>

namespace mactun {
namespace {

constexpr char Hex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned cp;
  if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
  else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += Hex[(code >> 12) & 0xF];
  out += Hex[(code >> 8) & 0xF];
  out += Hex[(code >> 4) & 0xF];
  out += Hex[code & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendEscape(out, b); break;
        default:
          if (b < 0x20) appendEscape(out, b);
          else out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them like Go does.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

void encodeValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::string: appendJsonString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        encodeValue(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        encodeValue(out, value);
      }
      out += '}';
      break;
    }
    default:
      // Floats and binary values do not occur in our records.
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Json> parseJson(std::string_view bytes) {
  // The parser takes a NUL byte for the end of its input and ignores whatever follows it. JSON
  // text never holds a raw NUL (inside a string it must be escaped), so refuse it outright.
  if (bytes.find('\0') != std::string_view::npos) return Error::msg("invalid JSON");
  Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error::msg("invalid JSON");
  return value;
}

std::string encodeJson(const Json& value) {
  std::string out;
  encodeValue(out, value);
  return out;
}

Result<JsonFields> JsonFields::of(const Json& object) {
  if (!object.is_object()) return Error::msg("json: cannot decode " + std::string(object.type_name()) + " into an object");
  return JsonFields(object);
}

const Json* JsonFields::find(std::string_view name) const {
  const Json* found = nullptr;
  for (const auto& [key, value] : object_->items()) {
    if (equalFoldASCII(key, name)) found = &value;
  }
  return found;
}

Error JsonFields::typeError(std::string_view name, std::string_view want) {
  return Error::msg("json: member \"" + std::string(name) + "\" is not " + std::string(want));
}

Error JsonFields::text(std::string_view name, std::string& out) const {
  const Json* m = find(name);
  if (m == nullptr || m->is_null()) return Error();
  if (!m->is_string()) return typeError(name, "a string");
  out = m->get<std::string>();
  return Error();
}

Error JsonFields::integer(std::string_view name, std::int64_t& out) const {
  const Json* m = find(name);
  if (m == nullptr || m->is_null()) return Error();
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<std::int64_t>();
    return Error();
  }
  if (m->is_number_unsigned() && m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(m->get<std::uint64_t>());
    return Error();
  }
  return typeError(name, "an integer that fits in 64 signed bits");
}

Error JsonFields::textList(std::string_view name, std::vector<std::string>& out) const {
  const Json* m = find(name);
  if (m == nullptr || m->is_null()) return Error();
  if (!m->is_array()) return typeError(name, "an array");
  std::vector<std::string> items;
  for (const Json& e : *m) {
    if (e.is_null()) { items.emplace_back(); continue; }
    if (!e.is_string()) return typeError(name, "an array of strings");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return Error();
}

}  // namespace mactun
