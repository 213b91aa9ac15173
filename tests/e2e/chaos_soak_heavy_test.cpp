// A seeded chaos soak of the real daemon. Every cycle leases a tunnel as the client while random
// things happen at random moments: the daemon is killed (also while it recovers at start and
// while it rolls back) or told to stop, the client is killed, the physical network changes, one
// of the session's tools fails, hangs, prints garbage, acts and then never reports, or is paused
// and let go later (also after its daemon was killed and started again). A daemon that ended is
// started again, as launchd does. Then, once all is quiet, the invariant: both routing tables and
// every service's DNS as before the cycle, no recovery journal, no tunnel interface left, and the
// daemon answers.
//
// Each cycle draws its events from its own generator, seeded by the run's seed and the cycle's
// number, so that a failing cycle can be run again on its own. Environment:
//   MACTUN_SOAK_SEED         the run's seed (default: a fresh one; it is printed)
//   MACTUN_SOAK_CYCLES       how many cycles (default 200)
//   MACTUN_SOAK_FIRST_CYCLE  the number of the first cycle (default 0)
//   MACTUN_SOAK_KEEP_GOING   1: count violations and go on from a clean slate instead of stopping
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// ---- What a cycle does -------------------------------------------------------------------------

enum class Flow { Full, QuitAfterPrepare, QuitAfterActivate };
enum class ToolFault { None, Fail, Garbage, Hang, HangAfterActing, KillBefore, KillAfter, PauseThenKillDaemon, PauseThenGo };
enum class Interrupt { None, Sigkill, Sigterm, ClientKilled };
enum class NetworkChange { None, Gateway, Gateway6, NoGateway6 };

const char* name(Flow f) {
  switch (f) {
    case Flow::Full: return "prepare-activate-stop";
    case Flow::QuitAfterPrepare: return "prepare-quit";
    case Flow::QuitAfterActivate: return "prepare-activate-quit";
  }
  return "?";
}
const char* name(ToolFault f) {
  switch (f) {
    case ToolFault::None: return "none";
    case ToolFault::Fail: return "fail";
    case ToolFault::Garbage: return "garbage";
    case ToolFault::Hang: return "hang";
    case ToolFault::HangAfterActing: return "hang-after-acting";
    case ToolFault::KillBefore: return "daemon-killed-before-tool";
    case ToolFault::KillAfter: return "daemon-killed-after-tool";
    case ToolFault::PauseThenKillDaemon: return "pause-kill-daemon-restart-go";
    case ToolFault::PauseThenGo: return "pause-go";
  }
  return "?";
}
const char* name(Interrupt i) {
  switch (i) {
    case Interrupt::None: return "none";
    case Interrupt::Sigkill: return "SIGKILL";
    case Interrupt::Sigterm: return "SIGTERM";
    case Interrupt::ClientKilled: return "client-killed";
  }
  return "?";
}
const char* name(NetworkChange n) {
  switch (n) {
    case NetworkChange::None: return "none";
    case NetworkChange::Gateway: return "gateway";
    case NetworkChange::Gateway6: return "gateway6";
    case NetworkChange::NoGateway6: return "no-gateway6";
  }
  return "?";
}

struct Plan {
  Flow flow = Flow::Full;
  ToolFault fault = ToolFault::None;
  std::size_t faultPosition = 0;  // among the session's tool runs of a lease
  milliseconds goAfter{0};        // a paused tool's wait before it is let go
  Interrupt interrupt = Interrupt::None;
  bool interruptInStop = false;   // counted from the "stop" request: lands in the rollback
  milliseconds interruptAfter{0};
  NetworkChange network = NetworkChange::None;
  milliseconds networkAfter{0};
  bool killDuringRecovery = false;  // when the daemon starts again with a journal to undo
  std::string recoveryTool;
  int recoveryNth = 1;
  bool recoveryKillAfter = false;
  bool keepTunnelOverRestart = false;  // the client holds its descriptor while launchd restarts
  bool leaseAfterRestart = false;      // a clean lease by the restarted daemon before a pause ends

  std::string describe(const std::vector<Position>& positions) const {
    std::ostringstream out;
    out << "flow " << name(flow);
    if (fault != ToolFault::None) {
      out << "; tool fault " << name(fault) << " at " << positions[faultPosition].label();
      if (fault == ToolFault::PauseThenGo) out << " (go after " << goAfter.count() << " ms)";
    }
    if (interrupt != Interrupt::None) {
      out << "; " << name(interrupt) << " " << interruptAfter.count() << " ms after "
          << (interruptInStop ? "\"stop\"" : "the lease began");
    }
    if (network != NetworkChange::None) out << "; network change " << name(network) << " after " << networkAfter.count() << " ms";
    if (killDuringRecovery) {
      out << "; daemon killed in start-up recovery at " << recoveryTool << " #" << recoveryNth
          << (recoveryKillAfter ? " (after it acted)" : "");
    }
    if (keepTunnelOverRestart) out << "; tunnel descriptor kept over the restart";
    if (leaseAfterRestart) out << "; a clean lease after the restart";
    return out.str();
  }
};

// Left out of the mix, since no helper could tell them from the truth: garbage (junk, status 0)
// from a tool that changes something, which then claims success without acting; and garbage
// from the rollback's routing-table reads, which then find no route of ours to delete, just as
// when there is none.
bool fitsTheMix(ToolFault fault, const Position& p) {
  switch (fault) {
    case ToolFault::Garbage: return !p.changes && !(p.phase == "stop" && p.tool == "netstat");
    case ToolFault::HangAfterActing:
    case ToolFault::KillAfter: return p.changes;
    default: return true;
  }
}

Plan drawPlan(std::mt19937_64& rng, const std::vector<Position>& positions, milliseconds leaseTime) {
  auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto upTo = [&rng](milliseconds bound) {
    return milliseconds(std::uniform_int_distribution<long>(0, std::max<long>(1, bound.count()))(rng));
  };
  Plan plan;
  const std::size_t flow = pick(6);
  plan.flow = flow < 4 ? Flow::Full : flow == 4 ? Flow::QuitAfterPrepare : Flow::QuitAfterActivate;

  if (chance(0.5)) {
    // Weighted: the faults that cost a runner's time-out (5 s) come less often.
    static constexpr std::pair<ToolFault, int> Weights[] = {
        {ToolFault::Fail, 6},          {ToolFault::Garbage, 5},    {ToolFault::Hang, 1},
        {ToolFault::HangAfterActing, 1}, {ToolFault::KillBefore, 4}, {ToolFault::KillAfter, 4},
        {ToolFault::PauseThenKillDaemon, 4}, {ToolFault::PauseThenGo, 3}};
    int total = 0;
    for (const auto& [f, w] : Weights) total += w;
    int at = static_cast<int>(pick(static_cast<std::size_t>(total)));
    for (const auto& [f, w] : Weights) {
      if (at < w) {
        plan.fault = f;
        break;
      }
      at -= w;
    }
    plan.faultPosition = pick(positions.size());
    // A tool whose outcome matters only once it acted gets a run that changes something; garbage,
    // only a run whose garbage the helper can tell from a true answer (see fitsTheMix).
    for (int tries = 0; tries < 100 && !fitsTheMix(plan.fault, positions[plan.faultPosition]); ++tries) {
      plan.faultPosition = pick(positions.size());
    }
    if (!fitsTheMix(plan.fault, positions[plan.faultPosition])) plan.fault = ToolFault::Fail;
    // Mostly let go at once or soon; now and then only after the runner's time-out killed it.
    plan.goAfter = chance(0.85) ? upTo(milliseconds(300)) : milliseconds(5000) + upTo(milliseconds(1500));
  }
  if (chance(0.4)) {
    const std::size_t which = pick(10);
    plan.interrupt = which < 4 ? Interrupt::Sigkill : which < 6 ? Interrupt::Sigterm : Interrupt::ClientKilled;
    plan.interruptInStop = plan.flow == Flow::Full && chance(0.35);
    plan.interruptAfter = upTo(plan.interruptInStop ? leaseTime / 3 : leaseTime);
  }
  if (chance(0.15)) {
    const std::size_t which = pick(3);
    plan.network = which == 0 ? NetworkChange::Gateway : which == 1 ? NetworkChange::Gateway6 : NetworkChange::NoGateway6;
    plan.networkAfter = upTo(leaseTime);
  }
  if (chance(0.5)) {
    static const char* const tools[] = {"networksetup", "netstat", "route"};
    plan.killDuringRecovery = true;
    plan.recoveryTool = tools[pick(3)];
    plan.recoveryNth = 1 + static_cast<int>(pick(3));
    plan.recoveryKillAfter = chance(0.5);
  }
  plan.keepTunnelOverRestart = chance(0.3);
  plan.leaseAfterRestart = chance(0.3);
  return plan;
}

// ---- The simulated Mac -------------------------------------------------------------------------

// Read straight from the file, also from the chaos thread.
std::vector<Json> readInvocations() {
  std::vector<Json> out;
  std::ifstream in(InvocationLogPath);
  for (std::string line; std::getline(in, line);) {
    Json record = Json::parse(line, nullptr, false);
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

void changeNetwork(NetworkChange change) {
  switch (change) {
    case NetworkChange::None: return;
    case NetworkChange::Gateway: simctl({"network", "--gateway", "192.168.1.254"}); return;
    case NetworkChange::Gateway6: simctl({"network", "--gateway6", "fe80::2%en0"}); return;
    case NetworkChange::NoGateway6: simctl({"network", "--gateway6", "none"}); return;
  }
}

void restoreNetwork() { simctl({"network", "--gateway", "192.168.1.1", "--gateway6", "fe80::1%en0"}); }

// A paused tool, while it is still the process the log names.
bool stillThere(pid_t pid, const std::string& program) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(in, first, '\0');
  return first == program && processState(pid) != 'Z' && processState(pid) != 0;
}

// ---- Events at random moments ------------------------------------------------------------------

// Runs timed events on a thread of its own until the cycle's lease is over.
class Chaos {
 public:
  ~Chaos() { finish(); }

  // `action` runs `after` from now, unless the cycle ends first.
  void at(milliseconds after, std::function<void()> action) { timed_.push_back({Clock::now() + after, std::move(action)}); }
  // `action` runs once `ready` answers true (asked every 10 ms), unless the cycle ends first.
  void when(std::function<bool()> ready, std::function<void()> action) { waits_.push_back({std::move(ready), std::move(action)}); }

  void start() {
    std::sort(timed_.begin(), timed_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    thread_ = std::thread([this] { loop(); });
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::size_t next = 0;
    std::vector<bool> waited(waits_.size(), false);
    for (;;) {
      for (std::size_t i = 0; i < waits_.size(); ++i) {
        if (!waited[i] && waits_[i].first()) {
          waited[i] = true;
          waits_[i].second();
        }
      }
      while (next < timed_.size() && timed_[next].first <= Clock::now()) timed_[next++].second();
      const bool waiting = std::find(waited.begin(), waited.end(), false) != waited.end();
      if (next == timed_.size() && !waiting) return;
      auto until = next < timed_.size() ? timed_[next].first : Clock::now() + milliseconds(10);
      if (waiting) until = std::min(until, Clock::now() + milliseconds(10));
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_until(lock, until, [this] { return done_; })) return;
    }
  }

  std::vector<std::pair<Clock::time_point, std::function<void()>>> timed_;
  std::vector<std::pair<std::function<bool()>, std::function<void()>>> waits_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
};

// ---- The soak ----------------------------------------------------------------------------------

struct Figures {
  int cycles = 0, violations = 0, daemonStarts = 0, refusedStarts = 0, recoveryKills = 0, toolFaultsFired = 0,
      interrupts = 0, networkChanges = 0;
  std::atomic<int> pausedToolsLetGo{0};  // also counted on the chaos thread
};

class ChaosSoak : public FlowTest {
 protected:
  ChaosSoak() : FlowTest({.variedServices = true}) {}

  // The daemon, started again as launchd would whenever it has ended. With `plan`, a start that
  // finds a journal may be killed during its recovery first.
  void ensureDaemon(const Plan* plan) {
    if (daemon_ && daemon_->alive()) return;
    if (daemon_) daemonOutput_ += daemon_->wait(30s).output;
    bool armed = false;
    if (plan && plan->killDuringRecovery && journalExists()) {
      std::vector<std::string> arm{"fault", "--tool", plan->recoveryTool, "--nth", std::to_string(plan->recoveryNth),
                                   "--times", "1", "kill-caller"};
      if (plan->recoveryKillAfter) arm.push_back("--after");
      simctl(arm);
      armed = true;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      startDaemon();
      ++figures_.daemonStarts;
      if (daemon_->serving()) break;
      // It ended during start-up: killed in its recovery, or it refused to start.
      const Outcome ended = daemon_->wait(30s);
      daemonOutput_ += ended.output;
      if (ended.status == 128 + SIGKILL) ++figures_.recoveryKills;
      else ++figures_.refusedStarts;
      if (armed) simctl({"faults", "clear"});
      armed = false;
    }
    if (armed) simctl({"faults", "clear"});
  }

  void killDaemon(int signal) {
    if (!daemon_ || !daemon_->alive()) return;
    signalled_ = true;
    ::kill(daemon_->pid(), signal);
  }

  // A daemon that was signalled, or that a tool killed, is waited for: it may still be on its way
  // out (a stopping daemon rolls back first).
  void awaitDoomedDaemon() {
    bool doomed = signalled_.exchange(false);
    for (const Json& r : readInvocations()) doomed = doomed || r.value("fault", "") == "kill-caller";
    if (doomed && daemon_) daemonOutput_ += daemon_->wait(90s).output;
  }

  // Arms the plan's tool fault; for a pause, the chaos thread takes over once the tool is held.
  void armToolFault(const Plan& plan, Chaos& chaos) {
    if (plan.fault == ToolFault::None) return;
    std::vector<std::string> arm{"fault"};
    for (const auto& m : positions_[plan.faultPosition].match()) arm.push_back(m);
    arm.insert(arm.end(), {"--times", "1"});
    switch (plan.fault) {
      case ToolFault::Fail: arm.insert(arm.end(), {"fail", "--status", "1", "--output", "route: writing to routing socket: Device busy\\n"}); break;
      case ToolFault::Garbage: arm.push_back("garbage"); break;
      case ToolFault::Hang: arm.insert(arm.end(), {"hang", "--seconds", "8"}); break;
      case ToolFault::HangAfterActing: arm.insert(arm.end(), {"hang", "--after", "--seconds", "8"}); break;
      case ToolFault::KillBefore: arm.push_back("kill-caller"); break;
      case ToolFault::KillAfter: arm.insert(arm.end(), {"kill-caller", "--after"}); break;
      case ToolFault::PauseThenKillDaemon:
      case ToolFault::PauseThenGo: arm.push_back("pause"); break;
      case ToolFault::None: break;
    }
    simctl(arm);
    if (plan.fault != ToolFault::PauseThenKillDaemon && plan.fault != ToolFault::PauseThenGo) return;
    chaos.when([] { return !pausedTools().empty(); },
               [this, plan] {
                 if (plan.fault == ToolFault::PauseThenKillDaemon) {
                   killDaemon(SIGKILL);  // the tool is let go only after the daemon has started again
                   return;
                 }
                 std::this_thread::sleep_for(plan.goAfter);
                 letPausedToolsGo();
               });
  }

  // The tools the log shows held by a pause that are still there, as pid and program.
  static std::vector<std::pair<pid_t, std::string>> pausedTools() {
    std::vector<std::pair<pid_t, std::string>> out;
    for (const Json& record : readInvocations()) {
      if (record.value("fault", "") != "pause" || record.value("resumed", false)) continue;
      const pid_t pid = record.value("pid", 0);
      const std::string program = record["argv"].at(0).get<std::string>();
      if (pid > 0 && stillThere(pid, program)) out.emplace_back(pid, program);
    }
    return out;
  }

  // SIGUSR1 to every paused tool still there; waits until each has run to its end.
  void letPausedToolsGo() {
    for (const auto& [pid, program] : pausedTools()) {
      ++figures_.pausedToolsLetGo;
      ::kill(pid, SIGUSR1);
      const bool ended = eventually(
          [pid = pid, program = program] {
            if (!stillThere(pid, program)) return true;
            for (const Json& record : readInvocations()) {
              if (record.value("pid", 0) == pid && record.value("resumed", false) && record.contains("status")) return true;
            }
            return false;
          },
          60s);
      EXPECT_TRUE(ended) << "a paused tool let go never finished";
    }
  }

  // A lease as a client runs it; the chaos may end it at any point.
  void runLease(Lease& lease, Flow flow, std::atomic<bool>& stopping) {
    auto prepared = lease.prepare();
    if (!prepared.ok() || !prepared->ok || flow == Flow::QuitAfterPrepare) return;
    auto activated = lease.activate();
    if (!activated.ok() || !activated->ok || flow == Flow::QuitAfterActivate) return;
    auto pong = lease.ping();
    if (!pong.ok() || !pong->ok) return;
    stopping = true;
    lease.stop();
  }

  bool cleanLease() {
    Lease lease = Lease::open();
    auto prepared = lease.prepare();
    bool ok = prepared.ok() && prepared->ok;
    if (ok) {
      auto activated = lease.activate();
      auto stopped = lease.stop();
      ok = activated.ok() && activated->ok && stopped.ok() && stopped->ok;
    }
    lease.close();
    return ok;
  }

  // The invariant, once the daemon is idle; the text of every violation, empty when none.
  std::string violations(const Json& original) {
    std::string found;
    if (!waitUntilIdle()) found += "the daemon never became idle (or stopped answering)\n";
    return found + unrestored(original);
  }

  std::string cycleLog() {
    std::ostringstream out;
    for (const Json& r : readInvocations()) {
      out << "  " << r.value("seq", 0) << " pid " << r.value("pid", 0) << " ppid " << r.value("ppid", 0) << " "
          << argumentText(r).insert(0, toolName(r) + " ");
      if (r.contains("fault")) out << "  [" << r["fault"].get<std::string>() << (r.value("resumed", false) ? ", resumed" : "") << "]";
      if (r.contains("status")) out << "  -> " << r["status"].dump();
      out << "\n";
    }
    return out.str();
  }

  // Back to the clean slate after a violation, when the run goes on.
  void cleanSlate() {
    if (daemon_) {
      killDaemon(SIGKILL);
      daemonOutput_ += daemon_->wait(30s).output;
      daemon_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove(JournalPath, ignored);
    simctl({"reset"});
    addVariedServices();
  }

  // One cycle; false when it found a violation.
  bool cycle(std::uint64_t seed, std::uint64_t number, const Json& original) {
    std::seed_seq sequence{seed & 0xffffffffu, seed >> 32, number & 0xffffffffu, number >> 32};
    std::mt19937_64 rng(sequence);
    const Plan plan = drawPlan(rng, positions_, leaseTime_);

    // A fresh invocation log and tool-run counting for every cycle.
    simctl({"reset"});
    addVariedServices();
    simctl({"log", "--clear"});
    daemonOutput_.clear();
    ensureDaemon(nullptr);

    Chaos chaos;
    std::atomic<bool> stopping{false};
    armToolFault(plan, chaos);
    if (plan.network != NetworkChange::None) {
      ++figures_.networkChanges;
      chaos.at(plan.networkAfter, [change = plan.network] { changeNetwork(change); });
    }
    if (plan.interrupt != Interrupt::None) ++figures_.interrupts;
    Lease lease = Lease::open();
    if (plan.interrupt != Interrupt::None) {
      const int socket = lease.connection.socket();
      auto act = [this, &plan, socket] {
        if (plan.interrupt == Interrupt::Sigkill) killDaemon(SIGKILL);
        if (plan.interrupt == Interrupt::Sigterm) killDaemon(SIGTERM);
        // A killed client: the kernel ends its connection (its descriptors close with it).
        if (plan.interrupt == Interrupt::ClientKilled) ::shutdown(socket, SHUT_RDWR);
      };
      if (plan.interruptInStop) {
        chaos.when([&stopping] { return stopping.load(); }, [act, after = plan.interruptAfter] {
          std::this_thread::sleep_for(after);
          act();
        });
      } else {
        chaos.at(plan.interruptAfter, act);
      }
    }
    chaos.start();
    runLease(lease, plan.flow, stopping);
    chaos.finish();

    for (const Json& r : readInvocations()) {
      if (r.contains("fault") && !r.value("resumed", false)) ++figures_.toolFaultsFired;
    }
    simctl({"faults", "clear"});
    if (!plan.keepTunnelOverRestart) lease.close();
    awaitDoomedDaemon();
    const bool restarting = !daemon_->alive();
    ensureDaemon(&plan);
    if (restarting && plan.leaseAfterRestart) cleanLease();
    letPausedToolsGo();
    lease.close();
    // The physical network back as it was, once no session watches it any more.
    waitUntilIdle();
    if (plan.network != NetworkChange::None) restoreNetwork();
    // A rollback that failed leaves its journal for the next "prepare" (or start) to finish.
    if (journalExists()) cleanLease();

    const std::string found = violations(original);
    if (found.empty()) return true;
    if (daemon_) daemonOutput_ += daemon_->alive() ? "" : daemon_->wait(30s).output;
    ADD_FAILURE() << "violation in cycle " << number << " of seed " << seed << " (run it alone with MACTUN_SOAK_SEED="
                  << seed << " MACTUN_SOAK_FIRST_CYCLE=" << number << " MACTUN_SOAK_CYCLES=1)\n"
                  << "events: " << plan.describe(positions_) << "\n"
                  << found << "tool runs of the cycle:\n"
                  << cycleLog() << "daemon output:\n"
                  << daemonOutput_;
    return false;
  }

  std::vector<Position> positions_;
  milliseconds leaseTime_{0};
  std::atomic<bool> signalled_{false};
  std::string daemonOutput_;
  Figures figures_;
};

TEST_F(ChaosSoak, TheNetworkComesBackAfterEveryCycle) {
  const std::uint64_t seed = environmentNumber("MACTUN_SOAK_SEED", std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32));
  const std::uint64_t cycles = environmentNumber("MACTUN_SOAK_CYCLES", 200);
  const std::uint64_t first = environmentNumber("MACTUN_SOAK_FIRST_CYCLE", 0);
  const bool keepGoing = environmentNumber("MACTUN_SOAK_KEEP_GOING", 0) != 0;
  std::printf("chaos soak: seed %llu, cycles %llu from %llu\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(first));
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));

  // The session's tool runs, and how long a lease takes here, to aim the timed events.
  const auto began = Clock::now();
  positions_ = toolRunsOfALease();
  ASSERT_FALSE(positions_.empty());
  leaseTime_ = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  simctl({"reset"});
  addVariedServices();
  const Json original = networkNow();

  const auto soakBegan = Clock::now();
  for (std::uint64_t n = first; n < first + cycles; ++n) {
    ++figures_.cycles;
    if (cycle(seed, n, original)) continue;
    ++figures_.violations;
    if (!keepGoing) break;
    cleanSlate();
  }
  if (daemon_ && daemon_->alive()) {
    EXPECT_EQ(daemon_->stop().status, 0);
  }
  std::printf(
      "chaos soak: seed %llu: %d cycles in %lld s, %d violations; %d daemon starts (%d killed in start-up recovery, %d "
      "refused to start), %d tool faults fired, %d paused tools let go, %d interruptions, %d network changes\n",
      static_cast<unsigned long long>(seed), figures_.cycles,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - soakBegan).count()), figures_.violations, figures_.daemonStarts,
      figures_.recoveryKills, figures_.refusedStarts, figures_.toolFaultsFired, figures_.pausedToolsLetGo.load(),
      figures_.interrupts, figures_.networkChanges);
  RecordProperty("cycles", figures_.cycles);
  RecordProperty("violations", figures_.violations);
}

}  // namespace
}  // namespace e2e
