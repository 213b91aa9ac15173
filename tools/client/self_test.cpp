// The check a person runs on their own Mac after installing or upgrading the helper: lease and
// activate a tunnel, see with the system's own tools that traffic and DNS go into it while the
// physical egress stays intact, give it back, and see that the network is exactly as before.

#include <chrono>
#include <ostream>
#include <thread>

#include "commands.hpp"
#include "network_checks.hpp"

namespace quorvel::client {

namespace {

// Closing the last copy of the tunnel descriptor removes the interface, and with it its routes;
// macOS finishes detaching an interface shortly after the close returns, so the final
// comparison gives the system a few seconds to settle before it reports a difference.
constexpr int SettleAttempts = 20;
constexpr auto SettlePause = std::chrono::milliseconds(250);

std::vector<std::string> differencesAfterSettling(const ToolRunner& run, const NetworkSnapshot& before,
                                                  std::string& failure) {
  std::vector<std::string> differences;
  for (int attempt = 0; attempt < SettleAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(SettlePause);
    auto after = takeSnapshot(run);
    if (!after.ok()) {
      failure = after.error().text;
      return {};
    }
    differences = snapshotDifferences(before, after.value());
    if (differences.empty()) break;
  }
  return differences;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n        " + line;
  return text;
}

}  // namespace

int runSelfTest(const std::string& socketPath, const ToolRunner& run, std::ostream& out) {
  CheckReport report(out);

  out << "before the lease:\n";
  auto before = takeSnapshot(run);
  if (!report.check(before.ok(), "read routing tables, network services and DNS", before.ok() ? "" : before.error().text)) {
    out << "self-test: FAIL\n";
    return 1;
  }
  out << "  " << before->inetRoutes.size() << " IPv4 and " << before->inet6Routes.size() << " IPv6 route lines, "
      << before->services.size() << " network services\n";

  out << "lease:\n";
  auto connection = Connection::open(socketPath);
  if (!report.check(connection.ok(), "connect to " + socketPath, connection.ok() ? "" : connection.error().text)) {
    out << "self-test: FAIL\n";
    return 1;
  }
  Connection& helper = connection.value();
  helper.setReceiveTimeout(ResponseTimeoutSeconds);
  bool open = true;  // false once the helper has closed the connection

  auto prepared = exchange(helper, Command::prepare, out);
  bool haveTunnel = prepared.ok() && prepared->ok;
  if (prepared.ok() && prepared->reason == "busy") {
    report.check(false, "prepare a tunnel", "another client holds the tunnel; end it and run the self-test again");
  } else {
    report.check(haveTunnel, "prepare a tunnel", prepared.ok() ? prepared->error : prepared.error().text);
  }
  if (!prepared.ok() || (!prepared->ok && prepared->reason != "busy")) open = false;
  if (haveTunnel) {
    bool tunnelDescriptor = checkTunnelDescriptor(prepared.value(), out);
    report.check(tunnelDescriptor, "the descriptor is the tunnel's, non-blocking");
    report.check(prepared->mtu == 1280, "MTU is 1280", "MTU " + std::to_string(prepared->mtu));
  }

  bool active = false;
  if (haveTunnel) {
    auto activated = exchange(helper, Command::activate, out);
    active = activated.ok() && activated->ok;
    report.check(active, "activate the tunnel", activated.ok() ? activated->error : activated.error().text);
    if (!active) open = false;
  }

  if (active) {
    out << "while active:\n";
    checkSteering(run, prepared->interface, prepared->physicalInterface, report);
    // The checks took a moment; the lease must have survived them.
    auto pong = exchange(helper, Command::ping, out);
    report.check(pong.ok() && pong->ok && pong->busy, "the lease is still held",
                 pong.ok() ? "busy " + std::string(pong->busy ? "true" : "false") + " " + pong->error
                           : pong.error().text);
    if (!pong.ok() || !pong->ok) open = false;
  }

  out << "stop:\n";
  if (haveTunnel) prepared->descriptor.reset();
  if (open) {
    auto stopped = exchange(helper, Command::stop, out);
    report.check(stopped.ok() && stopped->ok, "stop the lease", stopped.ok() ? stopped->error : stopped.error().text);
    if (stopped.ok()) {
      auto closed = helper.receiveLine();
      report.check(!closed.ok() && closed.error().endOfStream, "the helper closes the connection after \"stop\"",
                   closed.ok() ? "it sent: " + closed->text : closed.error().text);
    }
  } else {
    out << "  the helper has already ended the session\n";
  }
  helper.close();

  out << "after the lease:\n";
  std::string failure;
  auto differences = differencesAfterSettling(run, before.value(), failure);
  if (report.check(failure.empty(), "read routing tables, network services and DNS again", failure)) {
    report.check(differences.empty(), "routes and DNS are exactly as before", joined(differences));
  }

  if (report.passed()) {
    out << "self-test: PASS\n";
    return 0;
  }
  out << "self-test: FAIL (" << report.failures() << (report.failures() == 1 ? " check" : " checks") << " failed)\n";
  return 1;
}

}  // namespace quorvel::client
