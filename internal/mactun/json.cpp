#include "mactun/json.hpp"

#include <limits>

namespace mactun {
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
