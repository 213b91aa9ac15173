// A small client for the Quorvel tunnel helper's control socket.
//
// This is the reference for client applications: it shows everything needed to talk to the
// helper and nothing more. The protocol in brief (docs/protocol.md has the whole story):
//
//   * connect to a Unix-domain stream socket (only the authorized user may);
//   * write one request per line: {"version":2,"command":"ping"|"prepare"|"activate"|"stop"};
//   * read one response per request, in order, each one JSON object on one line;
//   * the response to a successful "prepare" carries the tunnel's descriptor as SCM_RIGHTS
//     ancillary data, attached to the first byte of its line;
//   * send a request (normally "ping") at least every 30 seconds, or the helper ends the lease.
//
// The socket work itself is the C interface in include/quorvel_tun_client.h, which Swift and C
// programs call directly; this is the C++ face of the same calls, with JSON decoding on top.
//
// Nothing here throws. Every operation returns a `Result` holding either a value or an `Error`.
// Every descriptor is owned by an `OwnedFD` and is close-on-exec. A closed peer never raises
// SIGPIPE. A `Connection` is meant for one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel_tun_client.h"

namespace quorvel::client {

// Where the helper listens unless told otherwise.
inline constexpr std::string_view DefaultSocketPath = QUORVEL_TUN_DEFAULT_SOCKET_PATH;
inline constexpr std::int64_t ProtocolVersion = QUORVEL_TUN_PROTOCOL_VERSION;
// Responses are small; this bound only protects the client from a runaway peer.
inline constexpr std::size_t MaxResponseLine = QUORVEL_TUN_MAX_RESPONSE_LINE;

// Why an operation failed. Operations that return nothing else return std::optional<Error>,
// empty on success. `code` is the errno for system failures and 0 otherwise.
// `endOfStream` is set when the helper closed the connection: after "stop", after a failed
// request of a session that holds the tunnel, after an invalid request, on lease expiry, when
// the physical network changed or the helper is stopping, and when it refused the connection
// (not the authorized user, or its 16 connections taken).
// `status` is the C interface's code (QUORVEL_TUN_ERROR_...), or QUORVEL_TUN_OK for failures
// found above the socket (a response that does not decode).
struct Error {
  std::string text;
  int code = 0;
  bool endOfStream = false;
  int status = QUORVEL_TUN_OK;

  static Error system(std::string_view what, int code);
  static Error plain(std::string text) { return {std::move(text), 0, false, QUORVEL_TUN_OK}; }
};

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// Sole owner of one descriptor; closes it exactly once.
class OwnedFD {
 public:
  OwnedFD() = default;
  explicit OwnedFD(int fd) : fd_(fd) {}
  OwnedFD(OwnedFD&& other) noexcept : fd_(other.release()) {}
  OwnedFD& operator=(OwnedFD&& other) noexcept;
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;
  ~OwnedFD() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Command { Ping, Prepare, Activate, Stop };
std::string_view commandName(Command command);

// The request line for a command, without its line feed: {"version":2,"command":"ping"}.
std::string encodeRequest(Command command);

// One response of the helper. Members the helper leaves out are empty here (empty text, 0,
// false). `descriptor` holds the tunnel descriptor that came with the line, if any: only a
// successful "prepare" brings one, and it is the client's own copy to keep or close.
struct Response {
  std::int64_t version = 0;
  bool ok = false;
  std::string error;             // why the request failed
  std::string reason;            // "busy" when another session holds the tunnel
  std::string interface;         // "utunN", from "prepare" on (also in its failure responses)
  std::int64_t mtu = 0;          // 1280 after a successful "prepare"
  std::string physicalInterface; // the interface that carried the default route at "prepare"
  std::int64_t physicalIndex = 0;
  std::string gateway;
  bool busy = false;             // some session (this one included) holds the tunnel
  std::string recoveryError;     // the last failed recovery or rollback, until one succeeds
  OwnedFD descriptor;
};

// Parses one response line (without its line feed). Accepts only a JSON object with
// "version" 2 and a boolean "ok"; members it does not know are ignored.
Result<Response> parseResponse(std::string_view line);

// One line as it came off the socket, with the descriptor that arrived with its bytes.
struct ReceivedLine {
  std::string text;
  OwnedFD descriptor;
};

// One connection to the helper.
class Connection {
 public:
  // Connects to the control socket at `path`.
  static Result<Connection> open(std::string_view path = DefaultSocketPath);
  // Takes over an already connected stream socket (tests use one end of a socketpair).
  static Connection adopt(OwnedFD socket);

  // Bounds every later blocking receive; 0 waits for ever. A receive that runs out of time
  // fails with EAGAIN and leaves the connection unusable for further responses.
  std::optional<Error> setReceiveTimeout(int seconds);

  // Writes `line` and a line feed. The helper takes requests of at most 4095 bytes.
  std::optional<Error> sendLine(std::string_view line);
  std::optional<Error> send(Command command) { return sendLine(encodeRequest(command)); }

  // Reads the next line, with the descriptor if one arrived with it.
  Result<ReceivedLine> receiveLine();
  // Reads and parses the next response.
  Result<Response> receive();
  // Sends one command and waits for its response.
  Result<Response> request(Command command);

  int socket() const { return quorvel_tun_socket(handle_.get()); }
  void close() { handle_.reset(); }

 private:
  struct Closer {
    void operator()(quorvel_tun_connection* connection) const { quorvel_tun_close(connection); }
  };
  using Handle = std::unique_ptr<quorvel_tun_connection, Closer>;
  explicit Connection(Handle handle) : handle_(std::move(handle)) {}
  Handle handle_;
};

}  // namespace quorvel::client
