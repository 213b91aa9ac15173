// The request decoder against the general JSON reader: decodeRequest reads a request in one pass
// without a JSON document, and must give exactly the verdict that reading the line into a JSON
// document and then into the record gives (the same request, or a refusal with the same text).
// The response writer is held to the general writer's output in the same way.
#include <algorithm>
#include <set>

#include "fuzz_support.hpp"
#include "mactun/control_protocol.hpp"
#include "mactun/json.hpp"

namespace mactun::fuzz {
namespace {

constexpr std::size_t MaxInput = 16 * 1024;
constexpr std::string_view Commands[] = {"ping", "prepare", "activate", "stop"};

// The request read through a JSON document: the record by the lenient conventions (any case,
// last member wins, null leaves a field empty), then exactly the two member names, the version
// and the command.
Result<Request> decodeThroughDocument(std::string_view line) {
  const Json parsed = MACTUN_TRY(parseJson(line));
  const JsonFields fields = MACTUN_TRY(JsonFields::of(parsed));
  Request request;
  MACTUN_TRY(fields.integer("version", request.version));
  MACTUN_TRY(fields.text("command", request.command));
  std::set<std::string, std::less<>> members;
  for (const auto& member : parsed.items()) members.insert(member.key());
  if (members.size() != 2 || !members.contains("version") || !members.contains("command")) {
    return Error::msg("unsupported control fields");
  }
  if (request.version != 2) return Error::msg("helper protocol version mismatch");
  if (std::find(std::begin(Commands), std::end(Commands), request.command) == std::end(Commands)) {
    return Error::msg("unsupported control command");
  }
  return Request{2, request.command};
}

// The response built as a JSON document and written by the general writer.
std::string encodeThroughDocument(const Response& response) {
  Json object = Json::object();
  object["version"] = response.version;
  object["ok"] = response.ok;
  const auto text = [&object](const char* name, const std::string& value) {
    if (!value.empty()) object[name] = value;
  };
  const auto integer = [&object](const char* name, std::int64_t value) {
    if (value != 0) object[name] = value;
  };
  text("error", response.error);
  text("reason", response.reason);
  text("interface", response.interface);
  integer("mtu", response.mtu);
  text("physical_interface", response.physicalInterface);
  integer("physical_index", response.physicalIndex);
  text("gateway", response.gateway);
  if (response.busy) object["busy"] = true;
  text("recovery_error", response.recoveryError);
  return encodeJson(object);
}

void checkSameVerdict(std::string_view line) {
  const Result<Request> direct = decodeRequest(line);
  const Result<Request> reference = decodeThroughDocument(line);
  if (direct.ok() != reference.ok()) {
    std::fprintf(stderr, "direct: %s; through a document: %s\n",
                 direct.ok() ? ("accepted " + direct->command).c_str() : direct.error().text().c_str(),
                 reference.ok() ? ("accepted " + reference->command).c_str() : reference.error().text().c_str());
  }
  FUZZ_CHECK(direct.ok() == reference.ok());
  if (direct.ok()) {
    FUZZ_CHECK(direct->version == reference->version);
    FUZZ_CHECK(direct->command == reference->command);
  } else {
    if (direct.error().text() != reference.error().text()) {
      std::fprintf(stderr, "direct: %s; through a document: %s\n", direct.error().text().c_str(),
                   reference.error().text().c_str());
    }
    FUZZ_CHECK(direct.error().text() == reference.error().text());
  }
}

// A response whose text members and numbers come from the input.
void checkSameResponse(std::string_view input) {
  Response response = newResponse();
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(input.size(), 8); ++i) {
    bits = bits << 8 | static_cast<unsigned char>(input[i]);
  }
  const std::string text(input.substr(0, 256));
  response.ok = (bits & 1) != 0;
  response.busy = (bits & 2) != 0;
  if ((bits & 4) != 0) response.error = text;
  if ((bits & 8) != 0) response.reason = text;
  if ((bits & 16) != 0) response.interface = text;
  if ((bits & 32) != 0) response.gateway = text;
  if ((bits & 64) != 0) response.physicalInterface = text;
  if ((bits & 128) != 0) response.recoveryError = text;
  response.mtu = static_cast<std::int64_t>(bits >> 8 & 0xFFFF) - 0x8000;
  response.physicalIndex = static_cast<std::int64_t>(bits);
  FUZZ_CHECK(encodeResponse(response) == encodeThroughDocument(response));
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun::fuzz;
  if (size > MaxInput) return 0;
  const std::string_view input = inputText(data, size);
  checkSameVerdict(input);
  checkSameResponse(input);
  return 0;
}
