// What one tool run costs the helper beyond the tool itself: Runner::run of a trivial tool
// against a bare posix_spawn and waitpid of the same tool. Both are timed in the same loop,
// one after the other, so that drift of a shared machine falls on both alike; the counters are
// per run, and "ratio" is the runner's total over the bare total. Beside the wall time, the CPU
// time (user and system, from getrusage) of each side: this process's own and the tool's (the
// child's, counted once it is reaped), which a loaded machine barely moves; "cpu_ratio" is the
// runner's CPU total over the bare one, and the *_own_cpu_us counters are this process's share.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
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

// CPU time so far, microseconds: this process's own, and its reaped children's.
struct CpuTime {
  double own = 0;
  double children = 0;
};
double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }
CpuTime cpuNow() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {micros(self.ru_utime) + micros(self.ru_stime), micros(children.ru_utime) + micros(children.ru_stime)};
}

void BM_RunnerVersusBareSpawn(benchmark::State& state) {
  const std::string tool = benchTool();
  const mactun::Runner run = mactun::systemRunner();
  Clock::duration bare{}, runner{};
  CpuTime bareCpu, runnerCpu;
  for (auto _ : state) {
    const CpuTime c0 = cpuNow();
    const auto t0 = Clock::now();
    if (!bareSpawnAndWait(tool)) state.SkipWithError("bare spawn failed");
    const auto t1 = Clock::now();
    const CpuTime c1 = cpuNow();
    auto out = run.run(tool, {});
    const auto t2 = Clock::now();
    const CpuTime c2 = cpuNow();
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
    bare += t1 - t0;
    runner += t2 - t1;
    bareCpu.own += c1.own - c0.own;
    bareCpu.children += c1.children - c0.children;
    runnerCpu.own += c2.own - c1.own;
    runnerCpu.children += c2.children - c1.children;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = seconds(bare) / n * 1e6;
  state.counters["runner_us"] = seconds(runner) / n * 1e6;
  state.counters["ratio"] = seconds(runner) / seconds(bare);
  state.counters["bare_cpu_us"] = (bareCpu.own + bareCpu.children) / n;
  state.counters["runner_cpu_us"] = (runnerCpu.own + runnerCpu.children) / n;
  state.counters["cpu_ratio"] = (runnerCpu.own + runnerCpu.children) / (bareCpu.own + bareCpu.children);
  state.counters["bare_own_cpu_us"] = bareCpu.own / n;
  state.counters["runner_own_cpu_us"] = runnerCpu.own / n;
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
