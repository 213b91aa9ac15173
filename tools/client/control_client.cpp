/*
 * Turns the C interface's connection calls into the C++ Connection, mapping each status code to an
 * Error through fromStatus, and adds JSON on top: encodeRequest writes a request, and
 * parseResponse checks a line's members one by one into a Response. receiveLine moves the received
 * bytes into a string and any descriptor into an OwnedFD; receive parses that line, and request
 * sends a command and then receives its answer. OwnedFD closes whatever descriptor it holds when
 * reset or destroyed.
 */
#include "control_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvel::client {

namespace {

// The C interface's failure as an Error: the errno it left, the text the C++ client has always
// given, and whether the helper closed the connection.
Error fromStatus(int status, std::string_view what, bool partialLine = false) {
  // errno is saved first, before building strings can overwrite it.
  const int code = errno;
  Error error;
  error.status = status;
  // Only CLOSED sets endOfStream; TIMEOUT keeps errno; a line that is too long carries no code;
  // the other listed codes use the library's message. Any other status gets the strerror text,
  // while keeping the C status in place of the SYSTEM one that Error::system sets.
  switch (status) {
    case QUORVEL_TUN_ERROR_CLOSED:
      error.text = partialLine ? "connection closed by the helper in the middle of a response"
                               : "connection closed by the helper";
      error.code = code;
      error.endOfStream = true;
      return error;
    case QUORVEL_TUN_ERROR_TIMEOUT:
      error.text = "receive: timed out waiting for the helper";
      error.code = code;
      return error;
    case QUORVEL_TUN_ERROR_LINE_TOO_LONG:
      error.text = "response line too long";
      return error;
    case QUORVEL_TUN_ERROR_INVALID_ARGUMENT:
    case QUORVEL_TUN_ERROR_NO_MEMORY:
      error.text = std::string(what) + ": " + quorvel_tun_error_message(static_cast<quorvel_tun_status>(status));
      return error;
    default:
      error = Error::system(what, code);
      error.status = status;
      return error;
  }
}

// Reads one member of a response object into `field`. Absent and null members leave the field
// empty; a member of the wrong JSON type is an error.
template <typename T>
std::optional<Error> readMember(const nlohmann::json& object, const char* name, T& field) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  auto wrongType = [&] { return Error::plain(std::string("invalid response member \"") + name + "\""); };
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return wrongType();
    field = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return wrongType();
    field = it->template get<std::string>();
  } else {
    static_assert(std::is_same_v<T, std::int64_t>);
    if (!it->is_number_integer()) return wrongType();
    // An unsigned number above INT64_MAX, such as 2^63, is rejected rather than wrapped to a
    // negative value; 2^63 − 1 still passes.
    if (it->is_number_unsigned() &&
        it->template get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return wrongType();
    }
    field = it->template get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace

Error Error::system(std::string_view what, int code) {
  return {std::string(what) + ": " + std::strerror(code), code, false, QUORVEL_TUN_ERROR_SYSTEM};
}

// Takes over other's descriptor and closes the one held before; moving an object into itself
// changes nothing.
OwnedFD& OwnedFD::operator=(OwnedFD&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

void OwnedFD::reset(int fd) {
  // close() is never retried: after EINTR the descriptor is gone on both Linux and macOS.
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

// The fallback covers values cast into Command that are outside its four members.
std::string_view commandName(Command command) {
  switch (command) {
    case Command::Ping: return "ping";
    case Command::Prepare: return "prepare";
    case Command::Activate: return "activate";
    case Command::Stop: return "stop";
  }
  return "ping";
}

std::string encodeRequest(Command command) {
  // ordered_json keeps the members in the order written; the helper accepts either order.
  nlohmann::ordered_json request;
  request["version"] = ProtocolVersion;
  request["command"] = commandName(command);
  return request.dump();
}

Result<Response> parseResponse(std::string_view line) {
  // With exceptions off, malformed input shows up as a discarded value rather than a throw.
  auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return Error::plain("response is not valid JSON");
  }
  if (!json.is_object()) {
    return Error::plain("response is not a JSON object");
  }
  if (!json.contains("version") || !json.contains("ok")) {
    return Error::plain("response lacks \"version\" or \"ok\"");
  }
  Response response;
  // Every readMember call runs while the list is built, before the loop starts; the loop then
  // returns the first error in the listed order.
  for (auto err : {readMember(json, "version", response.version),
                   readMember(json, "ok", response.ok),
                   readMember(json, "error", response.error),
                   readMember(json, "reason", response.reason),
                   readMember(json, "interface", response.interface),
                   readMember(json, "mtu", response.mtu),
                   readMember(json, "physical_interface", response.physicalInterface),
                   readMember(json, "physical_index", response.physicalIndex),
                   readMember(json, "gateway", response.gateway),
                   readMember(json, "busy", response.busy),
                   readMember(json, "recovery_error", response.recoveryError)}) {
    if (err) {
      return *err;
    }
  }
  // Members passed their type checks; a well-formed response of any other version, e.g. 1, is
  // still refused.
  if (response.version != ProtocolVersion) {
    return Error::plain("unsupported protocol version " + std::to_string(response.version));
  }
  return response;
}

Result<Connection> Connection::open(std::string_view path) {
  const std::string text(path);
  // An embedded NUL would silently cut the path short at c_str(), so it is refused up front, as is
  // an empty path.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return Error::plain("invalid control socket path: " + text);
  }
  quorvel_tun_connection* made = nullptr;
  const int status = quorvel_tun_connect(text.c_str(), &made);
  if (status == QUORVEL_TUN_ERROR_INVALID_ARGUMENT) return Error::plain("invalid control socket path: " + text);
  if (status != QUORVEL_TUN_OK) return fromStatus(status, "connect " + text);
  return Connection(Handle(made));
}

Connection Connection::adopt(OwnedFD socket) {
  quorvel_tun_connection* made = nullptr;
  // Only running out of memory can fail here; the connection is then closed, as the helper
  // would see from a client that gave up.
  (void)quorvel_tun_adopt(socket.release(), &made);
  return Connection(Handle(made));
}

std::optional<Error> Connection::setReceiveTimeout(int seconds) {
  // Any nonzero status counts as failure.
  if (int status = quorvel_tun_set_receive_timeout(handle_.get(), seconds)) {
    return fromStatus(status, "set receive timeout");
  }
  return std::nullopt;
}

std::optional<Error> Connection::sendLine(std::string_view line) {
  const std::string text(line);
  // The C call takes a NUL-terminated string, so a NUL inside would cut the request short.
  if (text.find('\0') != std::string::npos) return Error::plain("request line holds a NUL byte");
  if (int status = quorvel_tun_send_line(handle_.get(), text.c_str())) {
    if (status == QUORVEL_TUN_ERROR_CLOSED) {
      Error closed = fromStatus(status, "send");
      // The errno tells the story better here (a broken pipe or a reset).
      closed.text = "send: " + std::string(std::strerror(closed.code));
      return closed;
    }
    return fromStatus(status, "send");
  }
  return std::nullopt;
}

Result<ReceivedLine> Connection::receiveLine() {
  // One byte beyond the longest line leaves room for the terminator. When the call fails, a
  // nonzero first byte means some of a line had arrived, which turns a close into "in the middle
  // of a response".
  std::string buffer(MaxResponseLine + 1, '\0');
  int descriptor = -1;
  const int status = quorvel_tun_receive_line(handle_.get(), buffer.data(), buffer.size(), &descriptor);
  if (status != QUORVEL_TUN_OK) return fromStatus(status, "receive", buffer[0] != '\0');
  buffer.resize(std::strlen(buffer.c_str()));
  // A descriptor still at -1 makes an OwnedFD that is not valid.
  return ReceivedLine{std::move(buffer), OwnedFD(descriptor)};
}

Result<Response> Connection::receive() {
  auto line = receiveLine();
  if (!line.ok()) {
    return line.error();
  }
  auto response = parseResponse(line->text);
  if (response.ok()) {
    // On a parse failure the descriptor stays in `line` and is closed when it goes out of scope.
    response->descriptor = std::move(line->descriptor);
  }
  return response;
}

Result<Response> Connection::request(Command command) {
  if (auto err = send(command)) {
    return *err;
  }
  return receive();
}

}  // namespace quorvel::client
