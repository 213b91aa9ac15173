// What /sbin/route says about its own outcome. The tool exits with status 0 whether or not the
// routing socket took a change or found a route: its add, delete, change and get commands end
// with an unconditional exit(0). A refusal shows only in the output: the line
//   route: writing to routing socket: REASON
// on standard error and, for add and delete, the usual report line on standard output with
// ": REASON" appended ("add net 0.0.0.0: gateway utun4: File exists"). A lookup that finds
// nothing prints the first line alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"

namespace mactun {

// The reason route gave when `output`, printed for the arguments `args` (without the tool's
// path), reports a refused change or a failed lookup; nothing when it reports none. Only the two
// shapes above count, anchored where route prints them: a line that merely mentions an error
// word is not a refusal.
std::optional<std::string> routeRefusal(std::string_view output, const std::vector<std::string>& args);

// Runs /sbin/route through `run`. A refusal in its output fails the run exactly as a non-zero
// exit would, in the runner's error shape: "/sbin/route failed: refused by the routing socket: "
// and the start of the output. A refusal answered "not in table" keeps the kernel's ESRCH, so
// that refusedAsNotInTable can tell it apart; one answered "File exists" keeps EEXIST.
Result<std::string> runRoute(const Runner& run, const std::vector<std::string>& args);

// Whether `failure` came from route answering "not in table": a delete that found nothing to
// delete, or a lookup that found no route.
bool refusedAsNotInTable(const Error& failure);

// Whether `failure` came from route answering "File exists": an add that changed nothing because
// such a route was already there.
bool refusedAsExisting(const Error& failure);

}  // namespace mactun
