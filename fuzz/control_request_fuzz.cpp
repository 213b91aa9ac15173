// Hostile bytes on the control socket, through the code the session runs on them: the request
// framer (RequestFramer, which decodes every complete line with decodeRequest) and the response
// encoder (encodeResponse over the JSON writer).
//
// The input is the client's bytes in order; one without any line feed gets one at its end, so
// that decoding is explored without the fuzzer having to find the framing first. The bytes are
// framed twice, one byte per feed as the session reads them and in pieces of pseudo-random sizes
// drawn from the input, and both must give the same verdicts at the same offsets.
#include <algorithm>
#include <array>
#include <vector>

#include "fuzz_support.hpp"
#include "mactun/control_protocol.hpp"
#include "mactun/json.hpp"

namespace mactun::fuzz {
namespace {

constexpr std::size_t LineLimit = 4096;  // bytes without a line feed that are refused
constexpr std::size_t MaxInput = 16 * 1024;
constexpr std::size_t QuotedPrefix = 512;
constexpr std::array<std::string_view, 4> Commands = {"ping", "prepare", "activate", "stop"};
constexpr std::array<std::string_view, 11> Members = {"version", "ok", "error", "reason", "interface", "mtu",
                                                      "physical_interface", "physical_index", "gateway", "busy",
                                                      "recovery_error"};

// One verdict other than "more": where the stream stood behind it, and what it said.
struct Framed {
  RequestFramer::Verdict verdict;
  std::size_t end;
  std::string what;  // the command, or the refusal's text
  bool operator==(const Framed&) const = default;
};

struct Framing {
  std::vector<Framed> verdicts;
  std::size_t partial = 0;  // bytes of an incomplete line held at the end
  bool operator==(const Framing&) const = default;
};

// Feeds `input` in pieces of the sizes `piece` draws, as a reader would: what a step did not take
// is fed again. A refusal is final: the framer then takes nothing and says the same again.
template <typename Piece>
Framing frame(std::string_view input, Piece piece) {
  RequestFramer framer;
  Framing out;
  std::size_t offset = 0;
  while (offset < input.size()) {
    std::string_view chunk = input.substr(offset, piece());
    while (!chunk.empty()) {
      const RequestFramer::Step step = framer.feed(chunk);
      FUZZ_CHECK(step.consumed <= chunk.size());
      offset += step.consumed;
      chunk.remove_prefix(step.consumed);
      if (step.verdict == RequestFramer::Verdict::More) {
        FUZZ_CHECK(chunk.empty());
        continue;
      }
      if (step.verdict == RequestFramer::Verdict::Request) {
        FUZZ_CHECK(!step.refusal);
        out.verdicts.push_back({step.verdict, offset, step.request.command});
        continue;
      }
      FUZZ_CHECK(step.refusal);
      out.verdicts.push_back({step.verdict, offset, step.refusal.text()});
      const RequestFramer::Step again = framer.feed(input.substr(offset));
      FUZZ_CHECK(again.verdict == RequestFramer::Verdict::Refused && again.consumed == 0);
      FUZZ_CHECK(again.refusal.text() == step.refusal.text());
      out.partial = framer.partial();
      return out;
    }
  }
  out.partial = framer.partial();
  return out;
}

// Piece sizes from a small generator seeded by the input: mostly short pieces, some long ones.
class PieceSizes {
 public:
  explicit PieceSizes(std::string_view input) {
    for (const char c : input) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  std::size_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const std::uint64_t r = state_ >> 2;
    switch (state_ & 3) {
      case 0: return 1;
      case 1: return 1 + r % 16;
      case 2: return 1 + r % 600;
      default: return 1 + r % (2 * LineLimit);
    }
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

bool isValidUTF8(const std::string& text) {
  // nlohmann's writer replaces invalid sequences only where there are some.
  const Json value = text;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) ==
         value.dump(-1, ' ', false, Json::error_handler_t::ignore);
}

// The JSON writer: any value it parsed is written as JSON that reads back as the same value, and
// on one line.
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

// The response a session would write for this line, made to quote hostile text (as an error
// that quotes tool output would): one line of JSON, members in the declared order, the texts
// unchanged whenever they are valid UTF-8.
void checkResponse(std::string_view line, const Framed& verdict) {
  Response response = newResponse();
  if (verdict.verdict == RequestFramer::Verdict::Refused) {
    response.ok = false;
    response.error = std::string(line.substr(0, QuotedPrefix));
  } else {
    response.interface = verdict.what;
  }
  response.recoveryError = verdict.what.substr(0, QuotedPrefix);
  const std::string encoded = encodeResponse(response);
  FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  const Result<Json> parsed = parseJson(encoded);
  FUZZ_CHECK(parsed.ok() && parsed->is_object());
  FUZZ_CHECK(parsed->begin().key() == "version" && parsed->at("version") == 2);
  FUZZ_CHECK(parsed->at("ok") == response.ok);
  auto member = Members.begin();
  for (const auto& item : parsed->items()) {
    member = std::find(member, Members.end(), item.key());
    FUZZ_CHECK(member != Members.end());
  }
  for (const auto& [name, text] : {std::pair{"error", &response.error}, std::pair{"recovery_error", &response.recoveryError},
                                   std::pair{"interface", &response.interface}}) {
    FUZZ_CHECK(parsed->contains(name) == !text->empty());
    if (!text->empty() && isValidUTF8(*text)) FUZZ_CHECK(parsed->at(name) == *text);
  }
}

// Every verdict against the bytes themselves, and the response each would get.
void checkAgainstBytes(std::string_view input, const Framing& framing) {
  std::size_t lineStart = 0;
  for (const Framed& v : framing.verdicts) {
    FUZZ_CHECK(v.end > lineStart && v.end <= input.size());
    const std::string_view taken = input.substr(lineStart, v.end - lineStart);
    if (v.verdict == RequestFramer::Verdict::Refused && v.what == "control message too large") {
      // 4096 bytes without a line feed, and not one byte more.
      FUZZ_CHECK(taken.size() == LineLimit && taken.find('\n') == std::string_view::npos);
      checkResponse(taken, v);
      return;
    }
    // Everything else ends at a line feed, the first since the line began.
    FUZZ_CHECK(taken.back() == '\n' && taken.find('\n') == taken.size() - 1 && taken.size() <= LineLimit);
    const std::string_view line = taken.substr(0, taken.size() - 1);
    const Result<Request> decoded = decodeRequest(line);
    if (v.verdict == RequestFramer::Verdict::Request) {
      FUZZ_CHECK(decoded.ok() && decoded->command == v.what && decoded->version == 2);
      FUZZ_CHECK(std::find(Commands.begin(), Commands.end(), v.what) != Commands.end());
    } else {
      FUZZ_CHECK(!decoded.ok() && decoded.error().text() == v.what);
    }
    checkJsonRoundTrip(line);
    checkResponse(line, v);
    if (v.verdict == RequestFramer::Verdict::Refused) return;
    lineStart = v.end;
  }
  // The rest is an incomplete line, held whole.
  const std::string_view rest = input.substr(lineStart);
  FUZZ_CHECK(framing.partial == rest.size() && rest.size() < LineLimit && rest.find('\n') == std::string_view::npos);
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun::fuzz;
  if (size > MaxInput) return 0;
  std::string input(inputText(data, size));
  if (input.find('\n') == std::string::npos) input.push_back('\n');
  const Framing byByte = frame(input, [] { return std::size_t{1}; });
  checkAgainstBytes(input, byByte);
  const Framing inPieces = frame(input, PieceSizes(input));
  FUZZ_CHECK(inPieces == byByte);
  return 0;
}
