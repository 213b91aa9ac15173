// The control protocol between the client application and a tunnel session: one JSON object per
// line in each direction, protocol version 2, requests "ping", "prepare", "activate" and "stop",
// and the tunnel descriptor passed as SCM_RIGHTS data with the response to "prepare".
#pragma once

#include <cstddef>
#include <cstdint>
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

// Request lines as their bytes arrive, in pieces of any size: the framing of the control
// protocol, and the decoding of each line.
//
// A line is the bytes up to the next line feed; a carriage return in front of it stays in the
// line. A complete line is decoded with decodeRequest: the request, or the decoder's refusal.
// 4096 bytes without a line feed are refused as "control message too large" once the 4096th has
// been fed, and nothing behind it is taken. A refusal is final: the framer takes nothing more and
// gives the same refusal again. Feeding stops behind each line feed, so whoever reads the socket
// can read no further than the requests it has room for.
class RequestFramer {
 public:
  enum class Verdict {
    More,     // every byte was taken and no line is complete yet
    Request,  // a line was complete and decoded
    Refused,  // a line was too long or failed decoding
  };
  struct Step {
    Verdict verdict = Verdict::More;
    std::size_t consumed = 0;  // bytes taken from the front of what was fed
    Request request;           // with Verdict::Request
    Error refusal;             // with Verdict::Refused
  };

  // Takes bytes from the front of `bytes` up to and including the first line feed, up to the
  // byte that makes the line too long, or all of them, whichever comes first.
  Step feed(std::string_view bytes);

  // Bytes of the incomplete line taken so far.
  std::size_t partial() const { return line_.size(); }

 private:
  std::string line_;
  Error refusal_;
};

// Decodes and validates one request line: exactly the members "version" (2) and "command"
// (one of the four commands), spelled exactly so.
Result<Request> decodeRequest(std::string_view line);

// Sends the response line with one send call under a fresh 5-second write deadline, with
// `descriptor` as SCM_RIGHTS data when it is 0 or more. A partial send is "short control write".
Error writeResponse(ControlConnection& connection, int descriptor, const Response& response);

}  // namespace mactun
