// The real daemon end to end: start it, kill it, lease a tunnel from it as the client, and look
// at what a lease changes on the simulated Mac and in the state directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "control_client.hpp"
#include "harness.hpp"

namespace e2e {

namespace client = quorvel::client;

inline constexpr char ControlSocket[] = "/var/run/com.quorvel.vpn.tunnel/control.sock";

// What a lease changes and must give back: both routing tables (in a stable order) and every
// network service with its DNS servers. The tunnel interface's own address route is left out:
// it lives as long as the interface, which a client may keep open after its lease.
Json leasedNetwork();

// The journal's bytes; empty when there is none.
std::string journalText();
bool journalExists();
// Names of temporary files of atomic writes in the state directory.
std::vector<std::string> temporaryFiles();

// Adds services beside the default Wi-Fi (with DNS), USB LAN (none) and a disabled bridge, so
// that every way a service's DNS can look is restored: several servers, none, IPv6, a name
// with blanks.
void addVariedServices();

// `quorvel-tun-helper serve --uid 501`, as launchd would run it.
class Daemon {
 public:
  // Starts it and waits until it serves (listening, signals caught) or has ended.
  Daemon();
  Daemon(Daemon&&) = default;
  bool serving() const { return serving_; }
  pid_t pid() const { return process_.pid(); }
  // SIGKILL, then reaps it.
  Outcome kill();
  // SIGTERM, then waits for its end.
  Outcome stop();
  // Waits for an end it was already driven to.
  Outcome wait(std::chrono::milliseconds timeout = HangBound) { return process_.wait(timeout); }
  bool alive() const;

  // Open descriptors, from /proc.
  std::size_t descriptorCount() const;
  // Processes whose parent it is, zombies included.
  std::vector<pid_t> children() const;
  // The tool runs it made, from the simulator's log, in order.
  std::vector<Json> toolRuns() const;

 private:
  Background process_;
  bool serving_ = false;
};

// A connection made as the authorized user, who is the one the daemon admits.
client::Result<client::Connection> connectAsClient();

// One lease as a client application holds it: the connection and the tunnel descriptor.
struct Lease {
  client::Connection connection;
  client::OwnedFd tunnel;

  // Connects as the client (fails the test when it cannot).
  static Lease open();
  // Each sends its request and returns the response; an error when the helper closed the
  // connection instead. `prepare` keeps the descriptor.
  client::Result<client::Response> prepare();
  client::Result<client::Response> activate() { return connection.request(client::Command::activate); }
  client::Result<client::Response> stop() { return connection.request(client::Command::stop); }
  client::Result<client::Response> ping() { return connection.request(client::Command::ping); }
  // Closes the descriptor and the connection, as a client that quits.
  void close();
};

// The daemon answers a ping without holding a lease for anyone: the last session has finished
// its clean-up.
bool daemonIdle();
// How long a clean-up may take before it counts as hung: some twenty tool runs, each slow in a
// sanitizer build beside a busy test run.
inline constexpr auto IdleTimeout = HangBound;

// One tool run of a lease's session, named as `simctl fault` names it:
// `--tool TOOL --exact ARGS --caller-of ifconfig --nth N`. Counting only the runs of the thread
// that configured the tunnel leaves out the physical-network watch, which runs netstat from its
// own thread every 2 s.
struct Position {
  std::size_t index = 0;  // among the session's tool runs
  std::string phase;      // the request during which it runs: "prepare", "activate" or "stop"
  std::string tool;
  std::string args;
  int nth = 0;            // the how-manieth run of exactly this command by the session
  bool changes = false;   // it changes the system (adds or deletes a route, sets DNS, configures)
  std::string label() const;
  // simctl fault arguments that pick this run, before the action.
  std::vector<std::string> match() const;
};

// The session's tool runs of a lease that goes well (prepare, activate, stop), from a daemon of
// its own. Empty (and the test failed) when the lease did not go well.
std::vector<Position> toolRunsOfALease();

// The session's own tool runs among `runs`: those started by the thread that ran ifconfig.
std::vector<Json> sessionRuns(const std::vector<Json>& runs);

// The tool text of a record: its arguments without the path, joined by blanks (what
// `simctl fault --exact` takes).
std::string argumentText(const Json& record);
std::string toolName(const Json& record);

// The state letter of a process or thread ('R', 'S', 'T' stopped, 'Z', ...); 0 when there is none.
char processState(pid_t pid);
// The thread of `pid` that started the child `child` (the tools a session runs are its thread's).
pid_t threadThatStarted(pid_t pid, pid_t child);

// A process group, or a process, is gone (no member left, zombies included).
bool processGroupGone(pid_t group);
bool processGone(pid_t pid);

// Waits until the kernel has dropped the interface (the last descriptor of a utun closed).
bool interfaceGone(const std::string& name);

}  // namespace e2e
