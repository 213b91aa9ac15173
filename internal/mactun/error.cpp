/*
 * Implements Error as an immutable node behind a shared pointer, holding text, an errno and
 * causes; success is a null node. Because of that, every accessor falls back to the static Empty
 * and NoCauses. wrap and join build new nodes that keep the originals as causes, and is() walks
 * that tree. truncateUTF8Chars cuts text by code-point count, keeping malformed bytes.
 */
#include "mactun/error.hpp"

#include <cerrno>
#include <cstring>

namespace mactun {
namespace {

// text() and causes() return these by reference on success, so they need static lifetime.
const std::string Empty;
const std::vector<Error> NoCauses;

std::string systemMessage(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf; the XSI one fills buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(errnum, buf, sizeof buf);
#else
  // When the XSI call fails, the number itself is reported instead of the buffer.
  if (strerror_r(errnum, buf, sizeof buf) != 0) return "unknown error " + std::to_string(errnum);
  return buf;
#endif
}

}  // namespace

Error Error::msg(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, {}}));
}

Error Error::sys(int errnum) {
  return Error(std::make_shared<const Node>(Node{systemMessage(errnum), errnum, {}}));
}

Error Error::sys(int errnum, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += systemMessage(errnum);
  return Error(std::make_shared<const Node>(Node{std::move(text), errnum, {}}));
}

Error Error::coded(int errnum, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), errnum, {}}));
}

Error Error::wrap(std::string_view before, const Error& cause, std::string_view after) {
  std::string text(before);
  text += cause.text();
  text += after;
  std::vector<Error> causes;
  // Wrapping a success adds no cause: the result fails, with only before + after as its text.
  if (cause) causes.push_back(cause);
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, std::move(causes)}));
}

Error Error::join(const std::vector<Error>& errors) {
  std::vector<Error> failed;
  std::string text;
  for (const Error& e : errors) {
    if (!e) continue;
    // The separator goes only between failures: for [A, success, B] the text is "A\nB" and the
    // causes are A and B.
    if (!failed.empty()) text += '\n';
    text += e.text();
    failed.push_back(e);
  }
  if (failed.empty()) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, std::move(failed)}));
}

Error Error::join(const Error& first, const Error& second) { return join(std::vector<Error>{first, second}); }

const std::string& Error::text() const noexcept { return node_ ? node_->text : Empty; }

int Error::code() const noexcept { return node_ ? node_->code : 0; }

// Checks this node, then each cause recursively, depth first; success answers false for every
// errnum.
bool Error::is(int errnum) const noexcept {
  if (!node_) return false;
  if (node_->code == errnum) return true;
  for (const Error& c : node_->causes) {
    if (c.is(errnum)) return true;
  }
  return false;
}

bool Error::notFound() const noexcept { return is(ENOENT); }

const std::vector<Error>& Error::causes() const noexcept { return node_ ? node_->causes : NoCauses; }

std::string_view truncateUTF8Chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  // Each pass consumes one character: a valid 2- to 4-byte sequence or a single byte.
  for (std::size_t chars = 0; chars < limit && pos < text.size(); ++chars) {
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    unsigned cp = 0;
    // Lead bytes C0, C1 and F5-FF, and stray continuation bytes, keep len 1. For example, "é!" (C3
    // A9 21) with limit 1 returns the two bytes of é.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
    if (len > 1) {
      bool valid = pos + len <= text.size();
      for (std::size_t i = 1; valid && i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        if ((c & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Reject overlong forms, surrogates and values past U+10FFFF, as a UTF-8 decoder would.
      if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                    (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
        valid = false;
      }
      // An invalid or truncated sequence counts only its lead byte, so the next byte is examined
      // as a new character.
      if (!valid) len = 1;
    }
    pos += len;
  }
  return text.substr(0, pos);
}

}  // namespace mactun
