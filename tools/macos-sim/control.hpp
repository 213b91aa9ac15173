// simctl: scenario set-up, inspection and fault injection for tests and the demo.
#pragma once

#include "store.hpp"
#include "tool.hpp"

namespace macossim {

extern const char* const ControlUsage;

// Runs one control command against the locked state. Commands that change the kernel's
// addresses do so at once.
ToolResult runControl(State& s, const Context& ctx, const Paths& paths, const Args& args, bool& changed);

std::int64_t realtimeMicros();
std::int64_t monotonicMicros();

}  // namespace macossim
