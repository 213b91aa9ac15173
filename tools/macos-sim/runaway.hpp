// Tools that do not end the way a tool should: what the faults "hang", "fork", "flood" and
// "kill-caller" do once their invocation is logged and the state unlocked.
#pragma once

#include <sys/types.h>

#include <string>

namespace macossim {

// From here on SIGTERM, SIGINT and SIGHUP are ignored (inherited by children and across exec).
void ignoreTermination();
// Writes `output` to standard output and sleeps `seconds` (signals that are ignored do not cut
// it short). Returns the exit status.
int hangFor(const std::string& output, int seconds);
// Starts a child, in our process group, that sleeps `seconds` holding our standard output and
// error open. Returns its pid, -1 when fork fails.
pid_t startLingeringChild(int seconds);
// Writes `output` over and over: `bytes` bytes in all, or without end when `bytes` is 0. Returns
// the exit status (a closed reader ends it with SIGPIPE).
int flood(const std::string& output, long long bytes);
// SIGKILL to the process that started us.
void killCaller();
// Waits until someone sends us SIGUSR1.
void awaitGo();

// The signal state we were started with, as the kernel shows it ("SigBlk", "SigIgn" of
// /proc/self/status: hexadecimal masks); empty when it cannot be read.
std::string signalMask(const char* field);

}  // namespace macossim
