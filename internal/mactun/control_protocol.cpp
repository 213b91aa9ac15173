#include "mactun/control_protocol.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/json.hpp"

namespace mactun {
namespace {

constexpr std::array<std::string_view, 4> Commands = {"ping", "prepare", "activate", "stop"};

// --- request decoding ------------------------------------------------------------------------
//
// A request is decoded in one pass over the line without building a JSON document. The pass
// accepts exactly the JSON that the general reader (json.hpp) accepts, and keeps only what the
// checks below need: for each of the two fields the value that the lenient record reading would
// take, and whether the member names are exactly "version" and "command". The checks then run in
// the order of the record reading: syntax, an object, the fields' JSON types, the member names,
// the version, the command; the first that fails decides, with the same texts as that reading.

constexpr std::string_view InvalidJson = "invalid JSON";

// The JSON white space that may surround and separate tokens.
constexpr bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded bytes of a short string, enough to tell whether it is a member name or a command
// of ours; `fits` turns false once it holds more than 8 bytes or any byte outside ASCII.
struct ShortText {
  std::array<char, 8> bytes{};
  std::size_t size = 0;
  bool fits = true;

  void add(unsigned code) {
    if (code >= 0x80 || size == bytes.size()) {
      fits = false;
      return;
    }
    bytes[size++] = static_cast<char>(code);
  }
  std::string_view view() const { return fits ? std::string_view(bytes.data(), size) : std::string_view(); }
};

// A member value, as far as the request's fields care about it.
struct FieldValue {
  enum class Kind : std::uint8_t { Null, Integer, String, Other };
  Kind kind = Kind::Other;
  std::int64_t integer = 0;  // for Integer
  int command = -1;          // for String: its index in Commands, or -1
};

// The members whose names equal a field's name without regard to ASCII case. Like the general
// reader, which keeps one member per distinct name (a repeated name keeps its first place and its
// last value) and lets the last matching member win, the field takes the value of the spelling
// that appeared first most recently, as that spelling's last value.
class FieldMatches {
 public:
  // `spelling` has a bit set for each upper-case letter of the name.
  void add(unsigned spelling, const FieldValue& value) {
    std::uint64_t& word = seen_[spelling / 64];
    const std::uint64_t bit = std::uint64_t{1} << (spelling % 64);
    if ((word & bit) == 0) {
      word |= bit;
      winner_ = spelling;
      value_ = value;
      any_ = true;
    } else if (spelling == winner_) {
      value_ = value;
    }
  }
  bool any() const { return any_; }
  const FieldValue& value() const { return value_; }

 private:
  std::array<std::uint64_t, 2> seen_{};  // one bit per spelling of a 7-letter name
  unsigned winner_ = 0;
  FieldValue value_;
  bool any_ = false;
};

// Which spelling of `name` (7 lower-case letters) `text` is: bit i set when letter i is upper
// case; -1 when it is no spelling of it.
int spellingOf(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return -1;
  int spelling = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (text[i] == name[i]) continue;
    if (text[i] != name[i] - 'a' + 'A') return -1;
    spelling |= 1 << i;
  }
  return spelling;
}

// Open arrays and objects while a nested value is skipped: one bit per level, object = 1.
class NestingStack {
 public:
  void push(bool object) {
    const std::size_t word = depth_ / 64;
    if (word >= inline_.size() && word - inline_.size() >= spill_.size()) spill_.push_back(0);
    std::uint64_t& bits = word < inline_.size() ? inline_[word] : spill_[word - inline_.size()];
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    bits = object ? (bits | bit) : (bits & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }
  bool empty() const { return depth_ == 0; }
  bool topIsObject() const {
    const std::size_t word = (depth_ - 1) / 64;
    const std::uint64_t bits = word < inline_.size() ? inline_[word] : spill_[word - inline_.size()];
    return ((bits >> ((depth_ - 1) % 64)) & 1) != 0;
  }

 private:
  std::array<std::uint64_t, 64> inline_{};  // deep enough for any line of 4095 bytes
  std::vector<std::uint64_t> spill_;        // only for longer input than a request line
  std::size_t depth_ = 0;
};

class RequestScanner {
 public:
  explicit RequestScanner(std::string_view line)
      : at_(reinterpret_cast<const unsigned char*>(line.data())), end_(at_ + line.size()) {}

  Result<Request> decode();

 private:
  bool atEnd() const { return at_ == end_; }
  unsigned char peek() const { return *at_; }
  void skipSpace() {
    while (at_ != end_ && isSpace(*at_)) ++at_;
  }
  bool take(unsigned char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool skipByteOrderMark();
  bool scanString(ShortText* text);
  bool scanUnicodeEscape(ShortText* text);
  bool scanUtf8(unsigned char lead);
  bool scanNumber(FieldValue& value);
  static bool isFiniteNumber(const unsigned char* begin, const unsigned char* end);
  bool scanLiteral(std::string_view word);
  bool scanMemberName();
  bool skipValue();
  bool scanFieldValue(FieldValue& value);
  bool scanObject();

  const unsigned char* at_;
  const unsigned char* end_;
  FieldMatches version_;
  FieldMatches command_;
  bool exactVersion_ = false;
  bool exactCommand_ = false;
  bool otherMember_ = false;
};

// A UTF-8 byte-order mark is skipped at the very start of the line, and only there.
bool RequestScanner::skipByteOrderMark() {
  if (atEnd() || peek() != 0xEF) return true;
  ++at_;
  return take(0xBB) && take(0xBF);
}

// A string from its opening quote: escapes, no control bytes, only well-formed UTF-8.
bool RequestScanner::scanString(ShortText* text) {
  if (!take('"')) return false;
  while (at_ != end_) {
    const unsigned char c = *at_++;
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      if (text != nullptr) text->add(c);
      continue;
    }
    if (c >= 0x80) {
      if (!scanUtf8(c)) return false;
      if (text != nullptr) text->fits = false;
      continue;
    }
    if (atEnd()) return false;
    const unsigned char escape = *at_++;
    unsigned code = 0;
    switch (escape) {
      case '"': code = '"'; break;
      case '\\': code = '\\'; break;
      case '/': code = '/'; break;
      case 'b': code = '\b'; break;
      case 'f': code = '\f'; break;
      case 'n': code = '\n'; break;
      case 'r': code = '\r'; break;
      case 't': code = '\t'; break;
      case 'u':
        if (!scanUnicodeEscape(text)) return false;
        continue;
      default: return false;
    }
    if (text != nullptr) text->add(code);
  }
  return false;
}

// The four hex digits after "\u" (and a second escape for a surrogate pair).
bool RequestScanner::scanUnicodeEscape(ShortText* text) {
  const auto fourHex = [this](unsigned& code) {
    if (end_ - at_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(*at_++);
      if (digit < 0) return false;
      code = code << 4 | static_cast<unsigned>(digit);
    }
    return true;
  };
  unsigned code = 0;
  if (!fourHex(code)) return false;
  if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
  if (code >= 0xD800 && code <= 0xDBFF) {
    unsigned low = 0;
    if (!take('\\') || !take('u') || !fourHex(low) || low < 0xDC00 || low > 0xDFFF) return false;
  }
  if (text != nullptr) text->add(code);
  return true;
}

// The continuation bytes of a UTF-8 sequence whose first byte `lead` was read: shortest form
// only, no surrogates, nothing past U+10FFFF.
bool RequestScanner::scanUtf8(unsigned char lead) {
  unsigned char low = 0x80, high = 0xBF;
  int more = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  for (int i = 0; i < more; ++i) {
    if (atEnd() || *at_ < low || *at_ > high) return false;
    ++at_;
    low = 0x80;
    high = 0xBF;
  }
  return true;
}

// A number. An integer literal that fits in 64 bits (signed when negative) is an integer; any
// other number is a floating-point value and must be finite, as the general reader demands.
bool RequestScanner::scanNumber(FieldValue& value) {
  const unsigned char* const begin = at_;
  const bool negative = take('-');
  if (atEnd() || !isDigit(peek())) return false;
  bool integer = true;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (peek() == '0') {
    ++at_;
  } else {
    while (!atEnd() && isDigit(peek())) {
      const unsigned digit = *at_++ - '0';
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
    }
  }
  if (take('.')) {
    integer = false;
    if (atEnd() || !isDigit(peek())) return false;
    while (!atEnd() && isDigit(peek())) ++at_;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++at_;
    integer = false;
    if (!take('+')) take('-');
    if (atEnd() || !isDigit(peek())) return false;
    while (!atEnd() && isDigit(peek())) ++at_;
  }
  constexpr auto Int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  value = FieldValue{};
  if (integer && !overflow && (!negative || magnitude <= Int64Max + 1)) {
    if (negative || magnitude <= Int64Max) {
      value.kind = FieldValue::Kind::Integer;
      value.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    }
    return true;  // an unsigned integer past the signed range: a number, but not the field's
  }
  return isFiniteNumber(begin, at_);
}

// Whether a number literal that is held as a double stays finite. Rare in requests, so it may
// copy.
bool RequestScanner::isFiniteNumber(const unsigned char* begin, const unsigned char* end) {
  const std::string literal(begin, end);
  return std::isfinite(std::strtod(literal.c_str(), nullptr));
}

bool RequestScanner::scanLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
  if (std::string_view(reinterpret_cast<const char*>(at_), word.size()) != word) return false;
  at_ += word.size();
  return true;
}

// The member name of a nested object and its colon.
bool RequestScanner::scanMemberName() {
  skipSpace();
  if (!scanString(nullptr)) return false;
  skipSpace();
  return take(':');
}

// Any JSON value, validated and dropped.
bool RequestScanner::skipValue() {
  NestingStack open;
  FieldValue unused;
  while (true) {
    skipSpace();
    if (atEnd()) return false;
    bool opened = false;
    switch (peek()) {
      case '{':
      case '[': {
        const bool object = *at_++ == '{';
        skipSpace();
        if (take(object ? '}' : ']')) break;
        open.push(object);
        if (object && !scanMemberName()) return false;
        opened = true;
        break;
      }
      case '"':
        if (!scanString(nullptr)) return false;
        break;
      case 't':
        if (!scanLiteral("true")) return false;
        break;
      case 'f':
        if (!scanLiteral("false")) return false;
        break;
      case 'n':
        if (!scanLiteral("null")) return false;
        break;
      default:
        if (!scanNumber(unused)) return false;
    }
    if (opened) continue;  // the first element of a new array or object comes next
    // A value has ended: close what it ends, until another element is due.
    while (true) {
      if (open.empty()) return true;
      skipSpace();
      if (take(',')) {
        if (open.topIsObject() && !scanMemberName()) return false;
        break;
      }
      if (!take(open.topIsObject() ? '}' : ']')) return false;
      open.pop();
    }
  }
}

// The value of a member of the request object.
bool RequestScanner::scanFieldValue(FieldValue& value) {
  value = FieldValue{};
  if (atEnd()) return false;
  switch (peek()) {
    case 'n':
      value.kind = FieldValue::Kind::Null;
      return scanLiteral("null");
    case '"': {
      ShortText text;
      if (!scanString(&text)) return false;
      value.kind = FieldValue::Kind::String;
      for (std::size_t i = 0; i < Commands.size(); ++i) {
        if (text.fits && text.view() == Commands[i]) value.command = static_cast<int>(i);
      }
      return true;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return scanNumber(value);
    default:
      return skipValue();
  }
}

// The request object from its opening brace, noting its members.
bool RequestScanner::scanObject() {
  if (!take('{')) return false;
  skipSpace();
  if (take('}')) return true;
  while (true) {
    skipSpace();
    ShortText name;
    if (!scanString(&name)) return false;
    skipSpace();
    if (!take(':')) return false;
    skipSpace();
    FieldValue value;
    if (!scanFieldValue(value)) return false;
    const std::string_view text = name.view();
    const int version = name.fits ? spellingOf(text, "version") : -1;
    const int command = name.fits ? spellingOf(text, "command") : -1;
    if (version >= 0) version_.add(static_cast<unsigned>(version), value);
    if (command >= 0) command_.add(static_cast<unsigned>(command), value);
    exactVersion_ = exactVersion_ || version == 0;
    exactCommand_ = exactCommand_ || command == 0;
    otherMember_ = otherMember_ || (version != 0 && command != 0);
    skipSpace();
    if (take('}')) return true;
    if (!take(',')) return false;
  }
}

Result<Request> RequestScanner::decode() {
  if (!skipByteOrderMark()) return Error::msg(std::string(InvalidJson));
  skipSpace();
  std::string_view type = "object";
  bool parsed = false;
  if (!atEnd() && peek() == '{') {
    parsed = scanObject();
  } else if (!atEnd()) {
    const unsigned char first = peek();
    type = first == '[' ? "array" : first == '"' ? "string" : first == 'n' ? "null"
         : first == 't' || first == 'f' ? "boolean" : "number";
    parsed = skipValue();
  }
  skipSpace();
  if (!parsed || !atEnd()) return Error::msg(std::string(InvalidJson));
  if (type != "object") return Error::msg("json: cannot decode " + std::string(type) + " into an object");

  // The record's fields, by their JSON types.
  using Kind = FieldValue::Kind;
  const FieldValue& version = version_.value();
  const FieldValue& command = command_.value();
  if (version_.any() && version.kind != Kind::Null && version.kind != Kind::Integer) {
    return Error::msg("json: member \"version\" is not an integer that fits in 64 signed bits");
  }
  if (command_.any() && command.kind != Kind::Null && command.kind != Kind::String) {
    return Error::msg("json: member \"command\" is not a string");
  }
  // Exactly the two members, spelled exactly so, whatever their values.
  if (otherMember_ || !exactVersion_ || !exactCommand_) return Error::msg("unsupported control fields");
  if (version.kind != Kind::Integer || version.integer != ProtocolVersion) {
    return Error::msg("helper protocol version mismatch");
  }
  if (command.kind != Kind::String || command.command < 0) return Error::msg("unsupported control command");
  return Request{ProtocolVersion, std::string(Commands[static_cast<std::size_t>(command.command)])};
}

void appendInteger(std::string& out, std::int64_t value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void appendText(std::string& out, std::string_view member, std::string_view value) {
  if (value.empty()) return;
  out += member;
  appendJsonString(out, value);
}

void appendInteger(std::string& out, std::string_view member, std::int64_t value) {
  if (value == 0) return;
  out += member;
  appendInteger(out, value);
}

// The compact JSON of a response, members in the record's order.
void appendResponse(std::string& out, const Response& response) {
  out += "{\"version\":";
  appendInteger(out, response.version);
  out += response.ok ? ",\"ok\":true" : ",\"ok\":false";
  appendText(out, ",\"error\":", response.error);
  appendText(out, ",\"reason\":", response.reason);
  appendText(out, ",\"interface\":", response.interface);
  appendInteger(out, ",\"mtu\":", response.mtu);
  appendText(out, ",\"physical_interface\":", response.physicalInterface);
  appendInteger(out, ",\"physical_index\":", response.physicalIndex);
  appendText(out, ",\"gateway\":", response.gateway);
  if (response.busy) out += ",\"busy\":true";
  appendText(out, ",\"recovery_error\":", response.recoveryError);
  out += '}';
}

// Room for the response with every text member as it is; escapes may still grow it.
std::size_t responseCapacity(const Response& response) {
  return 200 + response.error.size() + response.reason.size() + response.interface.size() +
         response.physicalInterface.size() + response.gateway.size() + response.recoveryError.size();
}

}  // namespace

Response newResponse() {
  Response response;
  response.version = ProtocolVersion;
  response.ok = true;
  return response;
}

std::string encodeResponse(const Response& response) {
  std::string out;
  out.reserve(responseCapacity(response));
  appendResponse(out, response);
  return out;
}

RequestFramer::Step RequestFramer::feed(std::string_view bytes) {
  Step step;
  if (refusal_) {
    step.verdict = Verdict::Refused;
    step.refusal = refusal_;
    return step;
  }
  for (const char byte : bytes) {
    ++step.consumed;
    if (byte != '\n') {
      line_.push_back(byte);
      if (line_.size() <= MaxRequestLine) continue;
      refusal_ = Error::msg("control message too large");
      line_.clear();
      step.verdict = Verdict::Refused;
      step.refusal = refusal_;
      return step;
    }
    Result<Request> request = decodeRequest(line_);
    line_.clear();
    if (!request.ok()) {
      refusal_ = request.error();
      step.verdict = Verdict::Refused;
      step.refusal = refusal_;
      return step;
    }
    step.verdict = Verdict::Request;
    step.request = std::move(*request);
    return step;
  }
  return step;
}

Result<Request> decodeRequest(std::string_view line) { return RequestScanner(line).decode(); }

Error writeResponse(ControlConnection& connection, int descriptor, const Response& response) {
  // The thread's line buffer keeps its room from one response to the next, so that a response
  // costs no allocation once the first has been written.
  thread_local std::string line;
  line.clear();
  line.reserve(responseCapacity(response));
  appendResponse(line, response);
  line += '\n';
  connection.setWriteDeadline(ControlConnection::Clock::now() + ResponseWriteTimeout);
  const std::size_t sent = MACTUN_TRY(connection.send(line, descriptor));
  if (sent < line.size()) return Error::msg("short control write");
  return Error();
}

}  // namespace mactun
