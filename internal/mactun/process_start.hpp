// What tells one start of a process from any later process that gets the same pid: the start
// time the system keeps for it. The tool records (tool_records.hpp) hold it, so that a later
// helper ends only the very tool that was recorded.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "mactun/error.hpp"

namespace mactun {

struct ProcessStart {
  std::string start;    // the start time, as text
  bool exited = false;  // it has ended and waits to be reaped (a zombie)
};

// The current start of `pid`, or nullopt when no process has that pid (process_start_<os>.cpp).
Result<std::optional<ProcessStart>> processStartOf(pid_t pid);

}  // namespace mactun
