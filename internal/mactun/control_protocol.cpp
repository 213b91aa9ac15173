#include "mactun/control_protocol.hpp"

#include <array>
#include <set>

#include "mactun/constants.hpp"
#include "mactun/json.hpp"

namespace mactun {
namespace {

constexpr std::array<std::string_view, 4> Commands = {"ping", "prepare", "activate", "stop"};

}  // namespace

Response newResponse() {
  Response response;
  response.version = ProtocolVersion;
  response.ok = true;
  return response;
}

std::string encodeResponse(const Response& response) {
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

Result<Request> decodeRequest(std::string_view line) {
  // The record, by the lenient conventions: any case, last member wins, null leaves it empty.
  const Json parsed = MACTUN_TRY(parseJson(line));
  const JsonFields fields = MACTUN_TRY(JsonFields::of(parsed));
  Request request;
  MACTUN_TRY(fields.integer("version", request.version));
  MACTUN_TRY(fields.text("command", request.command));

  // The member check is stricter than the record: exactly these two names, spelled exactly so,
  // whatever their values. A repeated member counts once, as in a map.
  std::set<std::string, std::less<>> members;
  for (const auto& member : parsed.items()) members.insert(member.key());
  if (members.size() != 2 || !members.contains("version") || !members.contains("command")) {
    return Error::msg("unsupported control fields");
  }

  if (request.version != ProtocolVersion) return Error::msg("helper protocol version mismatch");
  bool known = false;
  for (const std::string_view command : Commands) known = known || request.command == command;
  if (!known) return Error::msg("unsupported control command");
  return Request{ProtocolVersion, request.command};
}

Error writeResponse(ControlConnection& connection, int descriptor, const Response& response) {
  const std::string line = encodeResponse(response) + "\n";
  connection.setWriteDeadline(ControlConnection::Clock::now() + ResponseWriteTimeout);
  const std::size_t sent = MACTUN_TRY(connection.send(line, descriptor));
  if (sent < line.size()) return Error::msg("short control write");
  return Error();
}

}  // namespace mactun
