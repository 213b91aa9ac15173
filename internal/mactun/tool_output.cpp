#include "mactun/tool_output.hpp"

namespace mactun {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    if (feed == std::string_view::npos) return lines;
    text.remove_prefix(feed + 1);
  }
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpaceByte(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpaceByte(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpaceByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceByte(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace mactun
