// Hostile bytes on the control socket: framing by readLine (fed from memory through the same
// reader the connection uses, so that no socket is made per input), then decoding by
// decodeRequest, and the JSON writer that every response goes through.
#include <algorithm>
#include <array>

#include "fuzz_support.hpp"
#include "mactun/control_protocol.hpp"
#include "mactun/json.hpp"

namespace mactun::fuzz {
namespace {

constexpr std::size_t LineLimit = 4096;  // bytes without a line feed that are refused
constexpr std::size_t MaxInput = 16 * 1024;
constexpr std::size_t QuotedPrefix = 512;

// The client's bytes in order, then end of stream, as the connection reports it.
class BufferedBytes {
 public:
  explicit BufferedBytes(std::string_view bytes) : rest_(bytes) {}
  Result<unsigned char> next() {
    if (rest_.empty()) return Error::msg("EOF");
    const auto byte = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }
  std::size_t consumed(std::string_view whole) const { return whole.size() - rest_.size(); }

 private:
  std::string_view rest_;
};

bool isValidUTF8(const std::string& text) {
  // nlohmann's writer replaces invalid sequences only where there are some.
  const Json value = text;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) ==
         value.dump(-1, ' ', false, Json::error_handler_t::ignore);
}

// Whatever the request was, decoding accepts only the two exact members with valid values.
void checkDecoded(std::string_view line) {
  const Result<Request> request = decodeRequest(line);
  if (!request.ok()) return;
  static constexpr std::array<std::string_view, 4> Commands = {"ping", "prepare", "activate", "stop"};
  FUZZ_CHECK(request->version == 2);
  FUZZ_CHECK(std::find(Commands.begin(), Commands.end(), request->command) != Commands.end());
}

// The writer's output is JSON that reads back as the same value, and it stays on one line.
void checkJsonRoundTrip(std::string_view line) {
  const Result<Json> parsed = parseJson(line);
  if (!parsed.ok()) return;
  const std::string encoded = encodeJson(*parsed);
  FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  const Result<Json> again = parseJson(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(encodeJson(*again) == encoded);
}

// A response quoting hostile text (an error that quotes tool output) is still one JSON line that
// keeps the member order, and carries the text unchanged whenever it is valid UTF-8.
void checkResponseQuoting(std::string_view line) {
  Response response = newResponse();
  response.ok = false;
  response.error = std::string(line);
  response.recoveryError = std::string(line);
  const std::string encoded = encodeResponse(response);
  FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  const Result<Json> parsed = parseJson(encoded);
  FUZZ_CHECK(parsed.ok() && parsed->is_object());
  FUZZ_CHECK(parsed->begin().key() == "version");
  if (!line.empty() && isValidUTF8(response.error)) {
    FUZZ_CHECK(parsed->at("error") == response.error);
    FUZZ_CHECK(parsed->at("recovery_error") == response.error);
  }
}

// Reads every line the client sent, checking the framing against the bytes themselves.
void readAllLines(std::string_view input) {
  BufferedBytes bytes(input);
  const ByteSource source = [&bytes] { return bytes.next(); };
  std::size_t offset = 0;
  while (true) {
    const std::string_view rest = input.substr(offset);
    const std::size_t feed = rest.find('\n');
    Result<std::string> line = readLine(source);
    if (!line.ok()) {
      if (feed == std::string_view::npos && rest.size() < LineLimit) {
        FUZZ_CHECK(line.error().text() == "EOF");
        return;
      }
      // 4096 bytes without a line feed: refused, and the byte after them is still unread.
      FUZZ_CHECK(feed >= LineLimit);
      FUZZ_CHECK(line.error().text() == "control message too large");
      FUZZ_CHECK(bytes.consumed(input) == offset + LineLimit);
      return;
    }
    FUZZ_CHECK(feed != std::string_view::npos && feed < LineLimit);
    FUZZ_CHECK(*line == rest.substr(0, feed));
    offset += feed + 1;
    FUZZ_CHECK(bytes.consumed(input) == offset);
    checkDecoded(*line);
    checkJsonRoundTrip(*line);
  }
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun::fuzz;
  if (size > MaxInput) return 0;
  const std::string_view input = inputText(data, size);
  readAllLines(input);
  // An input without a line feed is decoded as the line it would be with one, so that decoding
  // is explored without the fuzzer having to find the framing first.
  if (input.find('\n') == std::string_view::npos) {
    checkDecoded(input);
    checkJsonRoundTrip(input);
  }
  // Quoting works byte by byte and costs the most, so a prefix of the input serves.
  checkResponseQuoting(input.substr(0, QuotedPrefix));
  return 0;
}
