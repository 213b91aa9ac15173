// helper-bench: the whole-process figures of the helper, measured inside a macos-sandbox as root
// (scripts/bench.sh runs it): start-up time and footprint of the daemon, "ping" round trips with
// 1 and with 16 clients, the lease cycle (prepare, activate, stop) against the tool runs the
// simulator logged, and the start-up recovery of a complete journal.
//
// usage: helper-bench HELPER [--cycles N] [--pings N] [--starts N] [--only FIGURE]...
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_side.hpp"
#include "clock.hpp"
#include "control_client.hpp"
#include "invocations.hpp"
#include "processes.hpp"

namespace bench {
namespace {

using quorvel::client::Command;
using quorvel::client::Connection;

struct Options {
  std::string helper;
  int cycles = 10;
  int pings = 5000;  // on the single connection; each of the 16 sends a fifth of it
  int starts = 10;
  std::vector<std::string> only;  // figures to run; all when empty
};

const char* const DaemonLog = "/tmp/helper-bench-daemon.log";

void verdict(const std::string& figure, const std::string& value, const std::string& goal, bool met) {
  std::printf("RESULT | %s | %s | %s | %s\n", figure.c_str(), value.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

std::string fixed(double v, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB"; }

std::vector<std::int64_t> numbers(const std::string& line) {
  std::vector<std::int64_t> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    std::int64_t v = 0;
    if (std::from_chars(word.data(), word.data() + word.size(), v).ec == std::errc()) out.push_back(v);
  }
  return out;
}

// --- start-up and footprint ---------------------------------------------------------------

bool startupFigures(const Options& o) {
  std::vector<std::int64_t> startups;
  ProcessFootprint idle;
  for (int i = 0; i < o.starts; ++i) {
    auto daemon = DaemonProcess::start(o.helper, DaemonLog);
    if (!daemon) return false;
    startups.push_back(daemon->startupMicros());
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      idle = footprintOf(daemon->pid());
    }
    daemon->stop(SIGTERM);
  }
  const double medianMs = static_cast<double>(percentile(startups, 50)) / 1000.0;
  std::printf("start-up to a listening socket, no journal, %d starts: median %.2f ms, max %.2f ms\n", o.starts,
              medianMs, static_cast<double>(percentile(startups, 100)) / 1000.0);
  std::printf("idle: VmRSS %s (anonymous %s, file-backed %s), %ld threads\n", mib(idle.rssKiB).c_str(),
              mib(idle.anonKiB).c_str(), mib(idle.fileKiB).c_str(), idle.threads);
  verdict("start-up to listening socket (no journal), median", fixed(medianMs, 2) + " ms", "-", true);
  verdict("resident memory, idle", mib(idle.rssKiB), "< 4 MiB", idle.rssKiB < 4 * 1024);
  verdict("threads, idle", std::to_string(idle.threads), "-", true);
  return true;
}

// --- "ping" round trips and the footprint of 16 sessions -----------------------------------

// "TAG n helper-median helper-p99 echo-median echo-p99 bytewise-median bytewise-p99 echo-cpu-ns
// bytewise-cpu-ns": the latencies of every target position, then the CPU time that the echo
// processes of each kind spent in the run, all together.
std::string latencyLine(const std::string& tag, const std::vector<std::vector<std::int64_t>>& all,
                        const std::array<std::int64_t, 2>& echoCpu) {
  std::string line = tag + " " + std::to_string(all[0].size());
  for (const auto& v : all) line += " " + std::to_string(percentile(v, 50)) + " " + std::to_string(percentile(v, 99));
  return line + " " + std::to_string(echoCpu[0]) + " " + std::to_string(echoCpu[1]);
}

int pingClient(ClientProcess::Channel& link, int pings) {
  std::vector<std::vector<int>> targets;
  std::vector<int> helperFDs;
  std::vector<std::unique_ptr<LineEcho>> echoes;  // bare and one-byte echo by turns
  auto open = [&] {
    const int fd = connectRaw();
    helperFDs.push_back(fd);
    echoes.push_back(std::make_unique<LineEcho>(false));
    echoes.push_back(std::make_unique<LineEcho>(true));
    targets.push_back({fd, echoes[echoes.size() - 2]->fd(), echoes.back()->fd()});
    return fd >= 0 && echoes.back()->fd() >= 0 && echoes[echoes.size() - 2]->fd() >= 0 && pingOnce(fd) >= 0;
  };
  auto echoCpu = [&] {
    std::array<std::int64_t, 2> cpu{};
    for (std::size_t i = 0; i < echoes.size(); ++i) cpu[i % 2] += cpuNanosOf(echoes[i]->pid());
    return cpu;
  };
  auto minus = [](std::array<std::int64_t, 2> a, const std::array<std::int64_t, 2>& b) {
    a[0] -= b[0];
    a[1] -= b[1];
    return a;
  };
  // Each run starts when the bench says so, so that it reads the helper's CPU time around it.
  auto measured = [&](const std::string& tag, const std::string& ready, int count) -> bool {
    link.send(ready);
    if (link.receive() != "go") return false;
    const auto before = echoCpu();
    const auto all = pingConcurrently(targets, count);
    const auto after = echoCpu();
    if (all.empty()) return false;
    link.send(latencyLine(tag, all, minus(after, before)));
    return true;
  };
  if (!open()) return 1;
  pingConcurrently(targets, 200);  // warm-up
  if (!measured("ping1", "ready1", pings)) return 1;
  while (targets.size() < 16)
    if (!open()) return 1;
  if (!measured("ping16", "open16", pings / 5)) return 1;
  for (int fd : helperFDs) ::close(fd);
  return 0;
}

bool pingFigures(const Options& o) {
  auto daemon = DaemonProcess::start(o.helper, DaemonLog);
  if (!daemon) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ProcessFootprint idle = footprintOf(daemon->pid());
  auto client = ClientProcess::start([&](ClientProcess::Channel& link) { return pingClient(link, o.pings); });
  if (!client) return false;
  // The helper's CPU time around each run: it does nothing else meanwhile.
  auto run = [&](std::int64_t& helperCpu) {
    const CpuSpan span(daemon->pid());
    client->link().send("go");
    const auto figures = numbers(client->link().receive().value_or(""));
    helperCpu = span.nanos();
    return figures;
  };
  std::int64_t cpuOne = 0, cpuSixteen = 0;
  if (client->link().receive() != "ready1") return false;
  const auto one = run(cpuOne);
  if (client->link().receive() != "open16" || one.size() != 9) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ProcessFootprint open16 = footprintOf(daemon->pid());
  const auto sixteen = run(cpuSixteen);
  if (client->wait() != 0 || sixteen.size() != 9) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ProcessFootprint after = footprintOf(daemon->pid());
  daemon->stop(SIGTERM);

  auto us = [](std::int64_t v) { return std::to_string(v) + " us"; };
  for (const auto* r : {&one, &sixteen}) {
    const auto& v = *r;
    const std::string who = r == &one ? "1 client" : "16 clients";
    std::printf("ping, %s, %lld round trips each: helper median %s p99 %s; bare echo median %s p99 %s; "
                "one-byte-per-read echo median %s p99 %s\n",
                who.c_str(), static_cast<long long>(v[0]), us(v[1]).c_str(), us(v[2]).c_str(), us(v[3]).c_str(),
                us(v[4]).c_str(), us(v[5]).c_str(), us(v[6]).c_str());
    verdict("ping round trip, " + who + ", median", us(v[1]), "< 100 us", v[1] < 100);
    const double ratio = v[5] > 0 ? static_cast<double>(v[1]) / static_cast<double>(v[5]) : 0;
    verdict("ping round trip, " + who + ", median / one-byte-per-read echo's", fixed(ratio, 2) + "x", "<= 1.1x",
            ratio > 0 && ratio <= 1.1);
    verdict("ping round trip, " + who + ", p99", us(v[2]), "-", true);
    verdict("  beside it: bare line echo, median / p99", us(v[3]) + " / " + us(v[4]), "-", true);
    verdict("  beside it: echo reading one byte per call, median / p99", us(v[5]) + " / " + us(v[6]), "-", true);
    // CPU time per round trip, user and system, of the helper and of the echo processes.
    const double n = static_cast<double>(v[0]);
    const double helperCpu = static_cast<double>(r == &one ? cpuOne : cpuSixteen) / n / 1000.0;
    const double bareCpu = static_cast<double>(v[7]) / n / 1000.0;
    const double bytewiseCpu = static_cast<double>(v[8]) / n / 1000.0;
    const double cpuRatio = bytewiseCpu > 0 ? helperCpu / bytewiseCpu : 0;
    std::printf("CPU per ping, %s: helper %.2f us, bare echo %.2f us, one-byte echo %.2f us\n", who.c_str(),
                helperCpu, bareCpu, bytewiseCpu);
    verdict("CPU per ping, " + who + ", helper / one-byte-per-read echo", fixed(cpuRatio, 2) + "x (" +
            fixed(helperCpu, 1) + " / " + fixed(bytewiseCpu, 1) + " us)", "<= 1.2x", cpuRatio > 0 && cpuRatio <= 1.2);
  }
  std::printf("16 open sessions: VmRSS %s (anonymous %s, file-backed %s), %ld threads\n", mib(open16.rssKiB).c_str(),
              mib(open16.anonKiB).c_str(), mib(open16.fileKiB).c_str(), open16.threads);
  std::printf("after they closed: VmRSS %s, %ld threads\n", mib(after.rssKiB).c_str(), after.threads);
  verdict("resident memory, 16 open sessions", mib(open16.rssKiB), "< 8 MiB", open16.rssKiB < 8 * 1024);
  verdict("threads, 16 open sessions", std::to_string(open16.threads), "-", true);
  auto perSession = [](long open, long before) { return fixed(static_cast<double>(open - before) / 16.0, 2); };
  verdict("  per session: threads", perSession(open16.threads, idle.threads), "<= 2", open16.threads - idle.threads <= 32);
  verdict("  per session: descriptors", perSession(open16.descriptors, idle.descriptors), "-", true);
  verdict("private memory, idle", std::to_string(idle.privateKiB) + " KiB", "<= 512 KiB", idle.privateKiB <= 512);
  verdict("private memory, 16 open sessions", std::to_string(open16.privateKiB) + " KiB", "<= 1024 KiB",
          open16.privateKiB <= 1024);
  return true;
}

// --- lease cycles -------------------------------------------------------------------------------

// prepare, activate, stop on one connection, one cycle per "go"; "cycle T0 T1 T2 T3" per cycle
// (before prepare, after each response).
// The tunnel descriptor is kept until the next "go", so that the bench's replay of the cycle's
// tool runs finds the interface as the helper did.
int cycleClient(ClientProcess::Channel& link) {
  quorvel::client::OwnedFD tunnel;
  for (int i = 0; link.receive() == "go"; ++i) {
    tunnel.reset();
    auto connection = Connection::open(SocketPath);
    if (!connection.ok()) return 1;
    std::int64_t t[4];
    t[0] = monoMicros();
    const Command steps[] = {Command::Prepare, Command::Activate, Command::Stop};
    for (int s = 0; s < 3; ++s) {
      auto response = connection->request(steps[s]);
      t[s + 1] = monoMicros();
      if (response.ok() && response->descriptor.valid()) tunnel = std::move(response->descriptor);
      if (!response.ok() || !response->ok) {
        std::fprintf(stderr, "cycle %d: %s failed: %s\n", i, std::string(commandName(steps[s])).c_str(),
                     response.ok() ? response->error.c_str() : response.error().text.c_str());
        return 1;
      }
    }
    link.send("cycle " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + " " +
              std::to_string(t[3]));
  }
  return 0;
}

std::string describeCounts(const std::map<std::string, int>& counts) {
  std::string text;
  int total = 0;
  for (const auto& [kind, n] : counts) {
    text += "    " + kind + ": " + std::to_string(n) + "\n";
    total += n;
  }
  return text + "    total: " + std::to_string(total) + "\n";
}

int total(const std::map<std::string, int>& counts) {
  int n = 0;
  for (const auto& [kind, c] : counts) n += c;
  return n;
}

// What one lease cycle must run, with S enabled services, E planned egress routes of which A are
// added, and no journal left to recover: prepare 5 (default route, two competing-tunnel probes,
// two ifconfig); activate (7 + E) netstat (physical check, five route owners, IPv6 plan, one
// scoped-default read per planned route), (5 + A + E) route (A egress adds, five tunnel adds, E
// egress probes), (1 + 2S) networksetup (list, S reads, S switches); stop 2S networksetup (S
// reads, S restores), (5 + A) netstat and (5 + A) route deletes.
int requiredCycleRuns(int services, int planned, int added) {
  return 5 + (7 + planned) + (5 + added + planned) + (1 + 2 * services) + 2 * services + 2 * (5 + added);
}

// A recovery of a journal with S services, all switched, R tunnel routes on an interface that is
// still there and A egress routes: S DNS reads and S restores, R owner reads and R deletes, A
// scoped-default reads and A deletes.
int requiredRecoveryRuns(int services, int routes, int egress) { return 2 * (services + routes + egress); }

bool cycleFigures(const Options& o) {
  auto daemon = DaemonProcess::start(o.helper, DaemonLog);
  if (!daemon) return false;
  auto client = ClientProcess::start(cycleClient);
  if (!client) return false;
  std::vector<double> ownLog, ownReplay, control;
  std::vector<std::int64_t> walls;
  std::string firstCounts;
  bool sameCounts = true;
  std::map<std::string, int> reference;
  const char* const phases[] = {"prepare", "activate", "stop"};
  int fewestRuns = 1 << 30;
  std::int64_t allWalls = 0;
  const std::int64_t cpuBefore = cpuMicrosOf(daemon->pid());
  // CPU time summed over all cycles (clock ticks per cycle are too coarse): the daemon and its
  // tools in the cycles, the same tools replayed alone, and replayed again.
  std::int64_t cycleCpu = 0, aloneCpu = 0, againCpu = 0;
  for (int c = 0; c < o.cycles; ++c) {
    const std::int64_t cycleCpuBefore = cpuMicrosOf(daemon->pid()) + reapedChildrenCpuMicrosOf(daemon->pid());
    shell("simctl log --clear >/dev/null");
    client->link().send("go");
    const auto t = numbers(client->link().receive().value_or(""));
    if (t.size() != 4) return false;
    const auto runs = readInvocations();
    cycleCpu += cpuMicrosOf(daemon->pid()) + reapedChildrenCpuMicrosOf(daemon->pid()) - cycleCpuBefore;
    const std::int64_t wall = t[3] - t[0];
    const auto inCycle = runsBetween(runs, t[0], t[3]);
    const std::int64_t tools = coveredMicros(inCycle, t[0], t[3]);
    // The same tool runs again, straight after, without the helper: what the tools alone cost.
    const ReplayCost aloneCost = replay(inCycle);
    // And once more: how far one replay lies from the other is what the method cannot resolve.
    const ReplayCost againCost = replay(inCycle);
    const std::int64_t alone = aloneCost.wallMicros, again = againCost.wallMicros;
    if (alone < 0 || again < 0) return false;
    aloneCpu += aloneCost.cpuMicros;
    againCpu += againCost.cpuMicros;
    walls.push_back(wall);
    allWalls += wall;
    fewestRuns = std::min(fewestRuns, static_cast<int>(inCycle.size()));
    ownLog.push_back(100.0 * static_cast<double>(wall - tools) / static_cast<double>(wall));
    ownReplay.push_back(100.0 * static_cast<double>(wall - alone) / static_cast<double>(wall));
    control.push_back(100.0 * static_cast<double>(again - alone) / static_cast<double>(again));
    const auto counts = countByKind(inCycle);
    if (c == 0) {
      reference = counts;
      for (int p = 0; p < 3; ++p) {
        const auto phase = runsBetween(runs, t[p], t[p + 1]);
        firstCounts += "  " + std::string(phases[p]) + " (" + std::to_string(phase.size()) + " runs, " +
                       fixed(static_cast<double>(t[p + 1] - t[p]) / 1000.0) + " ms):\n" +
                       describeCounts(countByKind(phase));
      }
    } else if (counts != reference) {
      sameCounts = false;
    }
    std::printf("cycle %d: wall %.1f ms; %zu tool runs, inside the simulator's clock %.1f ms, replayed alone "
                "%.1f ms, again %.1f ms; helper's own: %.2f%% by the log, %.2f%% against the replay; replay against "
                "replay: %.2f%%\n",
                c + 1, static_cast<double>(wall) / 1000.0, inCycle.size(), static_cast<double>(tools) / 1000.0,
                static_cast<double>(alone) / 1000.0, static_cast<double>(again) / 1000.0, ownLog.back(),
                ownReplay.back(), control.back());
  }
  client->link().closeAll();
  if (client->wait() != 0) return false;
  const std::int64_t cpu = cpuMicrosOf(daemon->pid()) - cpuBefore;
  daemon->stop(SIGTERM);

  const int required = requiredCycleRuns(2, 2, 2);
  std::printf("tool runs of the first cycle, by phase:\n%s", firstCounts.c_str());
  std::printf("every cycle ran the same tools: %s (a cycle longer than 2 s also holds the physical-network "
              "watch's netstat)\n", sameCounts ? "yes" : "no");
  const double cpuShare = 100.0 * static_cast<double>(cpu) / static_cast<double>(allWalls);
  std::printf("the daemon's CPU time over all cycles: %.1f ms of %.1f ms wall = %.2f%%\n",
              static_cast<double>(cpu) / 1000.0, static_cast<double>(allWalls) / 1000.0, cpuShare);
  verdict("lease cycle wall time, median", fixed(static_cast<double>(percentile(walls, 50)) / 1000.0) + " ms", "-",
          true);
  const double byReplay = percentile(ownReplay, 50), byLog = percentile(ownLog, 50);
  verdict("helper's own share of the lease cycle, against the tools replayed alone, median", fixed(byReplay, 2) + " %",
          "<= 1 %", byReplay <= 1.0);
  verdict("  beside it, the control: replay against replay, median (range)",
          fixed(percentile(control, 50), 2) + " % (" + fixed(percentile(control, 1), 2) + " to " +
              fixed(percentile(control, 100), 2) + " %)",
          "-", true);
  verdict("helper's own share of the lease cycle, outside the simulator's logged spans, median",
          fixed(byLog, 2) + " %", "<= 5 %", byLog <= 5.0);
  verdict("helper's CPU time over the lease cycles", fixed(cpuShare, 2) + " % of wall", "-", true);
  // The same comparison in CPU time, which a loaded machine inflates far less than wall time.
  const double ownCpuShare = 100.0 * static_cast<double>(cycleCpu - aloneCpu) / static_cast<double>(cycleCpu);
  const double controlCpu = 100.0 * static_cast<double>(againCpu - aloneCpu) / static_cast<double>(againCpu);
  std::printf("CPU time of all cycles with their tools %.1f ms; the tools replayed alone %.1f ms, again %.1f ms\n",
              static_cast<double>(cycleCpu) / 1000.0, static_cast<double>(aloneCpu) / 1000.0,
              static_cast<double>(againCpu) / 1000.0);
  verdict("helper's own share of the lease cycles' CPU time, against the tools replayed alone", fixed(ownCpuShare, 2) + " %",
          "<= 1 %", ownCpuShare <= 1.0);
  verdict("  beside it, the control: replay against replay, CPU time", fixed(controlCpu, 2) + " %", "-", true);
  verdict("tool runs per lease cycle (fewest of all cycles)", std::to_string(fewestRuns),
          "<= " + std::to_string(required) + " (2 services, 2 egress routes)", fewestRuns <= required);
  return true;
}

// --- recovery of a complete journal at start --------------------------------------------------

// Leases and activates a tunnel, says "active", and keeps the tunnel descriptor (so the
// interface and the routes on it survive the daemon) until told to go.
int crashClient(ClientProcess::Channel& link) {
  auto connection = Connection::open(SocketPath);
  if (!connection.ok()) return 1;
  auto prepared = connection->request(Command::Prepare);
  if (!prepared.ok() || !prepared->ok) return 1;
  auto activated = connection->request(Command::Activate);
  if (!activated.ok() || !activated->ok) return 1;
  link.send("active");
  link.receive();
  return 0;
}

bool recoveryFigures(const Options& o) {
  // Five enabled services, four of them with DNS servers of their own.
  if (!shell("simctl service add Ethernet --dns 10.0.0.1,10.0.0.2 && "
             "simctl service add 'Thunderbolt Ethernet Slot 1' --dns 2001:db8::53 && "
             "simctl service add 'iPhone USB' && simctl service dns Wi-Fi 192.168.1.1 && "
             "simctl service dns 'USB 10/100/1000 LAN' 9.9.9.9 149.112.112.112")) {
    return false;
  }
  std::vector<std::int64_t> withJournal, recoveryTools;
  std::map<std::string, int> counts;
  for (int i = 0; i < 3; ++i) {
    auto daemon = DaemonProcess::start(o.helper, DaemonLog);
    if (!daemon) return false;
    auto client = ClientProcess::start(crashClient);
    if (!client || client->link().receive() != "active") return false;
    daemon->stop(SIGKILL);  // the crash: the journal and every change stay behind
    struct stat st {};
    if (::stat(JournalPath, &st) != 0) return false;
    shell("simctl log --clear >/dev/null");
    const std::int64_t begin = monoMicros();
    auto restarted = DaemonProcess::start(o.helper, DaemonLog);
    if (!restarted) return false;
    const std::int64_t listening = begin + restarted->startupMicros();
    if (::stat(JournalPath, &st) == 0) return false;  // recovered and removed
    const auto runs = runsBetween(readInvocations(), begin, listening);
    withJournal.push_back(restarted->startupMicros());
    recoveryTools.push_back(coveredMicros(runs, begin, listening));
    counts = countByKind(runs);
    client->link().send("go");
    client->wait();
    restarted->stop(SIGTERM);
  }
  const double ms = static_cast<double>(percentile(withJournal, 50)) / 1000.0;
  std::printf("start-up with a complete journal (5 tunnel routes, 2 egress routes, 5 services), 3 runs: "
              "median %.2f ms, of which tools %.2f ms\n",
              ms, static_cast<double>(percentile(recoveryTools, 50)) / 1000.0);
  std::printf("tool runs of one recovery:\n%s", describeCounts(counts).c_str());
  verdict("start-up with recovery of a complete journal, median", fixed(ms, 2) + " ms", "-", true);
  const int required = requiredRecoveryRuns(5, 5, 2);
  verdict("tool runs of that recovery", std::to_string(total(counts)),
          "<= " + std::to_string(required) + " (5 services, 5 routes, 2 egress)", total(counts) <= required);
  return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](int& into) { into = i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--cycles") next(o.cycles);
    else if (arg == "--pings") next(o.pings);
    else if (arg == "--starts") next(o.starts);
    else if (arg == "--only" && i + 1 < argc) o.only.push_back(argv[++i]);
    else o.helper = arg;
  }
  if (o.helper.empty() || o.cycles <= 0 || o.pings < 5 || o.starts <= 0) {
    std::cerr << "usage: helper-bench HELPER [--cycles N] [--pings N] [--starts N] [--only FIGURE]...\n";
    return 2;
  }
  if (::getenv("MACOS_SANDBOX") == nullptr) {
    std::cerr << "helper-bench: run it inside macos-sandbox (scripts/bench.sh does)\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    bool (*run)(const Options&);
  } figures[] = {{"start-up", startupFigures}, {"ping", pingFigures}, {"lease-cycle", cycleFigures},
                 {"recovery", recoveryFigures}};
  int failed = 0;
  for (const auto& f : figures) {
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), f.name) == o.only.end()) continue;
    std::printf("=== %s\n", f.name);
    std::fflush(stdout);
    if (!f.run(o)) {
      std::printf("%s: could not be measured (daemon log: %s)\n", f.name, DaemonLog);
      ++failed;
    }
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}
