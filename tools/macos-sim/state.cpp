/*
 * Builds the idle network from fixed route tables, and turns a whole State into JSON and back.
 * defaultState appends the background rows group by group, so the order of the routes vector comes
 * from the order of the addAll calls; withIPv6 decides which IPv6 groups join. toJson writes every
 * member. stateFromJson reads each member back through small accessors that fall back to a default
 * on a missing or mistyped key, and it skips malformed entries instead of failing. A field written
 * by one side but not read by the other is lost at the next load and save.
 */
#include "state.hpp"

namespace macossim {
namespace {

// One background route as literal text. addAll parses the destination under its family and copies
// the other four strings into the Route unchanged.
struct Background {
  Family family;
  const char* destination;
  const char* gateway;
  const char* flags;
  const char* netif;
  const char* expire;
};

// What an idle Mac on Wi-Fi shows: loopback, the LAN's link routes and neighbour entries, the
// multicast and broadcast routes, and the system's own utun0-utun3 (iCloud relay and friends)
// with their scoped IPv6 defaults.
constexpr Background Inet[] = {
    {Family::Inet, "default", "192.168.1.1", "UGScg", "en0", ""},
    {Family::Inet, "127.0.0.0/8", "127.0.0.1", "UCS", "lo0", ""},
    {Family::Inet, "127.0.0.1", "127.0.0.1", "UH", "lo0", ""},
    {Family::Inet, "169.254.0.0/16", "link#6", "UCS", "en0", "!"},
    {Family::Inet, "192.168.1.0/24", "link#6", "UCS", "en0", "!"},
    {Family::Inet, "192.168.1.1/32", "link#6", "UCS", "en0", "!"},
    {Family::Inet, "192.168.1.1", "a4:91:b1:12:34:56", "UHLWIir", "en0", "1173"},
    {Family::Inet, "192.168.1.20/32", "link#6", "UCS", "en0", "!"},
    {Family::Inet, "224.0.0.0/4", "link#6", "UmCS", "en0", "!"},
    {Family::Inet, "224.0.0.251", "1:0:5e:0:0:fb", "UHmLWI", "en0", ""},
    {Family::Inet, "255.255.255.255/32", "link#6", "UCS", "en0", "!"},
};

// The IPv6 rows are split into groups so that defaultState can interleave the groups that are
// always present with those added only under withIPv6, while keeping one fixed overall order.
constexpr Background Inet6Defaults[] = {
    {Family::Inet6, "default", "fe80::1%en0", "UGcg", "en0", ""},
};

constexpr Background Inet6SystemTunnels[] = {
    {Family::Inet6, "default", "fe80::%utun0", "UGcIg", "utun0", ""},
    {Family::Inet6, "default", "fe80::%utun1", "UGcIg", "utun1", ""},
    {Family::Inet6, "default", "fe80::%utun2", "UGcIg", "utun2", ""},
    {Family::Inet6, "default", "fe80::%utun3", "UGcIg", "utun3", ""},
};

constexpr Background Inet6Loopback[] = {
    {Family::Inet6, "::1", "::1", "UHL", "lo0", ""},
};

constexpr Background Inet6Lan[] = {
    {Family::Inet6, "2001:db8:1234::/64", "link#6", "UC", "en0", ""},
    {Family::Inet6, "2001:db8:1234::1a2b", "a4:91:b1:12:34:56", "UHLWI", "en0", ""},
};

constexpr Background Inet6LinkLocal[] = {
    {Family::Inet6, "fe80::%lo0/64", "fe80::1%lo0", "UcI", "lo0", ""},
    {Family::Inet6, "fe80::1%lo0", "link#1", "UHLI", "lo0", ""},
    {Family::Inet6, "fe80::%en0/64", "link#6", "UCI", "en0", ""},
};

constexpr Background Inet6LanLinkLocal[] = {
    {Family::Inet6, "fe80::1%en0", "a4:91:b1:12:34:56", "UHLWIir", "en0", ""},
    {Family::Inet6, "fe80::%utun0/64", "fe80::6d8b:21ff:fe3c:1a2b%utun0", "UcI", "utun0", ""},
};

constexpr Background Inet6Multicast[] = {
    {Family::Inet6, "ff00::/8", "::1", "UmCI", "lo0", ""},
};
constexpr Background Inet6LanMulticast[] = {
    {Family::Inet6, "ff00::/8", "link#6", "UmCI", "en0", ""},
};

// Appends the rows in array order. The result of parsePrefix is dereferenced without a check, so
// every destination in these tables must parse under its family. Rows added here keep fromTool
// false and ifindex 0.
template <std::size_t N>
void addAll(State& s, const Background (&rows)[N]) {
  for (const auto& row : rows) {
    Route r;
    r.destination = *parsePrefix(row.family, row.destination);
    r.gateway = row.gateway;
    r.flags = row.flags;
    r.netif = row.netif;
    r.expire = row.expire;
    s.routes.push_back(r);
  }
}

// Like num and flag below, returns the caller's default when the key is missing or holds another
// JSON type. For example, "mtu": "9000" (a string) reads as 1500.
std::string str(const Json& j, const char* key, std::string def = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}
// Accepts only integer JSON numbers: 1500.0 is stored as a float and is treated as missing.
std::int64_t num(const Json& j, const char* key, std::int64_t def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : def;
}
bool flag(const Json& j, const char* key, bool def = false) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}
// Non-string elements are dropped, so ["a", 1, "b"] yields {"a", "b"}. A missing or non-array
// value yields an empty list.
std::vector<std::string> strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}
// Returns a static null for a missing key, so callers can chain member() calls and range-for over
// the result; iterating a JSON null visits nothing. Only the absent case returns the static; a
// present member of the wrong type comes back as itself.
const Json& member(const Json& j, const char* key) {
  static const Json null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

// Stores the counters seen and fired next to the criteria. A fault that waits for nth 2 and has
// seen one match therefore still fires on the next match after a reload.
Json matchToJson(const Match& m) {
  return Json{{"tool", m.tool},   {"contains", m.contains}, {"exact", m.exact}, {"callerOf", m.callerOf},
              {"nth", m.nth},     {"times", m.times},       {"seen", m.seen},   {"fired", m.fired}};
}
// The defaults mirror Match: tool "*", nth 1, times 1, counters 0. exact is true only for a JSON
// boolean true, so "exact": "yes" counts as false.
Match matchFromJson(const Json& j) {
  Match m;
  m.tool = str(j, "tool", "*");
  m.contains = str(j, "contains");
  m.exact = member(j, "exact").is_boolean() && member(j, "exact").get<bool>();
  m.callerOf = str(j, "callerOf");
  m.nth = static_cast<int>(num(j, "nth", 1));
  m.times = static_cast<int>(num(j, "times", 1));
  m.seen = static_cast<int>(num(j, "seen"));
  m.fired = static_cast<int>(num(j, "fired"));
  return m;
}

// An empty destination or netmask and a prefixlen of 0 are omitted. The reader restores each of
// them as "" or 0, so the round trip gives back the same address.
Json addressesToJson(const std::vector<InterfaceAddress>& list) {
  Json out = Json::array();
  for (const auto& a : list) {
    Json e{{"address", a.address}};
    if (!a.destination.empty()) e["destination"] = a.destination;
    if (!a.netmask.empty()) e["netmask"] = a.netmask;
    if (a.prefixlen) e["prefixlen"] = a.prefixlen;
    out.push_back(e);
  }
  return out;
}
// Entries that are not objects are skipped. The rest are built in the field order of
// InterfaceAddress: address, destination, netmask, prefixlen.
std::vector<InterfaceAddress> addressesFromJson(const Json& j) {
  std::vector<InterfaceAddress> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    out.push_back({str(e, "address"), str(e, "destination"), str(e, "netmask"),
                   static_cast<int>(num(e, "prefixlen"))});
  }
  return out;
}

}  // namespace

// The route order produced here is what the routing tables print from. A new group goes in at the
// point where its rows should appear, not at the end.
State defaultState(bool withIPv6) {
  State s;
  addAll(s, Inet);
  if (withIPv6) addAll(s, Inet6Defaults);
  addAll(s, Inet6SystemTunnels);
  addAll(s, Inet6Loopback);
  if (withIPv6) addAll(s, Inet6Lan);
  addAll(s, Inet6LinkLocal);
  if (withIPv6) addAll(s, Inet6LanLinkLocal);
  addAll(s, Inet6Multicast);
  if (withIPv6) addAll(s, Inet6LanMulticast);
  // rfind(prefix, 0) == 0 is a prefix test. Without IPv6 it removes exactly the four
  // Inet6SystemTunnels rows, because the other utun0 row belongs to Inet6LanLinkLocal, which was
  // never added in this case.
  if (!withIPv6) {
    // A network without IPv6: the system's tunnels carry no defaults either.
    std::erase_if(s.routes, [](const Route& r) { return r.netif.rfind("utun", 0) == 0; });
  }
  // Listed in this order by networksetup. Thunderbolt Bridge starts disabled and is therefore
  // printed with an asterisk; only Wi-Fi has DNS servers.
  s.services = {
      {"USB 10/100/1000 LAN", true, {}},
      {"Wi-Fi", true, {"192.168.1.1", "2001:db8:1234::1"}},
      {"Thunderbolt Bridge", false, {}},
  };
  return s;
}

// fromTool and ifindex are written only for routes a tool added. Background routes reload with
// false and 0, which is what marks them as surviving interface changes.
Json routeToJson(const Route& r) {
  Json j{{"family", std::string(familyName(r.family()))},
         {"destination", r.destination.text()},
         {"gateway", r.gateway},
         {"flags", r.flags},
         {"netif", r.netif},
         {"expire", r.expire}};
  if (r.fromTool) {
    j["fromTool"] = true;
    j["ifindex"] = r.ifindex;
  }
  return j;
}

// Returns nullopt for a non-object, an unknown family name or a destination that does not parse.
// stateFromJson then drops that route without failing the load.
std::optional<Route> routeFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto family = familyFromName(str(j, "family"));
  if (!family) return std::nullopt;
  auto dest = parsePrefix(*family, str(j, "destination"));
  if (!dest) return std::nullopt;
  Route r;
  r.destination = *dest;
  r.gateway = str(j, "gateway");
  r.flags = str(j, "flags");
  r.netif = str(j, "netif");
  r.expire = str(j, "expire");
  r.fromTool = flag(j, "fromTool");
  r.ifindex = static_cast<unsigned>(num(j, "ifindex"));
  return r;
}

// Json is ordered_json, so keys come out in insertion order. interfaces and jobs come from
// std::map and are therefore written sorted by name and label.
Json toJson(const State& s) {
  Json j = Json::object();
  j["invocations"] = s.invocations;
  Json routes = Json::array();
  for (const auto& r : s.routes) routes.push_back(routeToJson(r));
  j["routes"] = routes;
  Json services = Json::array();
  for (const auto& svc : s.services)
    services.push_back(Json{{"name", svc.name}, {"enabled", svc.enabled}, {"dns", svc.dns}});
  j["services"] = services;
  Json ifs = Json::object();
  for (const auto& [name, cfg] : s.interfaces) {
    ifs[name] = Json{{"index", cfg.index},
                     {"mtu", cfg.mtu},
                     {"up", cfg.up},
                     {"inet", addressesToJson(cfg.inet)},
                     {"inet6", addressesToJson(cfg.inet6)}};
  }
  j["interfaces"] = ifs;
  Json jobs = Json::object();
  for (const auto& [label, job] : s.jobs) {
    jobs[label] = Json{{"path", job.path},
                       {"program", job.program},
                       {"exitTimeOut", job.exitTimeOut},
                       {"throttleInterval", job.throttleInterval},
                       {"keepAlive", job.keepAlive},
                       {"umask", job.umask},
                       {"pid", job.pid},
                       {"supervisor", job.supervisor},
                       {"generation", job.generation},
                       {"starts", job.starts},
                       {"stopping", job.stopping},
                       {"heldFor", job.heldFor},
                       {"heldStatus", job.heldStatus}};
  }
  j["jobs"] = jobs;
  Json faults = Json::array();
  for (const auto& f : s.faults) {
    faults.push_back(Json{{"match", matchToJson(f.match)},
                          {"action", f.action},
                          {"output", f.output},
                          {"status", f.status},
                          {"seconds", f.seconds},
                          {"ignoreTerm", f.ignoreTerm},
                          {"bytes", f.bytes},
                          {"after", f.after},
                          {"reason", f.reason},
                          {"runs", f.runs}});
  }
  j["faults"] = faults;
  Json changes = Json::array();
  for (const auto& c : s.changes) {
    Json e{{"dueMicros", c.dueMicros}, {"gateway", c.gateway},       {"gateway6", c.gateway6},
           {"interface", c.interface}, {"addressAdd", c.addressAdd}, {"addressDel", c.addressDel},
           {"done", c.done}};
    // A change without a match gets no "match" key. The reader maps that absence back to an empty
    // optional, meaning the change is triggered only by time.
    if (c.match) e["match"] = matchToJson(*c.match);
    changes.push_back(e);
  }
  j["changes"] = changes;
  j["extraInterfaces"] = s.extraInterfaces;
  j["callers"] = s.callers;
  return j;
}

// A non-object gives an empty State, and so does {}: no routes and no services. That is not the
// idle network; Store::load falls back to defaultState only when the file is missing.
State stateFromJson(const Json& j) {
  State s;
  if (!j.is_object()) return s;
  s.invocations = num(j, "invocations");
  for (const auto& r : member(j, "routes")) {
    if (auto route = routeFromJson(r)) s.routes.push_back(*route);
  }
  for (const auto& e : member(j, "services")) {
    if (!e.is_object()) continue;
    // A missing "enabled" means true here, unlike the false that flag uses by default elsewhere.
    s.services.push_back({str(e, "name"), flag(e, "enabled", true), strings(e, "dns")});
  }
  const Json& ifs = member(j, "interfaces");
  if (ifs.is_object()) {
    for (const auto& [name, e] : ifs.items()) {
      if (!e.is_object()) continue;
      InterfaceConfig cfg;
      cfg.index = static_cast<unsigned>(num(e, "index"));
      // These defaults repeat the struct initialisers: mtu 1500 here, and exitTimeOut 20,
      // throttleInterval 10 and umask 022 for jobs. An entry edited by hand that omits them
      // matches a freshly built one.
      cfg.mtu = static_cast<int>(num(e, "mtu", 1500));
      cfg.up = flag(e, "up");
      cfg.inet = addressesFromJson(member(e, "inet"));
      cfg.inet6 = addressesFromJson(member(e, "inet6"));
      s.interfaces[name] = cfg;
    }
  }
  const Json& jobs = member(j, "jobs");
  if (jobs.is_object()) {
    for (const auto& [label, e] : jobs.items()) {
      if (!e.is_object()) continue;
      Job job;
      job.path = str(e, "path");
      job.program = strings(e, "program");
      job.exitTimeOut = static_cast<int>(num(e, "exitTimeOut", 20));
      job.throttleInterval = static_cast<int>(num(e, "throttleInterval", 10));
      job.keepAlive = flag(e, "keepAlive");
      job.umask = static_cast<int>(num(e, "umask", 022));
      job.pid = static_cast<long>(num(e, "pid"));
      job.supervisor = static_cast<long>(num(e, "supervisor"));
      job.generation = num(e, "generation");
      job.starts = num(e, "starts");
      job.stopping = flag(e, "stopping");
      job.heldFor = static_cast<int>(num(e, "heldFor"));
      job.heldStatus = static_cast<int>(num(e, "heldStatus"));
      s.jobs[label] = job;
    }
  }
  for (const auto& e : member(j, "faults")) {
    if (!e.is_object()) continue;
    Fault f;
    f.match = matchFromJson(member(e, "match"));
    // The fault defaults follow Fault: action "fail", status 1, seconds 3600 and runs 3.
    // ignoreTerm and after are true only for a JSON boolean.
    f.action = str(e, "action", "fail");
    f.output = str(e, "output");
    f.status = static_cast<int>(num(e, "status", 1));
    f.seconds = static_cast<int>(num(e, "seconds", 3600));
    f.ignoreTerm = member(e, "ignoreTerm").is_boolean() && member(e, "ignoreTerm").get<bool>();
    f.bytes = num(e, "bytes");
    f.after = member(e, "after").is_boolean() && member(e, "after").get<bool>();
    f.reason = str(e, "reason");
    f.runs = static_cast<int>(num(e, "runs", 3));
    s.faults.push_back(f);
  }
  for (const auto& e : member(j, "changes")) {
    if (!e.is_object()) continue;
    NetworkChange c;
    // Only an object restores the match. Any other value leaves the optional empty, so that change
    // then waits on dueMicros alone.
    if (member(e, "match").is_object()) c.match = matchFromJson(member(e, "match"));
    c.dueMicros = num(e, "dueMicros");
    c.gateway = str(e, "gateway");
    c.gateway6 = str(e, "gateway6");
    c.interface = str(e, "interface");
    c.addressAdd = strings(e, "addressAdd");
    c.addressDel = strings(e, "addressDel");
    c.done = flag(e, "done");
    s.changes.push_back(c);
  }
  s.extraInterfaces = strings(j, "extraInterfaces");
  // Caller threads that are not JSON integers are skipped, so that tool counts as not yet run by
  // callerOf.
  if (member(j, "callers").is_object()) {
    for (const auto& [tool, tid] : member(j, "callers").items())
      if (tid.is_number_integer()) s.callers[tool] = tid.get<long>();
  }
  return s;
}

}  // namespace macossim
