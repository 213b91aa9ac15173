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

Result<Connection> openConnection(const std::string& socketPath, std::ostream& out) {
  auto connection = Connection::open(socketPath);
  if (!connection.ok()) {
    out << "error: " << connection.error().text << '\n';
    return connection;
  }
  if (auto err = connection->setReceiveTimeout(ResponseTimeoutSeconds)) {
    out << "error: " << err->text << '\n';
    return *err;
  }
  return connection;
}

void printReceived(const Result<ReceivedLine>& line, std::ostream& out) {
  if (!line.ok()) {
    out << (line.error().endOfStream ? "end of stream: " : "error: ") << line.error().text << '\n';
    return;
  }
  out << "< " << line.value().text << '\n';
  if (line.value().descriptor.valid()) {
    out << "  with descriptor " << line.value().descriptor.get() << '\n';
  }
}

int millisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

Result<Response> exchange(Connection& connection, Command command, std::ostream& out) {
  out << "> " << encodeRequest(command) << '\n';
  if (auto err = connection.send(command)) {
    out << "error: " << err->text << '\n';
    return *err;
  }
  auto line = connection.receiveLine();
  printReceived(line, out);
  if (!line.ok()) {
    return line.error();
  }
  auto response = parseResponse(line->text);
  if (!response.ok()) {
    out << "error: " << response.error().text << '\n';
    return response;
  }
  response->descriptor = std::move(line->descriptor);
  return response;
}

bool checkTunnelDescriptor(const Response& prepared, std::ostream& out) {
  out << "  interface " << prepared.interface << ", MTU " << prepared.mtu << ", physical "
      << prepared.physicalInterface << " (index " << prepared.physicalIndex << ") via " << prepared.gateway
      << '\n';
  if (!prepared.descriptor.valid()) {
    out << "error: the response to \"prepare\" came without a descriptor\n";
    return false;
  }
  int fd = prepared.descriptor.get();
  auto name = tunnelInterfaceName(fd);
  if (!name.ok()) {
    out << "error: descriptor " << fd << ": " << name.error().text << '\n';
    return false;
  }
  if (name.value() != prepared.interface) {
    out << "error: descriptor " << fd << " belongs to " << name.value() << ", not " << prepared.interface << '\n';
    return false;
  }
  if (!isNonBlocking(fd)) {
    out << "error: descriptor " << fd << " is in blocking mode\n";
    return false;
  }
  out << "  descriptor " << fd << ": tunnel " << name.value() << ", non-blocking\n";
  return true;
}

void awaitClose(Connection& connection, std::ostream& out) {
  auto line = connection.receiveLine();
  if (line.ok()) {
    out << "unexpected: the helper sent more after \"stop\"\n";
  }
  printReceived(line, out);
}

int runStatus(const std::string& socketPath, std::ostream& out) {
  auto connection = openConnection(socketPath, out);
  if (!connection.ok()) return 1;
  auto response = exchange(connection.value(), Command::ping, out);
  if (!response.ok()) return 1;
  out << "busy: " << (response->busy ? "true" : "false") << '\n';
  out << "recovery_error: " << (response->recoveryError.empty() ? "none" : response->recoveryError) << '\n';
  return response->ok ? 0 : 1;
}

int runRaw(const std::string& socketPath, const std::vector<std::string>& lines, std::ostream& out) {
  auto connection = openConnection(socketPath, out);
  if (!connection.ok()) return 1;
  for (const auto& text : lines) {
    out << "> " << text << '\n';
    if (auto err = connection->sendLine(text)) {
      out << "error: " << err->text << '\n';
      return 1;
    }
    auto line = connection->receiveLine();
    printReceived(line, out);
    if (!line.ok()) return 1;
  }
  return 0;
}

int runLease(const std::string& socketPath, const LeaseOptions& options, std::ostream& out) {
  StopSignals signals;
  if (!signals.valid()) {
    out << "error: cannot catch SIGINT and SIGTERM\n";
    return 1;
  }
  auto connection = openConnection(socketPath, out);
  if (!connection.ok()) return 1;
  Connection& helper = connection.value();

  auto prepared = exchange(helper, Command::prepare, out);
  if (!prepared.ok() || !prepared->ok) return 1;
  // The helper keeps the tunnel as long as the lease lasts, whatever the client does with its
  // copy; a check that fails still ends the lease with "stop" below.
  bool healthy = checkTunnelDescriptor(prepared.value(), out);

  if (healthy && options.activate) {
    auto activated = exchange(helper, Command::activate, out);
    if (!activated.ok()) return 1;
    if (!activated->ok) return 1;  // the helper has ended the session and rolled back
  }

  auto deadline = options.seconds > 0 ? Clock::now() + std::chrono::seconds(options.seconds) : Clock::time_point::max();
  auto nextPing = Clock::now() + std::chrono::seconds(options.pingInterval);
  if (healthy) {
    out << "holding the lease" << (options.seconds > 0 ? " for " + std::to_string(options.seconds) + " s" : "")
        << ", ping every " << options.pingInterval << " s; Ctrl-C stops\n";
  }
  while (healthy) {
    // The helper never speaks unasked, so a readable socket between pings means it has closed
    // the connection: the lease is over (physical network changed, helper stopping, ...).
    pollfd waits[2] = {{signals.fd(), POLLIN, 0}, {helper.socket(), POLLIN, 0}};
    int ready = ::poll(waits, 2, millisecondsUntil(std::min(deadline, nextPing)));
    if (ready < 0 && errno != EINTR) {
      out << "error: poll failed\n";
      return 1;
    }
    if (waits[0].revents != 0) {
      out << "interrupted: ending the lease\n";
      break;
    }
    if (waits[1].revents != 0) {
      out << "the helper ended the lease\n";
      printReceived(helper.receiveLine(), out);
      return 1;
    }
    if (Clock::now() >= deadline) {
      out << options.seconds << " s are over: ending the lease\n";
      break;
    }
    if (Clock::now() >= nextPing) {
      auto pong = exchange(helper, Command::ping, out);
      if (!pong.ok() || !pong->ok) return 1;
      nextPing = Clock::now() + std::chrono::seconds(options.pingInterval);
    }
  }

  // Our copy of the descriptor keeps the interface alive; a packet engine would close it when
  // it stops, before giving the tunnel back.
  prepared->descriptor.reset();
  auto stopped = exchange(helper, Command::stop, out);
  if (!stopped.ok()) return 1;
  awaitClose(helper, out);
  return stopped->ok && healthy ? 0 : 1;
}

}  // namespace quorvel::client
