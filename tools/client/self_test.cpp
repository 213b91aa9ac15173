// The check a person runs on their own Mac after installing or upgrading the helper: lease and
// activate a tunnel, see with the system's own tools that traffic and DNS go into it while the
// physical egress stays intact, give it back, and see that the network is exactly as before.
// It reports only the steps it ran: without a tunnel there is nothing to stop or compare.

#include <chrono>
#include <ostream>
#include <string_view>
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

// What to do after a failure, the last line of a failed report: one per place it can fail.
namespace next {
constexpr std::string_view Tools =
    "the system's tools must run for this user: run \"netstat -rn\" and \"networksetup "
    "-listallnetworkservices\" by hand, fix what they report, then run \"quorvel-tun-client self-test\" again";
constexpr std::string_view Diagnosis =
    "do what the sentence on standard error says, then run \"quorvel-tun-client self-test\" again";
constexpr std::string_view Busy =
    "wait until the other client gives the tunnel back (\"quorvel-tun-client status\" prints busy: false), "
    "then run \"quorvel-tun-client self-test\" again";
constexpr std::string_view Refused =
    "the helper's error above names the cause (another VPN to disconnect, no network yet, ...; docs/protocol.md "
    "lists those to act on): remove it, then run \"quorvel-tun-client self-test\" again";
constexpr std::string_view NotRestored =
    "the network is not as before: run \"quorvel-tun-client status\"; with a recovery_error, follow "
    "quorvel-tun-helper(8), RECOVERING A MACHINE BY HAND, otherwise restart the helper, which undoes a lease "
    "it left behind: \"sudo launchctl bootout system/com.quorvel.vpn.tunnel-helper\", then \"sudo launchctl "
    "bootstrap system /Library/LaunchDaemons/com.quorvel.vpn.tunnel-helper.plist\"";
constexpr std::string_view Lease =
    "run \"quorvel-tun-client --verbose self-test\" to see each request and answer on standard error, and the "
    "helper's state with \"sudo launchctl print system/com.quorvel.vpn.tunnel-helper\"; quorvel-tun-helper(8), "
    "DIAGNOSTICS, explains its messages";
}  // namespace next

int verdict(const CheckReport& report, std::ostream& out, std::string_view nextStep,
            ExitStatus failure = ExitStatus::Failed) {
  if (report.passed()) {
    out << "self-test: PASS\n";
    return 0;
  }
  out << "self-test: FAIL (" << report.failures() << (report.failures() == 1 ? " check" : " checks") << " failed)\n";
  out << "next step: " << nextStep << '\n';
  return static_cast<int>(failure);
}

}  // namespace

int runSelfTest(const std::string& socketPath, const ToolRunner& run, const Output& output) {
  std::ostream& out = output.out;
  CheckReport report(out);

  out << "before the lease:\n";
  auto before = takeSnapshot(run);
  if (!report.check(before.ok(), "read routing tables, network services and DNS", before.ok() ? "" : before.error().text)) {
    return verdict(report, out, next::Tools);
  }
  out << "  " << before->inetRoutes.size() << " IPv4 and " << before->inet6Routes.size() << " IPv6 route lines, "
      << before->services.size() << " network services\n";

  out << "lease:\n";
  HelperSession helper(socketPath, output);
  if (auto failed = helper.connect()) {
    report.check(false, "connect to " + socketPath);  // the diagnosis is on standard error
    return verdict(report, out, next::Diagnosis, *failed);
  }

  auto prepared = helper.exchange(Command::Prepare);
  if (!prepared) {
    report.check(false, "prepare a tunnel");
    return verdict(report, out, next::Diagnosis, helper.failure().status);
  }
  if (!prepared->ok) {
    if (prepared->reason == "busy") {
      report.check(false, "prepare a tunnel", "another client holds the tunnel");
      helper.fail(busyTunnel());
      return verdict(report, out, next::Busy, ExitStatus::Busy);
    }
    report.check(false, "prepare a tunnel", prepared->error);
    return verdict(report, out, next::Refused);
  }
  report.check(true, "prepare a tunnel");
  bool open = true;  // false once the helper has closed the connection
  report.check(checkTunnelDescriptor(prepared.value(), output), "the descriptor is the tunnel's, non-blocking");
  report.check(prepared->mtu == 1280, "MTU is 1280", "MTU " + std::to_string(prepared->mtu));

  auto activated = helper.exchange(Command::Activate);
  const bool active = activated && activated->ok;
  report.check(active, "activate the tunnel", activated ? activated->error : "");
  if (!active) open = false;  // a failed activation ends the session

  if (active) {
    out << "while active:\n";
    checkSteering(run, prepared->interface, prepared->physicalInterface, report);
    // The checks took a moment; the lease must have survived them.
    auto pong = helper.exchange(Command::Ping);
    report.check(pong && pong->ok && pong->busy, "the lease is still held",
                 pong ? "busy " + std::string(pong->busy ? "true" : "false") + " " + pong->error
                      : "");
    if (!pong || !pong->ok) open = false;
  }

  out << "stop:\n";
  prepared->descriptor.reset();
  if (open) {
    auto stopped = helper.exchange(Command::Stop);
    report.check(stopped && stopped->ok, "stop the lease", stopped ? stopped->error : "");
    if (stopped) {
      report.check(helper.awaitClose(), "the helper closes the connection after \"stop\"");
    }
  } else {
    out << "  the helper has already ended the session\n";
  }
  helper.close();

  out << "after the lease:\n";
  std::string failure;
  auto differences = differencesAfterSettling(run, before.value(), failure);
  if (!report.check(failure.empty(), "read routing tables, network services and DNS again", failure)) {
    return verdict(report, out, next::Tools);
  }
  if (!report.check(differences.empty(), "routes and DNS are exactly as before", joined(differences))) {
    return verdict(report, out, next::NotRestored);
  }
  return verdict(report, out, next::Lease);
}

}  // namespace quorvel::client
