// What every fuzz target shares: a property check that libFuzzer reports as a crash, and a
// runner that answers every tool run with the fuzz input, the way a hostile or broken tool could.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mactun/command_runner.hpp"
#include "mactun/tool_output.hpp"

// A broken property is a finding like a sanitizer report: print it and abort, so that libFuzzer
// saves the input that broke it.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace mactun::fuzz {

inline std::string_view inputText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Every run, whatever the tool and its arguments, prints `output` and succeeds.
inline Runner toolPrinting(std::string_view output) {
  return Runner([text = std::string(output)](std::string_view, const std::vector<std::string>&) -> Result<std::string> {
    return text;
  });
}

// A field of a tool's table: what the readers hand on must be one whole field.
inline bool isOneField(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (isSpaceByte(c)) return false;
  }
  return true;
}

}  // namespace mactun::fuzz
