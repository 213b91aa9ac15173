// What quorvel-tun-client tells a person when the helper cannot be reached or will not serve:
// one sentence that says what happened and what to check, and an exit status of its own for
// each case, so that scripts can tell them apart too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "control_client.hpp"

namespace quorvel::client {

// The client's exit statuses; --help lists them.
enum class ExitStatus : int {
  Ok = 0,
  Failed = 1,               // the helper answered with a failure, or a check failed
  Usage = 2,                // the command line is not understood
  NoHelper = 3,             // nothing at the socket path: not installed or not running
  NotListening = 4,         // the socket is there, nobody listens: restarting or failing to start
  NotPermitted = 5,         // this user may not connect, or the helper closed on this user at once
  ConnectionLimit = 6,      // the helper refused the connection: 16 connections open
  Busy = 7,                 // another client holds the tunnel
  ClosedWithoutAnswer = 8,  // the helper closed the connection after a request without answering
  Communication = 9,        // no answer in time, an answer that does not decode, a system error
};

struct Diagnosis {
  ExitStatus status = ExitStatus::Failed;
  std::string sentence;
};

// Who is talking to which socket: the socket's owner is the user the helper serves.
struct Vantage {
  std::string socketPath;
  uid_t self = 0;
  std::optional<uid_t> socketOwner;  // empty when the socket cannot be looked at
  std::optional<mode_t> socketType;  // S_IFMT of what is at the path; empty when it cannot be looked at

  static Vantage of(std::string socketPath);  // this process, the socket as it is now
};

// How far a connection got when it failed.
enum class Stage {
  Connecting,
  FirstRequest,   // connected, no response yet: the request may never have been read
  LaterRequest,   // at least one response came on this connection
};

// The sentence and status for a failure of the C interface or the protocol at `stage`.
// `rawLines` says that the requests were the person's own lines (the raw command), which the
// helper may have refused as not understood.
Diagnosis diagnose(const Error& error, Stage stage, const Vantage& vantage, bool rawLines = false);

// The helper answered "prepare" with the reason "busy".
Diagnosis busyTunnel();

}  // namespace quorvel::client
