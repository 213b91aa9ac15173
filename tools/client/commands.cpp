/*
 * Runs the client's status, raw and lease subcommands on top of HelperSession, which owns one
 * Connection, traces each exchange under --verbose and keeps the last failure so that a run
 * function can return its diagnosed status. connect() must succeed before any exchange, since only
 * it fills connection_. answered_ decides whether a failure is diagnosed as the first request or a
 * later one. A lease goes prepare, descriptor check, optional activate, then a poll loop that
 * pings and watches for a stop signal or a closed socket, and always ends with stop and a wait for
 * the helper to close.
 */
#include "commands.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>

#include "stop_signals.hpp"
#include "tunnel_descriptor.hpp"

namespace quorvel::client {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to [0, 24 h] so that poll gets a non-negative int: 2.5 s ahead gives 2500, a time
// already past gives 0 (poll returns at once), and 30 h ahead gives 86,400,000.
int millisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

int exitCode(ExitStatus status) { return static_cast<int>(status); }

}  // namespace

// The connection is stored only once both opening and the timeout succeed, and answered_ is reset
// so that a failure on the new connection counts as a first request again; both failures are
// diagnosed at Stage::Connecting.
std::optional<ExitStatus> HelperSession::connect() {
  auto opened = Connection::open(vantage_.socketPath);
  if (!opened.ok()) {
    return fail(diagnose(opened.error(), Stage::Connecting, vantage_));
  }
  if (auto err = opened->setReceiveTimeout(ResponseTimeoutSeconds)) {
    return fail(diagnose(*err, Stage::Connecting, vantage_));
  }
  connection_.emplace(std::move(opened.value()));
  answered_ = false;
  return std::nullopt;
}

// Callers that return std::nullopt after calling this leave the status to be read back through
// failure().
ExitStatus HelperSession::fail(const Diagnosis& diagnosis) {
  failure_ = diagnosis;
  output_.err << "quorvel-tun-client: " << diagnosis.sentence << '\n';
  return diagnosis.status;
}

// The stage is taken before reading, so a failure is judged by whether an earlier response had
// arrived; answered_ turns true only after a line comes in whole.
std::optional<ReceivedLine> HelperSession::receive(bool rawLines) {
  const Stage stage = answered_ ? Stage::LaterRequest : Stage::FirstRequest;
  auto line = connection_->receiveLine();
  if (!line.ok()) {
    if (output_.verbose) {
      output_.err << (line.error().endOfStream ? "end of stream: " : "error: ") << line.error().text << '\n';
    }
    fail(diagnose(line.error(), stage, vantage_, rawLines));
    return std::nullopt;
  }
  answered_ = true;
  if (output_.verbose) {
    output_.err << "< " << line->text << '\n';
    if (line->descriptor.valid()) output_.err << "  with descriptor " << line->descriptor.get() << '\n';
  }
  return std::move(line.value());
}

// Sends the text unchanged and returns the answer unparsed; diagnose is told the lines are raw.
std::optional<ReceivedLine> HelperSession::exchangeLine(const std::string& text) {
  if (output_.verbose) output_.err << "> " << text << '\n';
  if (auto err = connection_->sendLine(text)) {
    if (output_.verbose) output_.err << "error: " << err->text << '\n';
    fail(diagnose(*err, answered_ ? Stage::LaterRequest : Stage::FirstRequest, vantage_, true));
    return std::nullopt;
  }
  return receive(true);
}

// A line that arrives but does not parse becomes a Communication failure that quotes the line.
std::optional<Response> HelperSession::exchange(Command command) {
  const std::string request = encodeRequest(command);
  if (output_.verbose) output_.err << "> " << request << '\n';
  if (auto err = connection_->sendLine(request)) {
    if (output_.verbose) output_.err << "error: " << err->text << '\n';
    fail(diagnose(*err, answered_ ? Stage::LaterRequest : Stage::FirstRequest, vantage_));
    return std::nullopt;
  }
  auto line = receive(false);
  if (!line) return std::nullopt;
  auto response = parseResponse(line->text);
  if (!response.ok()) {
    fail({ExitStatus::Communication, "the tunnel helper's answer is not a protocol version " +
                                         std::to_string(ProtocolVersion) + " response (" + response.error().text +
                                         "): " + line->text});
    return std::nullopt;
  }
  // parseResponse never fills the descriptor, so the one that came with the line is moved over
  // here.
  response->descriptor = std::move(line->descriptor);
  return std::move(response.value());
}

// Any line after "stop" is a protocol breach; otherwise true only for end of stream, so a timeout
// or socket error also gives false.
bool HelperSession::awaitClose() {
  auto line = connection_->receiveLine();
  if (line.ok()) {
    output_.err << "quorvel-tun-client: unexpected: the helper sent more after \"stop\": " << line->text << '\n';
    return false;
  }
  if (output_.verbose) output_.err << "end of stream: " << line.error().text << '\n';
  return line.error().endOfStream;
}

// The summary is printed before any check, so it appears even for a bad descriptor; the descriptor
// stays owned by `prepared`.
bool checkTunnelDescriptor(const Response& prepared, const Output& output) {
  output.out << "tunnel " << prepared.interface << ", MTU " << prepared.mtu << ", physical "
             << prepared.physicalInterface << " (index " << prepared.physicalIndex << ") via " << prepared.gateway
             << '\n';
  auto problem = [&](const std::string& text) {
    output.err << "quorvel-tun-client: " << text << '\n';
    return false;
  };
  if (!prepared.descriptor.valid()) {
    return problem("the response to \"prepare\" came without a descriptor");
  }
  int fd = prepared.descriptor.get();
  auto name = tunnelInterfaceName(fd);
  if (!name.ok()) {
    return problem("descriptor " + std::to_string(fd) + ": " + name.error().text);
  }
  if (name.value() != prepared.interface) {
    return problem("descriptor " + std::to_string(fd) + " belongs to " + name.value() + ", not " + prepared.interface);
  }
  if (!isNonBlocking(fd)) {
    return problem("descriptor " + std::to_string(fd) + " is in blocking mode");
  }
  output.out << "  descriptor " << fd << ": tunnel " << name.value() << ", non-blocking\n";
  return true;
}

// busy and recovery_error are printed even when the helper refuses, and a refusal then gives
// Failed.
int runStatus(const std::string& socketPath, const Output& output) {
  HelperSession helper(socketPath, output);
  if (auto failed = helper.connect()) return exitCode(*failed);
  auto response = helper.exchange(Command::Ping);
  if (!response) return exitCode(helper.failure().status);
  output.out << "busy: " << (response->busy ? "true" : "false") << '\n';
  output.out << "recovery_error: " << (response->recoveryError.empty() ? "none" : response->recoveryError) << '\n';
  if (!response->ok) {
    output.err << "quorvel-tun-client: the helper refused \"ping\": " << response->error << '\n';
    return exitCode(ExitStatus::Failed);
  }
  return exitCode(ExitStatus::Ok);
}

// The lines share one connection and go in order; the first failure ends the run, and a descriptor
// that came along is closed when `line` goes out of scope.
int runRaw(const std::string& socketPath, const std::vector<std::string>& lines, const Output& output) {
  HelperSession helper(socketPath, output);
  if (auto failed = helper.connect()) return exitCode(*failed);
  for (const auto& text : lines) {
    auto line = helper.exchangeLine(text);
    if (!line) return exitCode(helper.failure().status);
    // The answers themselves are the output, one a line, ready for a JSON tool; the trace of
    // --verbose goes to standard error.
    output.out << line->text << '\n';
    if (line->descriptor.valid()) output.err << "quorvel-tun-client: the answer came with a descriptor\n";
  }
  return exitCode(ExitStatus::Ok);
}

// The stop signals are set up before connecting, so a run that cannot catch them never takes a
// lease.
int runLease(const std::string& socketPath, const LeaseOptions& options, const Output& output) {
  StopSignals signals;
  if (!signals.valid()) {
    output.err << "quorvel-tun-client: cannot catch SIGINT and SIGTERM\n";
    return exitCode(ExitStatus::Failed);
  }
  HelperSession helper(socketPath, output);
  if (auto failed = helper.connect()) return exitCode(*failed);

  auto prepared = helper.exchange(Command::Prepare);
  if (!prepared) return exitCode(helper.failure().status);
  if (!prepared->ok) {
    // A "busy" refusal gets its own diagnosis; any other refusal quotes the helper's error.
    if (prepared->reason == "busy") return exitCode(helper.fail(busyTunnel()));
    return exitCode(helper.fail({ExitStatus::Failed, "the helper could not prepare a tunnel: " + prepared->error}));
  }
  // The helper keeps the tunnel as long as the lease lasts, whatever the client does with its
  // copy; a check that fails still ends the lease with "stop" below.
  bool healthy = checkTunnelDescriptor(prepared.value(), output);

  // A tunnel whose descriptor failed the check is never activated.
  if (healthy && options.activate) {
    auto activated = helper.exchange(Command::Activate);
    if (!activated) return exitCode(helper.failure().status);
    if (!activated->ok) {
      // The helper has ended the session and rolled back.
      return exitCode(helper.fail({ExitStatus::Failed, "the helper could not activate the tunnel (it has undone "
                                                       "its changes and ended the lease): " + activated->error}));
    }
    output.out << "active: traffic and DNS go into " << prepared->interface << '\n';
  }

  // With seconds 0 the deadline is time_point::max, and nextPing, always finite, sets the poll
  // timeout. With seconds 25 and interval 10, pings go at about 10 s and 20 s, and the lease ends
  // at 25 s.
  auto deadline = options.seconds > 0 ? Clock::now() + std::chrono::seconds(options.seconds) : Clock::time_point::max();
  auto nextPing = Clock::now() + std::chrono::seconds(options.pingInterval);
  if (healthy) {
    output.out << "holding the lease" << (options.seconds > 0 ? " for " + std::to_string(options.seconds) + " s" : "")
               << ", ping every " << options.pingInterval << " s; Ctrl-C stops\n";
  }
  while (healthy) {
    // The helper never speaks unasked, so a readable socket between pings means it has closed
    // the connection: the lease is over (physical network changed, helper stopping, ...).
    pollfd waits[2] = {{signals.fd(), POLLIN, 0}, {helper.connection().socket(), POLLIN, 0}};
    // EINTR counts as an early wake-up, and 0 (time out) falls through to the clock checks below.
    int ready = ::poll(waits, 2, millisecondsUntil(std::min(deadline, nextPing)));
    if (ready < 0 && errno != EINTR) {
      output.err << "quorvel-tun-client: poll failed\n";
      return exitCode(ExitStatus::Communication);
    }
    // A signal is checked before the socket, so Ctrl-C still ends the lease with "stop" even when
    // the socket is also readable.
    if (waits[0].revents != 0) {
      output.out << "interrupted: ending the lease\n";
      break;
    }
    if (waits[1].revents != 0) {
      auto line = helper.connection().receiveLine();
      if (line.ok()) {
        return exitCode(helper.fail({ExitStatus::Communication,
                                     "the tunnel helper spoke unasked, which it never does: " + line->text}));
      }
      if (output.verbose) output.err << "end of stream: " << line.error().text << '\n';
      // Reading here finds end of stream or an error, diagnosed as a later request.
      return exitCode(helper.fail(diagnose(line.error(), Stage::LaterRequest, helper.vantage())));
    }
    // The deadline comes before the ping, so a lease that is due to end does not send one more
    // ping.
    if (Clock::now() >= deadline) {
      output.out << options.seconds << " s are over: ending the lease\n";
      break;
    }
    if (Clock::now() >= nextPing) {
      auto pong = helper.exchange(Command::Ping);
      if (!pong) return exitCode(helper.failure().status);
      if (!pong->ok) return exitCode(helper.fail({ExitStatus::Failed, "the helper refused \"ping\": " + pong->error}));
      // Measured from after the answer, so pings are at least pingInterval apart even when answers
      // are slow.
      nextPing = Clock::now() + std::chrono::seconds(options.pingInterval);
    }
  }

  // Our copy of the descriptor keeps the interface alive; a packet engine would close it when
  // it stops, before giving the tunnel back.
  prepared->descriptor.reset();
  // Sent even when the check failed, so the helper undoes the lease in every case that reaches
  // here.
  auto stopped = helper.exchange(Command::Stop);
  if (!stopped) return exitCode(helper.failure().status);
  if (!stopped->ok) {
    return exitCode(helper.fail({ExitStatus::Failed, "the helper could not undo the lease: " + stopped->error}));
  }
  if (!helper.awaitClose()) return exitCode(ExitStatus::Communication);
  output.out << "the lease is given back\n";
  // An unhealthy lease gives Failed even though it was given back cleanly.
  return exitCode(healthy ? ExitStatus::Ok : ExitStatus::Failed);
}

}  // namespace quorvel::client
