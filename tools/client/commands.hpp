// The subcommands of quorvel-tun-client. Each returns the process's exit status: 0 on success,
// 1 on failure. Requests and responses are printed as they travel, "> " for what the client
// sends and "< " for what the helper answers.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "control_client.hpp"
#include "system_tool.hpp"

namespace quorvel::client {

struct LeaseOptions {
  bool activate = false;
  int seconds = 0;        // 0: until Ctrl-C
  int pingInterval = 10;  // the helper ends a lease after 30 s without a request
};

int runStatus(const std::string& socketPath, std::ostream& out);
int runLease(const std::string& socketPath, const LeaseOptions& options, std::ostream& out);
int runRaw(const std::string& socketPath, const std::vector<std::string>& lines, std::ostream& out);
int runSelfTest(const std::string& socketPath, const ToolRunner& run, std::ostream& out);

// Shared by the subcommands.

// Sends `command`, prints both lines and returns the parsed response.
Result<Response> exchange(Connection& connection, Command command, std::ostream& out);

// Prints and checks the descriptor that came with a successful "prepare": it must be a tunnel
// descriptor of `interface`, in non-blocking mode.
bool checkTunnelDescriptor(const Response& prepared, std::ostream& out);

// After "stop" the helper closes the connection; anything else is worth a line.
void awaitClose(Connection& connection, std::ostream& out);

// Seconds to wait for one response: an activation may take up to 90 s before the helper gives up.
inline constexpr int ResponseTimeoutSeconds = 120;

}  // namespace quorvel::client
