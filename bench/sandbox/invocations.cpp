/*
 * Reads the tool simulator's JSON-lines log into ToolRun records, picks the runs that started in a
 * time window, measures how much of that window they filled, counts them by kind, and runs the
 * same tools again on their own. readInvocations is the source of the runs; runsBetween narrows
 * them to a window; coveredMicros and countByKind summarize that selection; replay takes the same
 * list again to time the tools without the helper.
 */
#include "invocations.hpp"

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "clock.hpp"

namespace bench {
namespace {

// "route -n get -inet ..." -> "route get"; "netstat -rn -f inet" -> "netstat -rn";
// "networksetup -getdnsservers Wi-Fi" -> "networksetup -getdnsservers"; "ifconfig utun4 inet ..."
// -> "ifconfig inet".
std::string kindOf(const std::string& tool, const std::vector<std::string>& argv) {
  // argv[0] is dropped, so an empty argv gives empty args and the kind is the bare tool name.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // For route, the first add, delete or get anywhere in the arguments wins, so flags before it are
  // skipped; with none of them, it falls through to the first argument.
  if (tool == "route") {
    for (const std::string& a : args)
      if (a == "add" || a == "delete" || a == "get") return tool + " " + a;
  }
  // The second argument skips the interface name: "ifconfig utun4 inet" gives "ifconfig inet".
  if (tool == "ifconfig" && args.size() >= 2) return tool + " " + args[1];
  if (!args.empty()) return tool + " " + args[0];
  return tool;
}

}  // namespace

std::vector<ToolRun> readInvocations() {
  std::vector<ToolRun> runs;
  std::ifstream in(InvocationLogPath);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is not an
    // object and so is skipped, as is any record without endMonoMicros.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("endMonoMicros")) continue;
    ToolRun run;
    const auto argv = record.value("argv", std::vector<std::string>{});
    run.tool = record.value("tool", "");
    run.kind = kindOf(run.tool, argv);
    if (!argv.empty()) run.args.assign(argv.begin() + 1, argv.end());
    run.start = record.value("startMonoMicros", std::int64_t{0});
    run.end = record.value("endMonoMicros", std::int64_t{0});
    runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<ToolRun> runsBetween(const std::vector<ToolRun>& runs, std::int64_t from, std::int64_t to) {
  std::vector<ToolRun> inside;
  for (const ToolRun& r : runs)
    if (r.start >= from && r.start < to) inside.push_back(r);
  return inside;
}

std::int64_t coveredMicros(const std::vector<ToolRun>& runs, std::int64_t from, std::int64_t to) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const ToolRun& r : runs) {
    // Each run is clipped to the window; runs that end up empty or outside it are dropped.
    const std::int64_t a = std::max(r.start, from), b = std::min(r.end, to);
    if (a < b) spans.emplace_back(a, b);
  }
  std::sort(spans.begin(), spans.end());
  // A sweep over the spans sorted by start, where reach is the furthest end counted so far. Spans
  // [0,10) and [5,12) add 10, then 12 - 10 = 2, for 12.
  std::int64_t covered = 0, reach = from;
  for (const auto& [a, b] : spans) {
    const std::int64_t s = std::max(a, reach);
    if (b > s) covered += b - s;
    reach = std::max(reach, b);
  }
  return covered;
}

std::map<std::string, int> countByKind(const std::vector<ToolRun>& runs) {
  std::map<std::string, int> counts;
  for (const ToolRun& r : runs) ++counts[r.kind];
  return counts;
}

namespace {

std::int64_t micros(const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

// CPU time of this process and of the children it has waited for.
std::int64_t ownAndChildrenCpuMicros() {
  // Children's time counts only once waitpid has reaped them.
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return micros(self.ru_utime) + micros(self.ru_stime) + micros(children.ru_utime) + micros(children.ru_stime);
}

}  // namespace

ReplayCost replay(const std::vector<ToolRun>& runs) {
  static const std::map<std::string, std::string> paths = {{"ifconfig", "/sbin/ifconfig"},
                                                           {"route", "/sbin/route"},
                                                           {"netstat", "/usr/sbin/netstat"},
                                                           {"networksetup", "/usr/sbin/networksetup"}};
  char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), const_cast<char*>("LC_ALL=C"),
                 const_cast<char*>("LANG=C"), nullptr};
  const std::int64_t begin = monoMicros(), cpuBegin = ownAndChildrenCpuMicros();
  for (const ToolRun& r : runs) {
    const auto path = paths.find(r.tool);
    // An unknown tool, like a failed spawn, returns the default ReplayCost, whose wallMicros is
    // -1.
    if (path == paths.end()) return {};
    std::vector<char*> argv{const_cast<char*>(path->second.c_str())};
    for (const std::string& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout is opened on /dev/null first, then stderr is duplicated from it, so both discard
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // The deltas cover every run together, including this process's own spawning and waiting.
  return {monoMicros() - begin, ownAndChildrenCpuMicros() - cpuBegin};
}

}  // namespace bench
