// Runs one of the system's own network tools the way the helper does: by absolute path, with a
// fixed C-locale environment, standard output and standard error together, and a time limit.
// The client runs them as the user who runs it; every tool it uses only reads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control_client.hpp"

namespace quorvel::client {

struct ToolOutput {
  int status = 0;      // the exit status, or -1 when the tool was killed or ended by a signal
  std::string output;  // standard output and standard error, interleaved as written
};

// Starting the tool is the only failure; a non-zero exit status is part of the output.
using ToolRunner = std::function<Result<ToolOutput>(const std::string& path,
                                                   const std::vector<std::string>& arguments)>;

Result<ToolOutput> runSystemTool(const std::string& path, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quorvel::client
