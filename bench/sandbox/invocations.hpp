// The tool simulator's invocation log: one record per tool run, with its monotonic start and
// end. The figures count runs by kind and measure how much of a time window the tools filled.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline constexpr const char* InvocationLogPath = "/var/db/macos-sim/invocations.jsonl";

struct ToolRun {
  std::string kind;  // the tool and what it was asked: "netstat -rn", "route get", ...
  std::string tool;  // "route", ...
  std::vector<std::string> args;  // without argv[0]
  std::int64_t start = 0, end = 0;  // monotonic microseconds
};

std::vector<ToolRun> readInvocations();

// The runs that started inside [from, to).
std::vector<ToolRun> runsBetween(const std::vector<ToolRun>& runs, std::int64_t from, std::int64_t to);

// Microseconds of [from, to) covered by at least one run (overlapping runs count once).
std::int64_t coveredMicros(const std::vector<ToolRun>& runs, std::int64_t from, std::int64_t to);

std::map<std::string, int> countByKind(const std::vector<ToolRun>& runs);

// What a replay took: wall time, and CPU time (user and system) of this process and its tools.
struct ReplayCost {
  std::int64_t wallMicros = -1;  // -1 when a tool could not be started
  std::int64_t cpuMicros = 0;
};

// Runs the same tools with the same arguments again, one after the other, each with a bare
// posix_spawn and waitpid (output to /dev/null): what the tools alone cost.
ReplayCost replay(const std::vector<ToolRun>& runs);

}  // namespace bench
