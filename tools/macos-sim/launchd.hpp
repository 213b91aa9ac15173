// launchctl(1) and a small stand-in for launchd's care of a system job: the job's program runs
// as a detached daemon under a supervisor process of ours, which records its pid, notes its end
// and, for KeepAlive jobs, starts it again after the throttle interval.
#pragma once

#include <functional>

#include "store.hpp"
#include "tool.hpp"

namespace macossim {

struct LaunchctlResult {
  ToolResult result;
  // Work that must not hold the state lock (waiting for a daemon to stop), run after saving.
  std::function<void(ToolResult&)> afterUnlock;
};

LaunchctlResult runLaunchctl(State& s, const Context& ctx, const Paths& paths, const Args& args);
// A bootout under the fault "in-progress" or "hold" (see Fault).
LaunchctlResult bootoutNotYet(State& s, const Context& ctx, const Paths& paths, const Args& args, const Fault& fault);

bool processAlive(long pid);

}  // namespace macossim
