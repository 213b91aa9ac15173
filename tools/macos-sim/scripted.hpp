// Faults and network changes that tests arm ahead of time, and the moment they take effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool.hpp"

namespace macossim {

std::string joinArgs(const Args& args);
bool matchesInvocation(const Match& m, const std::string& tool, const Args& args);

// Counts this invocation against every armed fault; the first one whose turn it is fires.
// `callerThread` is the thread of the caller that started it (0 when unknown).
std::optional<Fault> takeFault(State& s, const std::string& tool, const Args& args, long callerThread = 0);

// Applies every pending change whose time has come or which this invocation triggers (an empty
// tool name only checks the clock). Returns the text of failures of the kernel address changes.
std::string applyDueChanges(State& s, const std::string& tool, const Args& args, std::int64_t nowMicros);
std::string applyChange(State& s, const NetworkChange& c);

// "\n", "\t", "\\", "\xHH" in texts given on the control command line, so that a fault can print
// bytes that are not text. The state keeps the escaped form.
std::string decodeEscapes(const std::string& text);

}  // namespace macossim
