/*
 * Builds leases the way a client application holds them, on top of the reference client library,
 * and names each tool run a lease makes. connectAsClient opens the control connection under the
 * client's identity and then sets a receive timeout; Lease keeps that connection together with the
 * tunnel descriptor that prepare returns. For tool runs, sessionRuns keeps only the runs of the
 * thread that ran ifconfig. positionsOf then labels each of those runs with its phase, its count
 * among identical commands and whether it changes the system. match turns such a position into
 * simctl fault arguments.
 */
#include "lease_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace e2e {

client::Result<client::Connection> connectAsClient() {
  // The kernel takes the peer's credentials at connect time: connect as the client, then be
  // root again for the rest of the test.
  auto connection = []() -> client::Result<client::Connection> {
    // ThreadActingAs changes the identity only while it is in scope. The connect therefore happens
    // as ClientUID, and the identity is given back when the lambda returns, before the timeout is
    // set.
    const ThreadActingAs client(ClientUID);
    // When the identity switch fails, no connect is tried, and the error number is reported under
    // seteuid.
    if (client.error() != 0) return client::Error::system("seteuid", client.error());
    return client::Connection::open(ControlSocketPath);
  }();
  if (connection.ok()) {
    // The timeout is HangBound in whole seconds, truncated by duration_cast. If setting it fails,
    // the caller gets that error instead of the connection.
    if (auto err = connection->setReceiveTimeout(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(HangBound).count())))
      return *err;
  }
  return connection;
}

Lease Lease::open() {
  auto connection = connectAsClient();
  EXPECT_TRUE(connection.ok()) << connection.error().text;
  // The failure is already recorded by the EXPECT above. A Lease with an empty adopted descriptor
  // is returned instead of stopping the test.
  if (!connection.ok()) return Lease{client::Connection::adopt(client::OwnedFD()), {}};
  return Lease{std::move(connection.value()), {}};
}

client::Result<client::Response> Lease::prepare() {
  auto response = connection.request(client::Command::Prepare);
  // The tunnel is replaced only when a response carries a valid descriptor. A failed response, or
  // one without a descriptor, leaves any earlier tunnel in place.
  if (response.ok() && response->descriptor.valid()) tunnel = std::move(response->descriptor);
  return response;
}

void Lease::close() {
  tunnel.reset();
  connection.close();
}

// Failures are recorded with EXPECT rather than ASSERT, so the lease is returned even when prepare
// or activate failed.
Lease Lease::activated() {
  Lease lease = open();
  auto prepared = lease.prepare();
  EXPECT_TRUE(prepared.ok() && prepared->ok) << failureText(prepared);
  auto activated = lease.activate();
  EXPECT_TRUE(activated.ok() && activated->ok) << failureText(activated);
  return lease;
}

std::string failureText(client::Result<client::Response>& response) {
  // Gives the response's own error when a response arrived, and otherwise the transport error's
  // text.
  return response.ok() ? response->error : response.error().text;
}

std::string Position::label() const {
  return phase + " #" + std::to_string(index) + " " + tool + " " + args;
}

std::vector<std::string> Position::match() const {
  return {"--tool", tool, "--exact", args, "--caller-of", "ifconfig", "--nth", std::to_string(nth)};
}

namespace {

bool changesTheSystem(const std::string& tool, const std::string& args) {
  // For route, only add or delete count, and each must have a blank on both sides. For example,
  // "-n add -net ..." counts, while arguments that only read do not.
  if (tool == "route") return args.find(" add ") != std::string::npos || args.find(" delete ") != std::string::npos;
  // An rfind at position 0 is a prefix test: only arguments that start with -setdnsservers count.
  if (tool == "networksetup") return args.rfind("-setdnsservers", 0) == 0;
  // An ifconfig run counts when its argument text contains a blank, that is, when it has more than
  // one argument.
  if (tool == "ifconfig") return args.find(' ') != std::string::npos;
  return false;
}

}  // namespace

std::vector<Json> sessionRuns(const std::vector<Json>& runs) {
  // A session of 0 means no ifconfig run was found. In that case the filter below keeps every run.
  long session = 0;
  for (const auto& run : runs) {
    if (toolName(run) == "ifconfig") {
      // The first ifconfig run's callerThread names the session's thread. A record without that
      // field gives 0.
      session = run.value("callerThread", 0L);
      break;
    }
  }
  std::vector<Json> out;
  for (const auto& run : runs)
    if (session == 0 || run.value("callerThread", 0L) == session) out.push_back(run);
  return out;
}

std::vector<Position> positionsOf(const std::vector<Json>& runs, std::size_t prepareRuns, std::size_t activateRuns) {
  std::vector<Position> out;
  std::map<std::pair<std::string, std::string>, int> seen;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Position p;
    p.index = i;
    // The bounds are cumulative indices. With prepareRuns 3 and activateRuns 7, runs 0 to 2 are
    // "prepare", 3 to 6 are "activate" and 7 onward are "stop".
    p.phase = i < prepareRuns ? "prepare" : i < activateRuns ? "activate" : "stop";
    p.tool = toolName(runs[i]);
    p.args = argumentText(runs[i]);
    // nth starts at 1 and counts identical tool-and-arguments pairs in order, so the third
    // identical run gets 3.
    p.nth = ++seen[{p.tool, p.args}];
    p.changes = changesTheSystem(p.tool, p.args);
    out.push_back(p);
  }
  return out;
}

std::string argumentText(const Json& record) {
  std::string out;
  const auto& argv = record["argv"];
  // argv[0], the tool's path, is skipped. An argv holding only the path, or nothing at all, gives
  // an empty string.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) out += ' ';
    out += argv[i].get<std::string>();
  }
  return out;
}

// A record without a tool field gives an empty name.
std::string toolName(const Json& record) { return record.value("tool", ""); }

}  // namespace e2e
