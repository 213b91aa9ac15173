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
  std::int64_t Version = 0;
  std::string Command;
};

// Members in this order on the wire; every member after "ok" is left out when empty.
struct Response {
  std::int64_t Version = 0;
  bool OK = false;
  std::string Error;  // the failure's text (hides the type mactun::Error inside this record)
  std::string Reason;
  std::string Interface;
  std::int64_t MTU = 0;
  std::string PhysicalInterface;
  std::int64_t PhysicalIndex = 0;
  std::string Gateway;
  bool Busy = false;
  std::string RecoveryError;
};

// The template every response starts from: version 2, ok, nothing else.
Response newResponse();

// The compact JSON of a response, without the line feed.
std::string encodeResponse(const Response& response);

// Reads one request line, one byte per read so that nothing behind its line feed is consumed.
// Returns the line without the line feed. A failed read is returned as it is and the partial
// line is dropped; 4096 bytes without a line feed are "control message too large", and the byte
// after them is left unread.
Result<std::string> readLine(controlConnection& connection);
// The same framing over any source that hands out one byte per call or the read's error, so that
// it can be driven from a buffer (the fuzzer does) without a socket.
using byteSource = std::function<Result<unsigned char>()>;
Result<std::string> readLine(const byteSource& nextByte);

// Decodes and validates one request line: exactly the members "version" (2) and "command"
// (one of the four commands), spelled exactly so.
Result<Request> decodeRequest(std::string_view line);

// Sends the response line with one send call under a fresh 5-second write deadline, with
// `descriptor` as SCM_RIGHTS data when it is 0 or more. A partial send is "short control write".
Error writeResponse(controlConnection& connection, int descriptor, const Response& response);

}  // namespace mactun
