// Leases as a client application holds them, through the reference client's protocol library,
// and the tool runs a lease makes, named so that a fault can be aimed at each.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "control_client.hpp"
#include "harness.hpp"

namespace e2e {

namespace client = quorvel::client;

// A connection made as the authorized user, who is the one the daemon admits.
client::Result<client::Connection> connectAsClient();

// One lease as a client application holds it: the connection and the tunnel descriptor.
struct Lease {
  client::Connection connection;
  client::OwnedFD tunnel;

  // Connects as the client (fails the test when it cannot).
  static Lease open();
  // Connects, prepares and activates; fails the test when a step does not succeed.
  static Lease activated();
  // Each sends its request and returns the response; an error when the helper closed the
  // connection instead. `prepare` keeps the descriptor.
  client::Result<client::Response> prepare();
  client::Result<client::Response> activate() { return connection.request(client::Command::Activate); }
  client::Result<client::Response> stop() { return connection.request(client::Command::Stop); }
  client::Result<client::Response> ping() { return connection.request(client::Command::Ping); }
  // Closes the descriptor and the connection, as a client that quits.
  void close();
};

// The text of a failed response, or of the failure to get one.
std::string failureText(client::Result<client::Response>& response);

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

// The session's own tool runs among `runs`: those started by the thread that ran ifconfig.
std::vector<Json> sessionRuns(const std::vector<Json>& runs);
// The positions of a lease's session runs: the first `prepareRuns` ran during "prepare", those
// up to `activateRuns` during "activate", the rest during "stop".
std::vector<Position> positionsOf(const std::vector<Json>& runs, std::size_t prepareRuns, std::size_t activateRuns);

// The tool text of a record: its arguments without the path, joined by blanks (what
// `simctl fault --exact` takes).
std::string argumentText(const Json& record);
std::string toolName(const Json& record);

}  // namespace e2e
