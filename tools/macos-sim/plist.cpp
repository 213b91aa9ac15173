/*
 * Reads an XML property list in two passes: tokenize splits the text into tag and character-data
 * tokens, then a Reader cursor walks them while parsePlist expects plist, then dict, then
 * alternating key elements and values. readValue turns each value tag into a PlistValue and
 * consumes its text and end tag from the same Reader, so every call advances one shared position.
 * An unexpected token, an unterminated tag or an unparsable integer makes the whole parse return
 * nullopt rather than a partial dictionary.
 */
#include "plist.hpp"

#include <charconv>

namespace macossim {
namespace {

struct Token {
  bool tag = false;  // else character data
  std::string text;  // tag name with "/" prefix for end tags and "/" suffix for empty ones
};

// Replaces only the five predefined XML entities; any other ampersand, numeric references
// included, is copied through unchanged, so "a &amp; b" becomes "a & b" but "&#10;" stays as
// written.
std::string unescape(const std::string& s) {
  static const std::pair<const char*, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : entities) {
        if (s.compare(i, std::char_traits<char>::length(name), name) == 0) {
          out += c;
          // Moves to the entity's last character; the loop's own increment then steps past it.
          i += std::char_traits<char>::length(name) - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i];
  }
  return out;
}

std::optional<std::vector<Token>> tokenize(const std::string& text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      auto end = text.find('<', i);
      if (end == std::string::npos) end = text.size();
      // Text between tags, whitespace-only runs included, becomes one data token that is already
      // unescaped.
      tokens.push_back({false, unescape(text.substr(i, end - i))});
      i = end;
      continue;
    }
    auto end = text.find('>', i);
    // An opening bracket with no closing one fails the whole tokenize.
    if (end == std::string::npos) return std::nullopt;
    std::string inner = text.substr(i + 1, end - i - 1);
    i = end + 1;
    if (inner.empty() || inner[0] == '?' || inner[0] == '!') continue;  // declaration, DOCTYPE
    const bool empty = inner.back() == '/';
    if (empty) inner.pop_back();
    // Attributes are dropped and only the name before the first whitespace is kept, so "<plist
    // version=\"1.0\">" yields "plist" and "<string />" yields "string/".
    std::string name = inner.substr(0, inner.find_first_of(" \t\r\n"));
    tokens.push_back({true, name + (empty ? "/" : "")});
  }
  return tokens;
}

class Reader {
 public:
  explicit Reader(std::vector<Token> t) : tokens_(std::move(t)) {}

  // The next tag, skipping white space between elements.
  const Token* nextTag() {
    while (pos_ < tokens_.size() && !tokens_[pos_].tag) ++pos_;
    // Returns a pointer into tokens_, which stays valid while the Reader lives, and advances past
    // the tag; nullptr at the end.
    return pos_ < tokens_.size() ? &tokens_[pos_++] : nullptr;
  }
  // Character data up to the end tag `name`.
  std::optional<std::string> textUntil(const std::string& name) {
    std::string out;
    while (pos_ < tokens_.size() && !tokens_[pos_].tag) out += tokens_[pos_++].text;
    // Fails unless the data is followed directly by the matching end tag, so any element nested
    // inside a string or key is rejected.
    if (pos_ == tokens_.size() || tokens_[pos_].text != "/" + name) return std::nullopt;
    ++pos_;
    return out;
  }
  // Called after the start tag has been consumed; counts nested elements of the same name and
  // returns false if the tokens run out before the closing tag.
  bool skipElement(const std::string& name) {
    int depth = 1;
    while (const Token* t = nextTag()) {
      // An empty "<dict/>" token reads "dict/", so it neither opens nor closes a level.
      if (t->text == name) ++depth;
      else if (t->text == "/" + name && --depth == 0) return true;
    }
    return false;
  }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Expects the value's start tag to be consumed already; real, date, data, a nested array and any
// other tag yield nullopt.
std::optional<PlistValue> readValue(Reader& r, const std::string& tag) {
  if (tag == "true/") return PlistValue(true);
  if (tag == "false/") return PlistValue(false);
  if (tag == "string") {
    auto s = r.textUntil("string");
    if (!s) return std::nullopt;
    return PlistValue(*s);
  }
  if (tag == "string/") return PlistValue(std::string());
  if (tag == "integer") {
    auto s = r.textUntil("integer");
    std::int64_t v = 0;
    if (!s) return std::nullopt;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    // The whole text must be a decimal integer: surrounding whitespace, a leading plus sign or an
    // out-of-range value all fail.
    if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
    return PlistValue(v);
  }
  if (tag == "array") {
    std::vector<std::string> items;
    // Only string elements may appear inside an array; an empty "<array/>" is not matched by this
    // branch and falls through to nullopt.
    while (const Token* t = r.nextTag()) {
      if (t->text == "/array") return PlistValue(items);
      if (t->text == "string") {
        auto s = r.textUntil("string");
        if (!s) return std::nullopt;
        items.push_back(*s);
      } else if (t->text == "string/") {
        items.emplace_back();
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PlistDict> parsePlist(const std::string& text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  Reader r(std::move(*tokens));
  const Token* t = r.nextTag();
  if (!t || t->text != "plist") return std::nullopt;
  t = r.nextTag();
  if (!t || t->text != "dict") return std::nullopt;
  PlistDict dict;
  for (;;) {
    t = r.nextTag();
    if (!t) return std::nullopt;
    if (t->text == "/dict") return dict;
    if (t->text != "key") return std::nullopt;
    auto key = r.textUntil("key");
    if (!key) return std::nullopt;
    const Token* v = r.nextTag();
    if (!v) return std::nullopt;
    // A nested dictionary is skipped as a whole and its key is not stored.
    if (v->text == "dict") {
      if (!r.skipElement("dict")) return std::nullopt;
      continue;
    }
    auto value = readValue(r, v->text);
    if (!value) return std::nullopt;
    // A repeated key keeps the last value.
    dict[*key] = *value;
  }
}

}  // namespace macossim
