// Cutting the text output of the system tools the way every reader does: lines at each line feed
// (nothing trimmed first, so a final line feed yields one empty last line), fields at runs of
// white space (no empty fields). Views point into the given text.
#pragma once

#include <string_view>
#include <vector>

namespace mactun {

bool isSpaceByte(char c);
std::vector<std::string_view> splitLines(std::string_view text);
std::vector<std::string_view> splitFields(std::string_view line);
// The text without white space at either end.
std::string_view trimSpace(std::string_view text);

}  // namespace mactun
