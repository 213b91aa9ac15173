// The simulated Mac: routing tables, network services, configured interfaces, loaded launchd
// jobs, and the scripted faults and network changes that tests arm. One JSON document on disk
// (see store.hpp); every tool invocation loads it, acts, and writes it back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "address.hpp"

namespace macossim {

using Json = nlohmann::ordered_json;

struct Route {
  Prefix destination;
  std::string gateway;  // an address, an interface name, "link#6" or a hardware address
  std::string flags;    // netstat's letters; "I" marks an interface-scoped route
  std::string netif;
  std::string expire;
  // Routes that a tool added are bound to the interface instance they went through and vanish
  // with it, as the kernel drops them when a utun closes. The background routes stay.
  bool fromTool = false;
  unsigned ifindex = 0;

  Family family() const { return destination.address.family; }
  bool scoped() const { return flags.find('I') != std::string::npos; }
  bool host() const { return flags.find('H') != std::string::npos; }
};

struct Service {
  std::string name;
  bool enabled = true;
  std::vector<std::string> dns;
};

struct InterfaceAddress {
  std::string address;
  std::string destination;  // IPv4 point-to-point peer
  std::string netmask;      // IPv4
  int prefixlen = 0;        // IPv6
};

struct InterfaceConfig {
  unsigned index = 0;
  int mtu = 1500;
  bool up = false;
  std::vector<InterfaceAddress> inet;
  std::vector<InterfaceAddress> inet6;
};

struct Job {
  std::string path;  // the job file it was loaded from
  std::vector<std::string> program;
  int exitTimeOut = 20;  // launchd's default when the job file names none
  int throttleInterval = 10;
  bool keepAlive = false;
  int umask = 022;
  long pid = 0;         // current daemon process, 0 when not running
  long supervisor = 0;  // our stand-in for launchd's bookkeeping of this job
  std::int64_t generation = 0;
  std::int64_t starts = 0;
  // launchd's "not yet" (faults in-progress and hold): a job booted out while its daemon still
  // runs stays known until the daemon has exited; a label held after a bootout stays known for
  // `heldFor` more launchctl runs naming it, which bootstrap refuses with `heldStatus`.
  bool stopping = false;
  int heldFor = 0;
  int heldStatus = 0;
};

// Which invocations an armed fault or change counts: a tool name ("*" for any) and a text that
// must occur in the arguments joined by single blanks (or be all of them, when `exact`: "-rn -f
// inet" then no longer counts "-rn -f inet6").
struct Match {
  std::string tool = "*";
  std::string contains;
  int nth = 1;      // the first invocation that triggers, counting matches from 1
  int times = 1;    // how many triggers in all; 0 = every match from the nth on
  int seen = 0;
  int fired = 0;
  bool exact = false;
  // When set, only runs started by the same thread of the caller as the latest run of this tool
  // count (before that tool has run, every run does): "ifconfig" picks the helper's session
  // thread and leaves out its network watch.
  std::string callerOf{};
};

struct Fault {
  Match match;
  // "fail", "garbage"; tools that will not end by themselves: "hang", "fork" (exits at once but
  // leaves a child holding its output open), "flood" (writes without end, or `bytes` bytes);
  // "kill-caller" (SIGKILL to the process that started the tool, before the tool acts or,
  // with `after`, once it has acted); "pause" (waits, without the lock, for SIGUSR1 and then
  // acts as usual: the caller is held at that point for as long as a test needs); "refuse"
  // (route only: the routing socket refuses the change or finds no route, which route reports
  // in its output with exit status 0, as on macOS).
  std::string action = "fail";
  std::string output;
  int status = 1;
  int seconds = 3600;       // for "hang" and the child of "fork"
  bool ignoreTerm = false;  // "hang" and "fork": SIGTERM, SIGINT and SIGHUP ignored
  long long bytes = 0;      // "flood": 0 = without end
  bool after = false;       // "kill-caller" and "hang": once the tool has acted
  std::string reason{};     // "refuse": the routing socket's answer; empty = route's usual one
  // launchctl bootout only: "in-progress" (exit 36 at once, the job goes once its daemon has
  // exited) and "hold" (the bootout works, then launchd holds the label for `runs` more launchctl
  // runs naming it: print finds it, bootstrap answers `status`, 5 or 37).
  int runs = 3;
};

// A change of the physical network, applied when its time has come or at a matching invocation.
struct NetworkChange {
  std::optional<Match> match;
  std::int64_t dueMicros = 0;  // realtime; 0 = no time condition
  std::string gateway;         // new IPv4 gateway of the unscoped default
  std::string gateway6;        // new IPv6 gateway, "none" drops the IPv6 default
  std::string interface;       // the interface that carries the unscoped defaults
  std::vector<std::string> addressAdd;  // "en0 192.168.1.21/24": real kernel addresses
  std::vector<std::string> addressDel;
  bool done = false;
};

struct State {
  std::vector<Route> routes;  // both families, in the order they were added
  std::vector<Service> services;
  std::map<std::string, InterfaceConfig> interfaces;
  std::map<std::string, Job> jobs;
  std::vector<Fault> faults;
  std::vector<NetworkChange> changes;
  // Interface names treated as present although the kernel has none of that name (tests run
  // outside a network namespace).
  std::vector<std::string> extraInterfaces;
  // Per tool, the caller's thread that started its latest run.
  std::map<std::string, long> callers;
  std::int64_t invocations = 0;
};

// The idle Mac on Wi-Fi (en0): its routing tables print as the captured netstat output.
State defaultState(bool withIPv6 = true);

Json toJson(const State& s);
// Any member that is missing or malformed keeps its default; the file is ours, but a test may
// have edited it by hand.
State stateFromJson(const Json& j);

std::optional<Route> routeFromJson(const Json& j);
Json routeToJson(const Route& r);

}  // namespace macossim
