#include "mactun/tunnel_session.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "mactun/logger.hpp"
#include "mactun/network_interfaces.hpp"
#include "mactun/request_queue.hpp"

namespace mactun {
namespace {

// Joins a thread when the session lets go of it, on every way out.
class joiningThread {
 public:
  joiningThread() = default;
  joiningThread(joiningThread&&) = default;
  joiningThread& operator=(joiningThread&& other) {
    join();
    t_ = std::move(other.t_);
    return *this;
  }
  ~joiningThread() { join(); }

  // Starts `f` on a new thread. The system may refuse one for a moment (threads or memory run
  // out): that is the error then, and the session fails instead of the daemon.
  template <typename F>
  static Result<joiningThread> start(F&& f) {
    joiningThread t;
    try {
      t.t_ = std::thread(std::forward<F>(f));
    } catch (const std::system_error& e) {
      return Error::sys(e.code().value(), "start thread");
    }
    return t;
  }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// The reader: decodes request lines into the queue until a read or a decode fails or the scope
// ends, then ends the scope. It never answers: a bad line simply ends the session.
void readRequests(const CancelScope& scope, controlConnection& connection, requestQueue& queue,
                  CancelScope::Clock::duration firstDeadline) {
  connection.setReadDeadline(CancelScope::Clock::now() + firstDeadline);
  for (;;) {
    auto line = readLine(connection);
    if (!line.ok()) break;
    auto request = decodeRequest(*line);
    if (!request.ok()) break;
    if (!queue.put(std::move(*request), scope)) break;
  }
  scope.cancel();
}

class session {
 public:
  session(daemon& state, const sessionSystem& system, CancelScope scope,
          std::shared_ptr<controlConnection> connection)
      : state_(state), system_(system), scope_(std::move(scope)), connection_(std::move(connection)) {}

  void run();

 private:
  struct outcome {
    Error failure;
    int descriptor = -1;
  };

  outcome prepare(Response& response);
  outcome activate();
  outcome stop();
  // Rolls the transaction back (if any), records the outcome, drops it and closes the tunnel.
  Error endLease();
  void cleanUp();
  void extendLease(CancelScope::Clock::duration d) {
    connection_->setReadDeadline(CancelScope::Clock::now() + d);
  }

  daemon& state_;
  const sessionSystem& system_;
  const CancelScope scope_;
  const std::shared_ptr<controlConnection> connection_;

  std::optional<networkTransaction> transaction_;
  std::optional<tunnelFile> tunnel_;
  physicalNetwork prepared_;
  bool claimed_ = false;
  bool activated_ = false;
  joiningThread watch_;
};

void session::run() {
  // The closer: whoever ends the scope (reader, watch, daemon stop), the connection closes, which
  // fails the reader's pending read and any write in progress.
  auto closer = joiningThread::start([scope = scope_, connection = connection_] {
    scope.wait();
    connection->close();
  });
  if (!closer.ok()) {
    // Nothing has happened yet: the connection is refused.
    connection_->close();
    scope_.cancel();
    return;
  }

  auto queue = requestQueue::make();
  Result<joiningThread> reader = Error::msg("no queue");
  if (queue.ok()) {
    reader = joiningThread::start([this, &queue] { readRequests(scope_, *connection_, **queue, system_.leaseTimeout); });
  }
  if (reader.ok()) {
    for (;;) {
      std::optional<Request> request = (*queue)->take(scope_);
      if (!request) break;

      Response response = newResponse();
      outcome result;
      const std::string& command = request->Command;
      if (command == "prepare") {
        result = prepare(response);
      } else if (command == "activate") {
        result = activate();
      } else if (command == "stop") {
        result = stop();
      }  // "ping": the status alone
      if (result.failure) {
        response.OK = false;
        response.Error = result.failure.text();
      }
      state_.addStatus(response);
      if (writeResponse(*connection_, result.descriptor, response)) break;
      extendLease(system_.leaseTimeout);
      if (command == "stop" || (result.failure && claimed_)) break;
    }
  }
  cleanUp();
  // `reader` and `closer` are joined here: the scope has ended and the connection is closed, so
  // both return at once.
}

session::outcome session::prepare(Response& response) {
  if (claimed_) return {Error::msg("tunnel already prepared")};
  if (!state_.claim()) {
    response.Reason = "busy";
    return {Error::msg("another tunnel session is active")};
  }
  claimed_ = true;

  const Error recovered = system_.recoverNetwork();
  state_.recoveryResult(recovered);
  if (recovered) return {recovered};

  auto physical = system_.currentPhysical();
  if (!physical.ok()) return {physical.error()};
  prepared_ = *physical;
  if (Error err = system_.rejectCompetingTunnel()) return {err};

  auto tunnel = system_.createUTUN();
  if (!tunnel.ok()) return {tunnel.error()};
  tunnel_ = std::move(*tunnel);
  response.Interface = tunnel_->name;

  auto index = system_.interfaceIndex(tunnel_->name);
  if (!index.ok()) return {index.error()};

  journal initial;
  initial.Version = ProtocolVersion;
  initial.Interface = tunnel_->name;
  initial.InterfaceIndex = *index;
  transaction_ = system_.newTransaction(std::move(initial), prepared_);
  if (Error err = transaction_->configure()) return {err};

  response.MTU = TunnelMTU;
  response.PhysicalInterface = prepared_.Interface;
  response.PhysicalIndex = prepared_.Index;
  response.Gateway = prepared_.Gateway;

  auto watch = joiningThread::start([scope = scope_, monitor = system_.monitorPhysical, identity = prepared_] {
    monitor(scope, [&scope] { scope.cancel(); }, identity);
  });
  if (!watch.ok()) return {watch.error()};
  watch_ = std::move(*watch);
  return {Error(), tunnel_->file.get()};
}

session::outcome session::activate() {
  if (!transaction_) return {Error::msg("prepare required")};
  if (activated_) return {};
  auto physical = system_.currentPhysical();
  if (!physical.ok()) return {physical.error()};
  if (!(*physical == prepared_)) return {Error::msg("physical network changed")};
  extendLease(system_.activationTimeout);
  transaction_->run = system_.scopedRunner(scope_);
  if (Error err = transaction_->activate()) return {err};
  activated_ = true;
  return {};
}

session::outcome session::stop() { return {endLease()}; }

Error session::endLease() {
  Error outcome;
  if (transaction_) {
    // The session scope may have ended: only the system runner lets the rollback run to its end.
    transaction_->run = system_.systemRunner();
    outcome = transaction_->rollback();
    state_.recoveryResult(outcome);
    transaction_.reset();
  }
  tunnel_.reset();
  return outcome;
}

void session::cleanUp() {
  // After "stop" there is nothing left to roll back: endLease has run already.
  const Error rolledBack = endLease();
  if (rolledBack) logLine("tunnel rollback failed: " + rolledBack.text());
  if (claimed_) {
    state_.release();
    claimed_ = false;
  }
  connection_->close();
  scope_.cancel();
  watch_.join();
}

}  // namespace

sessionSystem productionSessionSystem() {
  sessionSystem system;
  system.recoverNetwork = [] { return recoverNetwork(); };
  system.currentPhysical = [] { return currentPhysical(mactun::systemRunner()); };
  system.rejectCompetingTunnel = [] { return rejectCompetingTunnel(mactun::systemRunner()); };
  system.createUTUN = [] { return createUTUN(); };
  system.interfaceIndex = [](const std::string& name) -> Result<std::int64_t> {
    auto found = systemInterfaces().lookup(name);
    if (!found.ok()) return found.error();
    return found->Index;
  };
  system.newTransaction = [](journal initial, physicalNetwork physical) {
    return newTransaction(std::move(initial), std::move(physical));
  };
  system.scopedRunner = [](const CancelScope& scope) { return contextRunner(scope); };
  system.systemRunner = [] { return mactun::systemRunner(); };
  system.monitorPhysical = [](const CancelScope& scope, const std::function<void()>& fire,
                              const physicalNetwork& prepared) { monitorPhysical(scope, fire, prepared); };
  return system;
}

void handle(daemon& state, const sessionSystem& system, const CancelScope& signalScope,
            const std::shared_ptr<controlConnection>& connection) {
  session s(state, system, signalScope.child(), connection);
  s.run();
}

}  // namespace mactun
