#include "control.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "scripted.hpp"

namespace macossim {

const char* const ControlUsage = R"(usage: simctl COMMAND [ARGS]
  reset [--no-ipv6]            the idle Mac on Wi-Fi (en0); kills loaded jobs, forgets faults
                               and changes
  dump                         the whole state as JSON
  paths                        state file, invocation log and job log directory
  log [--clear]                the invocation log (JSON lines)
  service add NAME [--disabled] [--dns ADDR,...]
  service remove|enable|disable NAME
  service dns NAME [ADDR...]   no address: none set
  service clear                no services at all
  route add FAMILY DEST GATEWAY FLAGS NETIF [EXPIRE]
  route delete FAMILY DEST [NETIF]
  interface add|remove NAME    treat NAME as present without a kernel interface
  fault [MATCH] fail [--status N] [--output TEXT]
  fault [MATCH] hang [--seconds N] [--output TEXT]
  fault [MATCH] garbage [--output TEXT]
  fault [MATCH] hang [--ignore-term] ...       also ignores SIGTERM, SIGINT and SIGHUP
  fault [MATCH] hang --after ...  acts first, then hangs: a change whose outcome the caller
                               never learns
  fault [MATCH] fork [--seconds N] [--ignore-term] [--status N] [--output TEXT]
                               exits at once, leaving a child that holds the output open
  fault [MATCH] flood [--bytes N] [--output TEXT]
                               writes TEXT (or junk) over and over: N bytes, or without end
  fault [MATCH] kill-caller [--after]
                               SIGKILL to the process that ran the tool, before the tool
                               acts (or after, with --after)
  fault [MATCH] pause          waits for SIGUSR1 (its pid is in the log), then acts as usual
  fault --tool launchctl --match bootout in-progress
                               bootout exits 36 ("Operation now in progress") at once; the
                               daemon gets SIGTERM (SIGKILL after ExitTimeOut) and the job stays
                               loaded until it has exited: print finds it, bootstrap exits 37
  fault --tool launchctl --match bootout hold [--status 5|37] [--runs N]
                               bootout works, but launchd holds the label for the next N
                               (default 3) launchctl runs naming it: print finds it, bootstrap
                               exits 5 ("Input/output error", the default) or 37
  fault [MATCH] refuse [--reason TEXT]
                               route only: the routing socket refuses the change or lookup
                               (default "File exists" for add, "not in table" otherwise);
                               route reports it in its output and exits 0, changing nothing
  faults clear
  network [--gateway ADDR] [--gateway6 ADDR|none] [--interface IF]
          [--add-address 'IF CIDR'] [--del-address 'IF CIDR'] [WHEN]
MATCH: [--tool NAME] [--match TEXT | --exact ARGS] [--caller-of TOOL] [--nth N] [--times K]
       (times 0: every time)
       --exact: the arguments joined by single blanks are exactly ARGS
       --caller-of TOOL: count only runs from the caller's thread that ran TOOL last
WHEN:  --after SECONDS | --at TOOL TEXT [--nth N]            (default: now)
TEXT may hold \n, \t, \\ and \xHH.
)";

std::int64_t realtimeMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

namespace {

struct UsageError {
  std::string text;
};

class ArgReader {
 public:
  explicit ArgReader(const Args& a) : args_(a) {}
  bool done() const { return pos_ >= args_.size(); }
  const std::string& peek() const { return args_[pos_]; }
  std::optional<std::string> next() {
    if (done()) return std::nullopt;
    return args_[pos_++];
  }
  bool take(const std::string& word) {
    if (done() || args_[pos_] != word) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  const Args& args_;
  std::size_t pos_ = 0;
};

std::optional<int> integer(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

ToolResult bad(const std::string& why) { return {"simctl: " + why + "\n" + ControlUsage, 2}; }

// Reads the options of a Match; stops at the first word that is not one of them.
bool readMatch(ArgReader& r, Match& m, std::string& error) {
  while (!r.done()) {
    const std::string opt = r.peek();
    if (opt != "--tool" && opt != "--match" && opt != "--exact" && opt != "--caller-of" && opt != "--nth" &&
        opt != "--times") {
      return true;
    }
    r.next();
    auto v = r.next();
    if (!v) {
      error = opt + " needs a value";
      return false;
    }
    if (opt == "--tool") m.tool = *v;
    else if (opt == "--caller-of") m.callerOf = *v;
    else if (opt == "--match" || opt == "--exact") {
      m.contains = *v;
      m.exact = opt == "--exact";
    }
    else {
      auto n = integer(*v);
      if (!n || (opt == "--nth" && *n < 1)) {
        error = opt + ": bad number " + *v;
        return false;
      }
      (opt == "--nth" ? m.nth : m.times) = *n;
    }
  }
  return true;
}

ToolResult controlService(State& s, ArgReader& r) {
  auto verb = r.next();
  if (!verb) return bad("service: what?");
  if (*verb == "clear") {
    s.services.clear();
    return {};
  }
  auto name = r.next();
  if (!name) return bad("service " + *verb + ": missing name");
  auto it = std::find_if(s.services.begin(), s.services.end(), [&](const Service& x) { return x.name == *name; });
  if (*verb == "add") {
    Service svc{*name, true, {}};
    while (!r.done()) {
      if (r.take("--disabled")) {
        svc.enabled = false;
      } else if (r.take("--dns")) {
        auto list = r.next();
        if (!list) return bad("--dns needs a value");
        std::size_t start = 0;
        while (start <= list->size()) {
          auto comma = list->find(',', start);
          if (comma == std::string::npos) comma = list->size();
          if (comma > start) svc.dns.push_back(list->substr(start, comma - start));
          start = comma + 1;
        }
      } else {
        return bad("service add: unknown option " + r.peek());
      }
    }
    if (it != s.services.end()) *it = svc;
    else s.services.push_back(svc);
    return {};
  }
  if (it == s.services.end()) return bad("no service named " + *name);
  if (*verb == "remove") s.services.erase(it);
  else if (*verb == "enable") it->enabled = true;
  else if (*verb == "disable") it->enabled = false;
  else if (*verb == "dns") {
    it->dns.clear();
    while (auto a = r.next()) it->dns.push_back(*a);
  } else return bad("service: unknown command " + *verb);
  return {};
}

ToolResult controlRoute(State& s, ArgReader& r) {
  auto verb = r.next();
  auto familyText = r.next();
  auto dest = r.next();
  if (!verb || !familyText || !dest) return bad("route: missing arguments");
  auto family = familyFromName(*familyText);
  if (!family) return bad("route: bad family " + *familyText);
  auto prefix = parsePrefix(*family, *dest);
  if (!prefix) return bad("route: bad destination " + *dest);
  if (*verb == "add") {
    auto gateway = r.next(), flags = r.next(), netif = r.next();
    if (!gateway || !flags || !netif) return bad("route add: missing arguments");
    Route route;
    route.destination = *prefix;
    route.gateway = *gateway;
    route.flags = *flags;
    route.netif = *netif;
    route.expire = r.next().value_or("");
    s.routes.push_back(route);
    return {};
  }
  if (*verb == "delete") {
    auto netif = r.next();
    const auto before = s.routes.size();
    std::erase_if(s.routes, [&](const Route& x) { return x.destination == *prefix && (!netif || x.netif == *netif); });
    if (s.routes.size() == before) return bad("route delete: no such route");
    return {};
  }
  return bad("route: unknown command " + *verb);
}

ToolResult controlFault(State& s, ArgReader& r) {
  static const std::vector<std::string> actions{"fail",  "hang",        "garbage", "fork",        "flood",
                                                 "kill-caller", "pause", "refuse", "in-progress", "hold"};
  Fault f;
  std::string error;
  if (!readMatch(r, f.match, error)) return bad(error);
  auto action = r.next();
  if (!action || std::find(actions.begin(), actions.end(), *action) == actions.end()) {
    return bad("fault: the action is fail, hang, garbage, fork, flood, kill-caller, pause, refuse, in-progress or hold");
  }
  f.action = *action;
  if (f.action == "refuse" && f.match.tool != "route") return bad("fault refuse: only --tool route refuses");
  const bool launchd = f.action == "in-progress" || f.action == "hold";
  if (launchd && (f.match.tool != "launchctl" || f.match.contains.rfind("bootout", 0) != 0)) {
    return bad("fault " + f.action + ": only --tool launchctl --match bootout...");
  }
  if (f.action == "in-progress") f.status = 36;
  if (f.action == "hold") f.status = 5;
  if (f.action == "garbage" || f.action == "flood") {
    f.output = "\\x1b[0m%%%% Segmentation fault\\n\\xff\\xfe\\x00\\x01 not the tool's output\\n";
  }
  if (f.action == "fork") f.status = 0;
  while (!r.done()) {
    const std::string opt = *r.next();
    if (opt == "--ignore-term" && (f.action == "hang" || f.action == "fork")) {
      f.ignoreTerm = true;
      continue;
    }
    if (opt == "--after" && (f.action == "kill-caller" || f.action == "hang")) {
      f.after = true;
      continue;
    }
    auto v = r.next();
    if (!v) return bad(opt + " needs a value");
    if (opt == "--reason" && f.action == "refuse") f.reason = *v;
    else if (f.action == "in-progress") return bad("fault in-progress: unknown option " + opt);
    else if (opt == "--status" && f.action == "hold" && *v != "5" && *v != "37") {
      return bad("fault hold: --status is 5 or 37");
    } else if (opt == "--runs" && f.action == "hold") {
      auto n = integer(*v);
      if (!n || *n < 1) return bad("--runs: bad number " + *v);
      f.runs = *n;
    } else if (opt == "--runs") return bad("fault " + f.action + ": unknown option " + opt);
    else if (opt == "--output") f.output = *v;
    else if (opt == "--status" || opt == "--seconds") {
      auto n = integer(*v);
      if (!n || (opt == "--status" && *n > 255)) return bad(opt + ": bad number " + *v);
      (opt == "--status" ? f.status : f.seconds) = *n;
    } else if (opt == "--bytes" && f.action == "flood") {
      long long n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || p != v->data() + v->size() || n < 0) return bad("--bytes: bad number " + *v);
      f.bytes = n;
    } else return bad("fault " + f.action + ": unknown option " + opt);
  }
  s.faults.push_back(f);
  return {};
}

ToolResult controlNetwork(State& s, ArgReader& r, bool& immediate, NetworkChange& c) {
  immediate = true;
  while (!r.done()) {
    const std::string opt = *r.next();
    if (opt == "--at") {
      Match m;
      auto tool = r.next(), text = r.next();
      if (!tool || !text) return bad("--at needs a tool and a text");
      m.tool = *tool;
      m.contains = *text;
      if (r.take("--nth")) {
        auto n = r.next();
        auto v = n ? integer(*n) : std::nullopt;
        if (!v || *v < 1) return bad("--nth: bad number");
        m.nth = *v;
      }
      c.match = m;
      immediate = false;
      continue;
    }
    auto v = r.next();
    if (!v) return bad(opt + " needs a value");
    if (opt == "--gateway") c.gateway = *v;
    else if (opt == "--gateway6") c.gateway6 = *v;
    else if (opt == "--interface") c.interface = *v;
    else if (opt == "--add-address") c.addressAdd.push_back(*v);
    else if (opt == "--del-address") c.addressDel.push_back(*v);
    else if (opt == "--after") {
      double seconds = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
      if (ec != std::errc() || p != v->data() + v->size() || seconds < 0) return bad("--after: bad number " + *v);
      c.dueMicros = realtimeMicros() + static_cast<std::int64_t>(seconds * 1e6);
      immediate = false;
    } else return bad("network: unknown option " + opt);
  }
  if (!immediate) s.changes.push_back(c);
  return {};
}

}  // namespace

ToolResult runControl(State& s, const Context& ctx, const Paths& paths, const Args& args, bool& changed) {
  ArgReader r(args);
  auto verb = r.next();
  changed = true;
  if (!verb || *verb == "help" || *verb == "--help") {
    changed = false;
    return {ControlUsage, verb ? 0 : 2};
  }
  if (*verb == "reset") {
    const bool noIPv6 = r.take("--no-ipv6");
    if (!r.done()) return bad("reset: unknown option " + r.peek());
    s = defaultState(!noIPv6);
    return {};
  }
  if (*verb == "dump") {
    changed = false;
    return {toJson(s).dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0};
  }
  if (*verb == "paths") {
    changed = false;
    return {"state " + paths.state() + "\nlog " + paths.log() + "\njobs " + paths.dir + "/jobs\n", 0};
  }
  if (*verb == "log") {
    changed = false;
    if (r.take("--clear")) {
      std::FILE* f = std::fopen(paths.log().c_str(), "we");
      if (f) std::fclose(f);
      return {};
    }
    bool ok = false;
    return {readFile(paths.log(), ok), 0};
  }
  if (*verb == "service") return controlService(s, r);
  if (*verb == "route") return controlRoute(s, r);
  if (*verb == "interface") {
    auto what = r.next(), name = r.next();
    if (!what || !name) return bad("interface: missing arguments");
    std::erase(s.extraInterfaces, *name);
    if (*what == "add") s.extraInterfaces.push_back(*name);
    else if (*what != "remove") return bad("interface: add or remove");
    return {};
  }
  if (*verb == "fault") return controlFault(s, r);
  if (*verb == "faults") {
    if (!r.take("clear")) return bad("faults: clear");
    s.faults.clear();
    return {};
  }
  if (*verb == "network") {
    bool immediate = false;
    NetworkChange c;
    ToolResult res = controlNetwork(s, r, immediate, c);
    if (res.status != 0 || !immediate) return res;
    std::string errors = applyChange(s, c);
    if (!errors.empty()) return {"simctl: " + errors, 1};
    return {};
  }
  (void)ctx;
  return bad("unknown command " + *verb);
}

}  // namespace macossim
