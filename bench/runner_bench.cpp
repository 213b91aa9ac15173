// What one tool run costs the helper beyond the tool itself: Runner::run of a trivial tool
// against a bare posix_spawn and waitpid of the same tool. Both are timed in the same loop,
// one after the other, so that drift of a shared machine falls on both alike; the counters are
// per run, and "ratio" is the runner's total over the bare total.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "mactun/command_runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The tool is the same for both sides; /bin/true by default, MACTUN_BENCH_TOOL to try another.
std::string benchTool() {
  const char* tool = std::getenv("MACTUN_BENCH_TOOL");
  return tool != nullptr ? tool : "/bin/true";
}

char* const ToolEnvironment[] = {
    const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
    const_cast<char*>("LC_ALL=C"),
    const_cast<char*>("LANG=C"),
    nullptr,
};

// The floor: start the tool with the same environment and wait for it; nothing else.
bool bareSpawnAndWait(const std::string& path) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, ToolEnvironment) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RunnerVersusBareSpawn(benchmark::State& state) {
  const std::string tool = benchTool();
  const mactun::Runner run = mactun::systemRunner();
  Clock::duration bare{}, runner{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!bareSpawnAndWait(tool)) state.SkipWithError("bare spawn failed");
    const auto t1 = Clock::now();
    auto out = run.run(tool, {});
    const auto t2 = Clock::now();
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
    bare += t1 - t0;
    runner += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = seconds(bare) / n * 1e6;
  state.counters["runner_us"] = seconds(runner) / n * 1e6;
  state.counters["ratio"] = seconds(runner) / seconds(bare);
}
BENCHMARK(BM_RunnerVersusBareSpawn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Each on its own, for a profile of one side (perf record --call-graph).
void BM_BareSpawn(benchmark::State& state) {
  const std::string tool = benchTool();
  for (auto _ : state) benchmark::DoNotOptimize(bareSpawnAndWait(tool));
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond);

void BM_SystemRunner(benchmark::State& state) {
  const std::string tool = benchTool();
  const mactun::Runner run = mactun::systemRunner();
  for (auto _ : state) benchmark::DoNotOptimize(run.run(tool, {}));
}
BENCHMARK(BM_SystemRunner)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
