// The subcommands of quorvel-tun-client. Each returns the process's exit status (ExitStatus in
// diagnosis.hpp). Results go to standard output; a failure's diagnosis, one sentence that says
// what happened and what to check, goes to standard error. With `verbose`, requests and
// responses are traced on standard error as they travel ("> " for what the client sends, "< "
// for what the helper answers), never mixed with the results on standard output.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "control_client.hpp"
#include "diagnosis.hpp"
#include "system_tool.hpp"

namespace quorvel::client {

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool verbose = false;
};

struct LeaseOptions {
  bool activate = false;
  int seconds = 0;        // 0: until Ctrl-C
  int pingInterval = 10;  // the helper ends a lease after 30 s without a request
};

int runStatus(const std::string& socketPath, const Output& output);
int runLease(const std::string& socketPath, const LeaseOptions& options, const Output& output);
int runRaw(const std::string& socketPath, const std::vector<std::string>& lines, const Output& output);
int runSelfTest(const std::string& socketPath, const ToolRunner& run, const Output& output);

// One connection to the helper as the subcommands use it: it traces, and it knows how far it
// got, so that a failure gets the right diagnosis.
class HelperSession {
 public:
  HelperSession(std::string socketPath, const Output& output) : vantage_(Vantage::of(std::move(socketPath))), output_(output) {}

  // Connects and bounds every response to ResponseTimeoutSeconds; on failure prints the
  // diagnosis and returns its status.
  std::optional<ExitStatus> connect();
  // Sends `command` and returns the parsed response; on failure prints the diagnosis, which
  // `failure()` then holds.
  std::optional<Response> exchange(Command command);
  // Sends one line as it is and returns the response line (raw).
  std::optional<ReceivedLine> exchangeLine(const std::string& line);
  // After "stop" the helper closes the connection; true when it did.
  bool awaitClose();
  // Diagnoses and prints a failure that the caller found (the busy refusal, ...).
  ExitStatus fail(const Diagnosis& diagnosis);

  Connection& connection() { return *connection_; }
  const Diagnosis& failure() const { return failure_; }
  bool answered() const { return answered_; }
  const Output& output() const { return output_; }
  const Vantage& vantage() const { return vantage_; }
  void close() { connection_.reset(); }

 private:
  std::optional<ReceivedLine> receive(bool rawLines);

  Vantage vantage_;
  const Output& output_;
  std::optional<Connection> connection_;
  bool answered_ = false;  // a response has come on this connection
  Diagnosis failure_;
};

// Prints and checks the descriptor that came with a successful "prepare": it must be a tunnel
// descriptor of `interface`, in non-blocking mode.
bool checkTunnelDescriptor(const Response& prepared, const Output& output);

// Seconds to wait for one response: an activation may take up to 90 s before the helper gives up.
inline constexpr int ResponseTimeoutSeconds = 120;

}  // namespace quorvel::client
