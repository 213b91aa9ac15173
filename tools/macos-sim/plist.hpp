// Just enough of the XML property-list format to read a launchd job file: the top-level
// dictionary's strings, integers, booleans and arrays of strings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace macossim {

using PlistValue = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;
using PlistDict = std::map<std::string, PlistValue>;

// Fails (nullopt) on text that is not a property list with a top-level dictionary. Nested
// dictionaries are skipped.
std::optional<PlistDict> parsePlist(const std::string& text);

}  // namespace macossim
