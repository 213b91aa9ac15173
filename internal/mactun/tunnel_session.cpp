#include "mactun/tunnel_session.hpp"

#include <cerrno>
#include <deque>
#include <optional>
#include <poll.h>
#include <system_error>
#include <thread>

#include "mactun/control_protocol.hpp"
#include "mactun/logger.hpp"
#include "mactun/network_interfaces.hpp"
#include "mactun/recovery.hpp"

namespace mactun {
namespace {

using Clock = CancelScope::Clock;

// Joins a thread when the session lets go of it, on every way out.
class JoiningThread {
 public:
  JoiningThread() = default;
  JoiningThread(JoiningThread&&) = default;
  JoiningThread& operator=(JoiningThread&& other) {
    join();
    t_ = std::move(other.t_);
    return *this;
  }
  ~JoiningThread() { join(); }

  // Starts `f` on a new thread. The system may refuse one for a moment (threads or memory run
  // out): that is the error then, and the session copes instead of the daemon.
  template <typename F>
  static Result<JoiningThread> start(F&& f) {
    JoiningThread t;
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

// Request lines as they arrive, taken apart without ever waiting: readLine's framing (one byte
// per receive call, nothing read past a line feed, 4096 bytes without one are too many) kept
// across polls, and decodeRequest. Decoded requests wait here until the session takes them up.
// The socket is read only while fewer than ReadAhead wait, so a client that sends ahead is read
// as far ahead as a reader with a one-slot queue and one request in hand would read it.
class RequestReader {
 public:
  static constexpr std::size_t ReadAhead = 2;

  bool hasRoom() const { return pending_.size() < ReadAhead; }

  // Reads what the socket holds until a request is complete, the socket would wait, or there is
  // no room; the caller comes back while the socket stays readable. Stopping at a complete line
  // spares a receive call that would only find the socket empty. A failure ends the session
  // without a response: end of stream, a failed read, an overlong or invalid line.
  Error readAvailable(ControlConnection& connection) {
    while (hasRoom()) {
      const std::optional<unsigned char> byte = MACTUN_TRY(connection.readByteNow());
      if (!byte) return Error();
      if (*byte != '\n') {
        line_.push_back(static_cast<char>(*byte));
        if (line_.size() > MaxRequestLine) return Error::msg("control message too large");
        continue;
      }
      pending_.push_back(MACTUN_TRY(decodeRequest(line_)));
      line_.clear();
      return Error();
    }
    return Error();
  }

  std::optional<Request> next() {
    if (pending_.empty()) return std::nullopt;
    Request request = std::move(pending_.front());
    pending_.pop_front();
    return request;
  }

 private:
  std::string line_;
  std::deque<Request> pending_;
};

class Session {
 public:
  Session(Daemon& state, const SessionSystem& system, const CancelScope& signalScope, ControlConnection connection)
      : state_(state),
        system_(system),
        signalScope_(signalScope),
        scope_(signalScope.child()),
        connection_(std::move(connection)) {}

  void run();

 private:
  struct Outcome {
    Outcome(Error failure = Error(), int descriptor = -1) : failure(std::move(failure)), descriptor(descriptor) {}
    Error failure;
    int descriptor;
  };

  // One poll of the loop and what it found; false when the session ends without a response.
  bool waitOnce();
  // Handles one request and answers it; false when the session ends.
  bool answer(const Request& request);
  // Ends the scope and closes the connection at once, as every end without a response does.
  void endSession();

  Outcome prepare(Response& response);
  Outcome prepareClaimed(Response& response);
  Outcome activate();
  Outcome stop();
  // Runs `request` (which runs tools) on this thread while a helper keeps the connection.
  Outcome whileConnectionKept(const std::function<Outcome()>& request);
  void keepConnection(const CancelScope& requestOver);

  bool checkDue() const { return nextTick_ && !checkDone_ && Clock::now() >= *nextTick_; }
  void startCheck();
  bool finishCheck();
  void advanceTick();

  // Rolls the transaction back (if any), records the outcome, drops it and closes the tunnel.
  Error endLease();
  void cleanUp();

  Daemon& state_;
  const SessionSystem& system_;
  const CancelScope signalScope_;
  const CancelScope scope_;
  ControlConnection connection_;
  RequestReader reader_;
  Clock::time_point leaseDeadline_;

  std::optional<NetworkTransaction> transaction_;
  std::optional<TunnelFile> tunnel_;
  PhysicalNetwork prepared_;
  bool claimed_ = false;
  bool activated_ = false;

  // The physical-network watch, armed by a successful "prepare". A check in flight runs on
  // `check_`, which fires `checkDone_` when it has written `checkPassed_`.
  std::optional<Clock::time_point> nextTick_;
  JoiningThread check_;
  std::optional<CancelScope> checkDone_;
  bool checkPassed_ = true;
};

void Session::run() {
  // The lease clock starts with the connection: the first request is due within it too.
  leaseDeadline_ = Clock::now() + system_.leaseTimeout;
  // A response that waits for a client that does not read gives way to the daemon's stop. The
  // loop waits on the daemon's stop directly rather than on the session's own scope: nothing
  // else ends that scope while the loop waits, and the session needs no descriptor of its own.
  connection_.setCancelFd(signalScope_.waitFd());
  for (;;) {
    // The watch's check and a request that runs tools never overlap, so that a session has one
    // helper thread at most. Nothing is lost by it: activation reads the physical network itself
    // when it begins, a check that fell due while a request ran goes first once it is over (so a
    // change during an activation ends the lease before any later request is answered), and a
    // request waits only for the one netstat of a check.
    if (checkDue()) startCheck();
    if (!checkDone_) {
      if (std::optional<Request> request = reader_.next()) {
        // A request read ahead is not taken up after the daemon's stop, as the poll would not.
        if (scope_.done()) {
          endSession();
          break;
        }
        if (!answer(*request)) break;
        continue;
      }
    }
    if (!waitOnce()) {
      endSession();
      break;
    }
  }
  cleanUp();
}

bool Session::waitOnce() {
  const bool reading = reader_.hasRoom();
  std::optional<Clock::time_point> wake;
  if (reading) wake = leaseDeadline_;
  if (nextTick_ && !checkDone_ && (!wake || *nextTick_ < *wake)) wake = nextTick_;
  // A negative descriptor is left out by poll.
  pollfd fds[3] = {{signalScope_.waitFd(), POLLIN, 0},
                   {reading ? connection_.fd() : -1, POLLIN, 0},
                   {checkDone_ ? checkDone_->waitFd() : -1, POLLIN, 0}};
  if (::poll(fds, 3, pollTimeoutMs(wake)) < 0 && errno != EINTR) return false;

  if (scope_.done()) return false;
  if (checkDone_ && checkDone_->done() && !finishCheck()) return false;
  if (reading) {
    // An expired lease ends the session even when a request has just arrived.
    if (Clock::now() >= leaseDeadline_) return false;
    if (fds[1].revents != 0 && reader_.readAvailable(connection_)) return false;
  }
  return true;
}

bool Session::answer(const Request& request) {
  Response response = newResponse();
  Outcome result;
  const std::string& command = request.command;
  if (command == "prepare") {
    result = prepare(response);
  } else if (command == "activate") {
    result = activate();
  } else if (command == "stop") {
    result = stop();
  }  // "ping": the status alone
  if (scope_.done()) {
    // The connection's keeper or the daemon's stop ended the session meanwhile: no response.
    endSession();
    return false;
  }
  if (result.failure) {
    response.ok = false;
    response.error = result.failure.text();
  }
  const DaemonStatus status = state_.status();
  response.busy = status.busy;
  response.recoveryError = status.recoveryError;
  if (writeResponse(connection_, result.descriptor, response)) return false;
  leaseDeadline_ = Clock::now() + system_.leaseTimeout;
  return !(command == "stop" || (result.failure && claimed_));
}

void Session::endSession() {
  scope_.cancel();
  connection_.close();
}

Session::Outcome Session::whileConnectionKept(const std::function<Outcome()>& request) {
  // Fired when the request is over, and with the session's scope (the daemon's stop, too).
  const CancelScope requestOver = scope_.child();
  if (requestOver.waitFd() < 0) return Error::msg("keep connection: no descriptor left");
  auto keeper = MACTUN_TRY(JoiningThread::start([this, requestOver] { keepConnection(requestOver); }));
  const Outcome result = request();
  requestOver.cancel();
  keeper.join();
  return result;
}

// The helper's part while a request runs: what the loop would do with the connection, and what
// a closer does when the session's scope ends. It owns the connection and the reader until the
// request is over.
void Session::keepConnection(const CancelScope& requestOver) {
  const int overFd = requestOver.waitFd();
  for (;;) {
    if (requestOver.done()) {
      if (scope_.done()) connection_.close();
      return;
    }
    const bool reading = reader_.hasRoom();
    pollfd fds[2] = {{overFd, POLLIN, 0}, {reading ? connection_.fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, reading ? pollTimeoutMs(leaseDeadline_) : -1) < 0 && errno != EINTR) break;
    if (requestOver.done() || !reading) continue;
    if (Clock::now() >= leaseDeadline_) break;
    if (fds[1].revents != 0 && reader_.readAvailable(connection_)) break;
  }
  // The end of the session: a running activation's tool is killed by its runner at once.
  endSession();
}

Session::Outcome Session::prepare(Response& response) {
  if (claimed_) return Error::msg("tunnel already prepared");
  if (!state_.claim()) {
    response.reason = "busy";
    return Error::msg("another tunnel session is active");
  }
  claimed_ = true;
  return whileConnectionKept([this, &response] { return prepareClaimed(response); });
}

Session::Outcome Session::prepareClaimed(Response& response) {
  const Error recovered = system_.recoverNetwork();
  state_.recoveryResult(recovered);
  if (recovered) return recovered;

  prepared_ = MACTUN_TRY(system_.currentPhysical());
  MACTUN_TRY(system_.rejectCompetingTunnel());

  tunnel_ = MACTUN_TRY(system_.createUTUN());
  response.interface = tunnel_->name;
  const std::int64_t index = MACTUN_TRY(system_.interfaceIndex(tunnel_->name));

  Journal initial;
  initial.version = ProtocolVersion;
  initial.interface = tunnel_->name;
  initial.interfaceIndex = index;
  transaction_ = system_.newTransaction(std::move(initial), prepared_);
  MACTUN_TRY(transaction_->configure(system_.systemRunner()));

  response.mtu = TunnelMTU;
  response.physicalInterface = prepared_.interface;
  response.physicalIndex = prepared_.index;
  response.gateway = prepared_.gateway;
  // The first check one period from now.
  nextTick_ = Clock::now() + system_.watchPeriod;
  return {Error(), tunnel_->file.get()};
}

Session::Outcome Session::activate() {
  if (!transaction_) return Error::msg("prepare required");
  if (activated_) return {};
  leaseDeadline_ = Clock::now() + system_.activationTimeout;
  return whileConnectionKept([this]() -> Outcome {
    const PhysicalNetwork physical = MACTUN_TRY(system_.currentPhysical());
    if (!(physical == prepared_)) return Error::msg("physical network changed");
    MACTUN_TRY(transaction_->activate(system_.scopedRunner(scope_)));
    activated_ = true;
    return {};
  });
}

Session::Outcome Session::stop() {
  if (!transaction_) return endLease();  // runs no tool
  return whileConnectionKept([this] { return Outcome(endLease()); });
}

// The watch's check runs on a helper thread of its own, never on the loop's: its netstat must not
// keep the loop from the socket, and the lease's own tools stay the only ones this thread runs.
// It never overlaps a request that runs tools (see run), so a session has one helper at most.
void Session::startCheck() {
  CancelScope done = CancelScope::background().child();
  Result<JoiningThread> thread = Error::msg("no descriptor left");
  if (done.waitFd() >= 0) {
    thread = JoiningThread::start([this, done] {
      checkPassed_ = system_.physicalUnchanged(prepared_);
      done.cancel();
    });
  }
  if (!thread.ok()) {
    // Out of threads or descriptors for a moment: the next tick checks.
    advanceTick();
    return;
  }
  check_ = std::move(*thread);
  checkDone_ = done;
}

bool Session::finishCheck() {
  check_.join();
  checkDone_.reset();
  if (!checkPassed_) {
    logLine("physical network changed; ending tunnel lease");
    return false;
  }
  advanceTick();
  return true;
}

void Session::advanceTick() { nextTick_ = nextWatchTick(*nextTick_, system_.watchPeriod, Clock::now()); }

Error Session::endLease() {
  Error rolledBack;
  if (transaction_) {
    // The session scope may have ended: only the system runner lets the rollback run to its end.
    rolledBack = transaction_->rollback(system_.systemRunner());
    state_.recoveryResult(rolledBack);
    transaction_.reset();
  }
  tunnel_.reset();
  return rolledBack;
}

void Session::cleanUp() {
  // After "stop" there is nothing left to roll back: endLease has run already.
  const Error rolledBack = endLease();
  if (rolledBack) logLine("tunnel rollback failed: " + rolledBack.text());
  if (claimed_) {
    state_.release();
    claimed_ = false;
  }
  connection_.close();
  scope_.cancel();
  check_.join();
}

}  // namespace

SessionSystem productionSessionSystem() {
  SessionSystem system;
  system.recoverNetwork = [] { return recoverNetwork(); };
  system.currentPhysical = [] { return currentPhysical(mactun::systemRunner()); };
  system.rejectCompetingTunnel = [] { return rejectCompetingTunnel(mactun::systemRunner()); };
  system.createUTUN = [] { return createUTUN(); };
  system.interfaceIndex = [](const std::string& name) -> Result<std::int64_t> {
    const InterfaceStatus found = MACTUN_TRY(systemInterfaces().lookup(name));
    return found.index;
  };
  system.newTransaction = [](Journal initial, PhysicalNetwork physical) {
    return newTransaction(std::move(initial), std::move(physical));
  };
  system.scopedRunner = [](const CancelScope& scope) { return contextRunner(scope); };
  system.systemRunner = [] { return mactun::systemRunner(); };
  system.physicalUnchanged = [](const PhysicalNetwork& prepared) {
    const Result<PhysicalNetwork> now = currentPhysical(mactun::systemRunner());
    return now.ok() && *now == prepared;
  };
  return system;
}

void handle(Daemon& state, const SessionSystem& system, const CancelScope& signalScope, ControlConnection connection) {
  Session s(state, system, signalScope, std::move(connection));
  s.run();
}

}  // namespace mactun
