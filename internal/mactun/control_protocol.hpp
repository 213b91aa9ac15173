// The control protocol between the client application and a tunnel session: one JSON object per
// line in each direction, protocol version 2, requests "ping", "prepare", "activate" and "stop",
// and the tunnel descriptor passed as SCM_RIGHTS data with the response to "prepare".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mactun/control_connection.hpp"
#include "mactun/error.hpp"

namespace mactun {

struct Request {
  std::int64_t version = 0;
  std::string command;
};

// Members in this order on the wire; every member after "ok" is left out when empty.
struct Response {
  std::int64_t version = 0;
  bool ok = false;
  std::string error;  // the failure's text
  std::string reason;
  std::string interface;
  std::int64_t mtu = 0;
  std::string physicalInterface;
  std::int64_t physicalIndex = 0;
  std::string gateway;
  bool busy = false;
  std::string recoveryError;
};

// The template every response starts from: version 2, ok, nothing else.
Response newResponse();

// The compact JSON of a response, without the line feed.
std::string encodeResponse(const Response& response);

// Reads one request line, one byte per read so that nothing behind its line feed is consumed.
// Returns the line without the line feed. A failed read is returned as it is and the partial
// line is dropped; 4096 bytes without a line feed are "control message too large", and the byte
// after them is left unread.
Result<std::string> readLine(ControlConnection& connection);
// The same framing over any source that hands out one byte per call or the read's error, so that
// it can be driven from a buffer (the fuzzer does) without a socket.
using ByteSource = std::function<Result<unsigned char>()>;
Result<std::string> readLine(const ByteSource& nextByte);

// Decodes and validates one request line: exactly the members "version" (2) and "command"
// (one of the four commands), spelled exactly so.
Result<Request> decodeRequest(std::string_view line);

// Sends the response line with one send call under a fresh 5-second write deadline, with
// `descriptor` as SCM_RIGHTS data when it is 0 or more. A partial send is "short control write".
Error writeResponse(ControlConnection& connection, int descriptor, const Response& response);

}  // namespace mactun
