// The JSON conventions shared by the control messages and the recovery journal.
//
// Writing: compact, members in the order the record declares them (ordered_json keeps insertion
// order), strings escaped as Go's encoding/json does (so <, > and & become \u003c, \u003e and
// \u0026, and bytes that are not valid UTF-8 become \ufffd): the writer produces valid JSON for
// any bytes, which matters because error texts quote tool output.
//
// Reading: exactly one JSON value with only white space around it; member names are matched
// without regard to ASCII case, the last matching member wins, unknown members are ignored, null
// leaves a field empty, a member of the wrong JSON type is an error, and an integer field takes
// only an integer literal that fits in 64 signed bits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mactun/error.hpp"

namespace mactun {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value. Never throws.
Result<Json> parseJson(std::string_view bytes);

// Compact encoding by the conventions above. Never throws.
std::string encodeJson(const Json& value);

// Appends `text` as a JSON string, quoted and escaped by the conventions above.
void appendJsonString(std::string& out, std::string_view text);

// A JSON list for a record field: null when the list is empty (a list that was never filled).
template <typename T, typename F>
Json jsonList(const std::vector<T>& items, F&& encodeOne) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const T& item : items) list.push_back(encodeOne(item));
  return list;
}

// Reads the fields of one decoded JSON object by the conventions above.
class JsonFields {
 public:
  // `object` must outlive the reader. Fails when it is not an object.
  static Result<JsonFields> of(const Json& object);

  // The last member whose name equals `name` without regard to ASCII case, or nullptr.
  const Json* find(std::string_view name) const;

  // Each leaves `out` unchanged when the member is missing or null.
  Error text(std::string_view name, std::string& out) const;
  Error integer(std::string_view name, std::int64_t& out) const;
  Error textList(std::string_view name, std::vector<std::string>& out) const;

  template <typename T>
  Error objectList(std::string_view name, std::vector<T>& out,
                   const std::function<Error(const JsonFields&, T&)>& decodeOne) const {
    const Json* member = find(name);
    if (member == nullptr || member->is_null()) return Error();
    if (!member->is_array()) return typeError(name, "array");
    std::vector<T> items;
    for (const Json& element : *member) {
      T item{};
      if (!element.is_null()) {
        auto fields = of(element);
        if (!fields.ok()) return typeError(name, "object");
        MACTUN_TRY(decodeOne(*fields, item));
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Error();
  }

 private:
  explicit JsonFields(const Json& object) : object_(&object) {}
  static Error typeError(std::string_view name, std::string_view want);
  const Json* object_;
};

}  // namespace mactun
