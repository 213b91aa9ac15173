/*
 * Runs scripted behaviour over the simulated state. Faults and network changes each carry a Match
 * on the tool name and the joined arguments, and countAndCheck turns matching calls into "from the
 * Nth call, up to N times" triggers by updating that match's counters. takeFault yields at most
 * one fault per invocation. applyDueChanges applies each change once, on a matching invocation or
 * after its due time, editing the default routes in State and running the system ip command to
 * change real addresses.
 */
#include "scripted.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace macossim {

std::string joinArgs(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += " ";
    out += a;
  }
  return out;
}

bool matchesInvocation(const Match& m, const std::string& tool, const Args& args) {
  if (m.tool != "*" && m.tool != tool) return false;
  const std::string joined = joinArgs(args);
  return m.exact ? joined == m.contains : joined.find(m.contains) != std::string::npos;
}

// Counts one matching invocation; true when this one is due to trigger.
static bool countAndCheck(Match& m) {
  ++m.seen;
  if (m.seen < m.nth) return false;
  if (m.times != 0 && m.fired >= m.times) return false;
  ++m.fired;
  return true;
}

static bool fromCountedThread(const State& s, const Match& m, long callerThread) {
  if (m.callerOf.empty()) return true;
  const auto it = s.callers.find(m.callerOf);
  // A callerOf name not yet recorded in callers does not filter anything; once it is recorded,
  // only that thread's calls count.
  return it == s.callers.end() || it->second == callerThread;
}

std::optional<Fault> takeFault(State& s, const std::string& tool, const Args& args, long callerThread) {
  std::optional<Fault> fired;
  for (auto& f : s.faults) {
    if (!matchesInvocation(f.match, tool, args) || !fromCountedThread(s, f.match, callerThread)) continue;
    if (fired) {
      ++f.match.seen;  // still counts, so "the Nth route command" means the Nth one run
      continue;
    }
    // A fault that matches but is not yet due does not stop a later fault from firing on the same
    // call.
    if (countAndCheck(f.match)) fired = f;
  }
  return fired;
}

static Route* unscopedDefault(State& s, Family f) {
  auto it = std::find_if(s.routes.begin(), s.routes.end(), [&](const Route& r) {
    return r.family() == f && r.destination.isDefault() && !r.scoped();
  });
  return it == s.routes.end() ? nullptr : &*it;
}

static void setDefault(State& s, Family f, const std::string& gateway, const std::string& netif) {
  Route* r = unscopedDefault(s, f);
  if (!r) {
    // With no unscoped default and no gateway nothing is created, so a change that names only an
    // interface does not add a route.
    if (gateway.empty()) return;
    Route fresh;
    fresh.destination = *parsePrefix(f, "default");
    fresh.flags = f == Family::Inet ? "UGScg" : "UGcg";
    fresh.netif = "en0";
    // The new default goes to the front, and its gateway and interface are filled in below.
    s.routes.insert(s.routes.begin(), fresh);
    r = &s.routes.front();
  }
  if (!gateway.empty()) r->gateway = gateway;
  if (!netif.empty()) r->netif = netif;
}

// The kernel's addresses are real, so changing them means asking the kernel.
static std::string runIP(const std::vector<std::string>& argv) {
  static const char* const candidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  const char* ip = nullptr;
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) {
      ip = c;
      break;
    }
  }
  // The first executable candidate wins.
  if (!ip) return "ip: not found\n";
  std::vector<char*> cargv{const_cast<char*>(ip)};
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed\n";
  // The child exits 127 if exec fails, which the parent reports as a failed ip command.
  if (pid == 0) {
    ::execv(ip, cargv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "ip " + joinArgs(argv) + " failed\n";
}

static std::string changeAddress(const std::string& spec, bool add) {
  const auto blank = spec.find(' ');
  if (blank == std::string::npos) return "bad address change: " + spec + "\n";
  const std::string ifname = spec.substr(0, blank), cidr = spec.substr(blank + 1);
  std::vector<std::string> argv{"addr", add ? "add" : "del", cidr, "dev", ifname};
  if (add && cidr.find(':') != std::string::npos) argv.push_back("nodad");
  return runIP(argv);
}

std::string applyChange(State& s, const NetworkChange& c) {
  if (!c.gateway.empty() || !c.interface.empty()) setDefault(s, Family::Inet, c.gateway, c.interface);
  // "none" removes the unscoped IPv6 default instead of setting a gateway.
  if (c.gateway6 == "none") {
    std::erase_if(s.routes, [](const Route& r) {
      return r.family() == Family::Inet6 && r.destination.isDefault() && !r.scoped();
    });
  } else if (!c.gateway6.empty() || !c.interface.empty()) {
    setDefault(s, Family::Inet6, c.gateway6, c.interface);
  }
  std::string errors;
  // Deletions run before additions, and their error lines are joined in that order.
  for (const auto& a : c.addressDel) errors += changeAddress(a, false);
  for (const auto& a : c.addressAdd) errors += changeAddress(a, true);
  return errors;
}

std::string applyDueChanges(State& s, const std::string& tool, const Args& args, std::int64_t nowMicros) {
  std::string errors;
  for (auto& c : s.changes) {
    if (c.done) continue;
    bool due = false;
    if (c.match) {
      // A match-triggered change fires only on a real invocation; an empty tool means a time-only
      // check.
      due = !tool.empty() && matchesInvocation(*c.match, tool, args) && countAndCheck(*c.match);
    } else {
      // dueMicros 0 means the change has no time trigger.
      due = c.dueMicros != 0 && nowMicros >= c.dueMicros;
    }
    if (!due) continue;
    // The change is marked done before it is applied, so a failing ip command is not retried.
    c.done = true;
    errors += applyChange(s, c);
  }
  return errors;
}

std::string decodeEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end is copied literally.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == '\\') out += '\\';
    else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // Unknown escapes keep their backslash, so "\q" stays two characters; the same happens to \x
      // without two hex digits after it.
      out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace macossim
