#include "mactun/tunnel_session.hpp"

#include <array>
#include <optional>
#include <poll.h>
#include <system_error>
#include <thread>

#include "mactun/control_protocol.hpp"
#include "mactun/logger.hpp"
#include "mactun/network_interfaces.hpp"
#include "mactun/recovery.hpp"
#include "mactun/system_calls.hpp"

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

// What the session does after one step of its loop.
enum class Next {
  Continue,
  End,        // in order: the clean-up rolls back, then closes the connection
  EndAtOnce,  // without a response: the session's scope ends and the connection closes now
};

// What one wait on the client found.
enum class ClientState {
  Open,  // nothing that ends the session: a request may have come, a wake-up may have fired
  Lost,  // the client left, sent a line that is refused, or let the lease run out
};

// The session's side of its client: the connection, its framer, the requests read ahead and the
// lease clock. It has one holder at a time and is moved to it: the session's loop, or the keeper
// while a request runs tools.
class Client {
 public:
  // A client that sends ahead is read as far ahead as a reader with a one-slot queue and one
  // request in hand would read it.
  static constexpr std::size_t ReadAhead = 2;

  Client(ControlConnection connection, Clock::time_point leaseDeadline)
      : connection_(std::move(connection)), leaseDeadline_(leaseDeadline) {}

  ControlConnection& connection() { return connection_; }
  // The lease clock restarts: the next request is due within `timeout`.
  void extendLease(Clock::duration timeout) { leaseDeadline_ = Clock::now() + timeout; }

  // The request to take up next; null while none has been read.
  const Request* front() const { return waitingCount_ == 0 ? nullptr : &waiting_[firstWaiting_]; }
  Request take() {
    Request request = std::move(waiting_[firstWaiting_]);
    firstWaiting_ = (firstWaiting_ + 1) % ReadAhead;
    --waitingCount_;
    return request;
  }

  // One wait of whoever holds the client, shared by the session's loop and the keeper: until the
  // socket has bytes, the lease runs out, a `wake` descriptor becomes readable (negative ones are
  // left out) or `wakeAt` comes; then it reads what arrived. The socket is read only while fewer
  // than ReadAhead requests wait, and not when a wake descriptor fired: the holder looks at that
  // first, and the bytes stay for the next step.
  ClientState step(std::array<int, 2> wake, std::optional<Clock::time_point> wakeAt) {
    const bool reading = waitingCount_ < ReadAhead;
    if (reading && (!wakeAt || leaseDeadline_ < *wakeAt)) wakeAt = leaseDeadline_;
    std::array<pollfd, 3> fds = {{{wake[0], POLLIN, 0}, {wake[1], POLLIN, 0}, {reading ? connection_.fd() : -1, POLLIN, 0}}};
    if (!sys::poll(fds, pollTimeoutMs(wakeAt)).ok()) return ClientState::Lost;
    if (fds[0].revents != 0 || fds[1].revents != 0 || !reading) return ClientState::Open;
    // An expired lease ends the session even when a request has just arrived.
    if (Clock::now() >= leaseDeadline_) return ClientState::Lost;
    if (fds[2].revents != 0 && readAvailable()) return ClientState::Lost;
    return ClientState::Open;
  }

  // The end of the session without a response: its scope ends and the connection closes now.
  void endAtOnce(const CancelScope& session) {
    session.cancel();
    connection_.close();
  }

 private:
  // Reads what the socket holds, one byte per receive call, until a request is complete, the
  // socket would wait, or there is no room; the holder comes back while the socket stays
  // readable. Stopping at a complete line spares a receive call that would only find the socket
  // empty. A failure ends the session: end of stream, a failed read, a refused line.
  Error readAvailable() {
    while (waitingCount_ < ReadAhead) {
      const std::optional<unsigned char> byte = MACTUN_TRY(connection_.receiveByte());
      if (!byte) return Error();
      const char c = static_cast<char>(*byte);
      RequestFramer::Step step = framer_.feed(std::string_view(&c, 1));
      switch (step.verdict) {
        case RequestFramer::Verdict::More: continue;
        case RequestFramer::Verdict::Request:
          waiting_[(firstWaiting_ + waitingCount_++) % ReadAhead] = std::move(step.request);
          return Error();
        case RequestFramer::Verdict::Refused: return step.refusal;
      }
    }
    return Error();
  }

  ControlConnection connection_;
  RequestFramer framer_;
  // The requests read ahead, oldest first, in a ring that never allocates.
  std::array<Request, ReadAhead> waiting_;
  std::size_t firstWaiting_ = 0;
  std::size_t waitingCount_ = 0;
  Clock::time_point leaseDeadline_;
};

// Holds the client while the session's thread runs a request's tools, doing what the loop would:
// it reads ahead, and when the client leaves, sends a refused line or lets the lease run out it
// ends the session at once, so that a running activation's tool is killed by its runner; when the
// daemon stops it closes the connection at once. It takes the client by move when it is made and
// gives it back by move when the request is over; in between nobody else can reach the client.
class Keeper {
 public:
  Keeper(Client client, const CancelScope& session)
      : client_(std::move(client)), session_(session), over_(session.child()) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Starts the keeper's thread. The system may refuse one for a moment (threads, memory or
  // descriptors run out): that is the request's failure then, and the client waits for giveBack.
  Error start() {
    if (over_.waitFD() < 0) return Error::msg("keep connection: no descriptor left");
    thread_ = MACTUN_TRY(JoiningThread::start([this] { keep(); }));
    return Error();
  }

  // Ends the keeping, waits for the thread and gives the client back.
  Client giveBack() {
    over_.cancel();
    thread_.join();
    return std::move(client_);
  }

 private:
  void keep() {
    while (!over_.done()) {
      if (client_.step({over_.waitFD(), -1}, std::nullopt) == ClientState::Lost) {
        client_.endAtOnce(session_);
        return;
      }
    }
    // The request is over, or the session's scope ended it (the daemon's stop): then the
    // connection closes at once, as a closer's would.
    if (session_.done()) client_.connection().close();
  }

  Client client_;
  const CancelScope session_;
  const CancelScope over_;  // fired by giveBack, and with the session's scope
  JoiningThread thread_;
};

class Session {
 public:
  Session(Daemon& state, const SessionSystem& system, const CancelScope& signalScope)
      : state_(state), system_(system), signalScope_(signalScope), scope_(signalScope.child()) {}

  void run(Client client);

 private:
  struct Outcome {
    Outcome(Error failure = Error(), int descriptor = -1) : failure(std::move(failure)), descriptor(descriptor) {}
    Error failure;
    int descriptor;
  };

  // The next request to answer, if one may be taken up now.
  std::optional<Request> takeUp(Client& client) const;
  // One wait of the loop and what it found.
  Next wait(Client& client);
  // Handles one request and answers it.
  Next answer(Client& client, const Request& request);

  // What runs once or twice in a lease, between tool runs, is compiled for size and kept apart
  // from the request loop's code (gnu::cold): its time is the tools'.
  Outcome prepare(Client& client, Response& response);
  [[gnu::cold]] Outcome prepareClaimed(Response& response);
  Outcome activate(Client& client);
  Outcome stop(Client& client);
  // Runs `request` (which runs tools) on this thread while a keeper holds the client.
  Outcome whileKept(Client& client, const std::function<Outcome()>& request);

  bool checkDue() const { return nextTick_ && !checkDone_ && Clock::now() >= *nextTick_; }
  [[gnu::cold]] void startCheck();
  [[gnu::cold]] Next finishCheck();
  void advanceTick();

  // Rolls the transaction back (if any), records the outcome, drops it and closes the tunnel.
  [[gnu::cold]] Error endLease();
  void cleanUp(Client& client);

  Daemon& state_;
  const SessionSystem& system_;
  const CancelScope signalScope_;
  const CancelScope scope_;

  std::optional<NetworkTransaction> transaction_;
  std::optional<TunnelFile> tunnel_;
  PhysicalNetwork prepared_;
  bool claimed_ = false;
  bool activated_ = false;
  StatusCopy status_;

  // The physical-network watch, armed by a successful "prepare". A check in flight runs on
  // `check_`, which fires `checkDone_` when it has written `checkPassed_`.
  std::optional<Clock::time_point> nextTick_;
  JoiningThread check_;
  std::optional<CancelScope> checkDone_;
  bool checkPassed_ = true;
};

void Session::run(Client client) {
  // A response that waits for a client that does not read gives way to the daemon's stop. The
  // loop waits on the daemon's stop directly rather than on the session's own scope: nothing
  // else ends that scope while the loop waits, and the session needs no descriptor of its own.
  client.connection().setCancelFD(signalScope_.waitFD());
  Next next = Next::Continue;
  while (next == Next::Continue) {
    if (checkDue()) startCheck();
    if (std::optional<Request> request = takeUp(client)) {
      // A request read ahead is not taken up after the daemon's stop, as the poll would not.
      next = scope_.done() ? Next::EndAtOnce : answer(client, *request);
    } else {
      next = wait(client);
    }
  }
  if (next == Next::EndAtOnce) client.endAtOnce(scope_);
  cleanUp(client);
}

// The watch's check and a request that runs tools never overlap, so that a session has one helper
// thread at most. Nothing is lost by it: activation reads the physical network itself when it
// begins, a check that fell due while a request ran goes first once it is over (so a change
// during an activation ends the lease before any later request is answered), and a request waits
// only for the one netstat of a check. A "ping" runs no tool and is answered during a check too:
// a client that pings late in its lease must not lose it to a slow netstat.
std::optional<Request> Session::takeUp(Client& client) const {
  const Request* next = client.front();
  if (next == nullptr || (checkDone_ && next->command != "ping")) return std::nullopt;
  return client.take();
}

Next Session::wait(Client& client) {
  std::optional<Clock::time_point> tick;
  if (nextTick_ && !checkDone_) tick = nextTick_;
  const ClientState state = client.step({signalScope_.waitFD(), checkDone_ ? checkDone_->waitFD() : -1}, tick);
  if (scope_.done()) return Next::EndAtOnce;
  if (checkDone_ && checkDone_->done() && finishCheck() != Next::Continue) return Next::EndAtOnce;
  return state == ClientState::Lost ? Next::EndAtOnce : Next::Continue;
}

Next Session::answer(Client& client, const Request& request) {
  Response response = newResponse();
  Outcome result;
  const std::string& command = request.command;
  if (command == "prepare") {
    result = prepare(client, response);
  } else if (command == "activate") {
    result = activate(client);
  } else if (command == "stop") {
    result = stop(client);
  }  // "ping": the status alone
  // The keeper or the daemon's stop ended the session meanwhile: no response.
  if (scope_.done()) return Next::EndAtOnce;
  if (result.failure) {
    response.ok = false;
    response.error = result.failure.text();
  }
  const DaemonStatus& status = state_.status(status_);
  response.busy = status.busy;
  response.recoveryError = status.recoveryError;
  if (writeResponse(client.connection(), result.descriptor, response)) return Next::End;
  client.extendLease(system_.leaseTimeout);
  if (command == "stop" || (result.failure && claimed_)) return Next::End;
  return Next::Continue;
}

Session::Outcome Session::whileKept(Client& client, const std::function<Outcome()>& request) {
  Keeper keeper(std::move(client), scope_);
  if (Error failed = keeper.start()) {
    client = keeper.giveBack();
    return failed;
  }
  const Outcome result = request();
  client = keeper.giveBack();
  return result;
}

Session::Outcome Session::prepare(Client& client, Response& response) {
  if (claimed_) return Error::msg("tunnel already prepared");
  if (!state_.claim()) {
    response.reason = "busy";
    return Error::msg("another tunnel session is active");
  }
  claimed_ = true;
  return whileKept(client, [this, &response] { return prepareClaimed(response); });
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

Session::Outcome Session::activate(Client& client) {
  if (!transaction_) return Error::msg("prepare required");
  if (activated_) return {};
  client.extendLease(system_.activationTimeout);
  return whileKept(client, [this]() -> Outcome {
    const PhysicalNetwork physical = MACTUN_TRY(system_.currentPhysical());
    if (!(physical == prepared_)) return Error::msg("physical network changed");
    MACTUN_TRY(transaction_->activate(system_.scopedRunner(scope_)));
    activated_ = true;
    return {};
  });
}

Session::Outcome Session::stop(Client& client) {
  if (!transaction_) return endLease();  // runs no tool
  return whileKept(client, [this] { return Outcome(endLease()); });
}

// The watch's check runs on a helper thread of its own, never on the loop's: its netstat must not
// keep the loop from the socket, and the lease's own tools stay the only ones this thread runs.
// It never overlaps a request that runs tools (see takeUp), so a session has one helper at most.
void Session::startCheck() {
  CancelScope done = CancelScope::background().child();
  Result<JoiningThread> thread = Error::msg("no descriptor left");
  if (done.waitFD() >= 0) {
    thread = JoiningThread::start([this, done, prepared = prepared_] {
      checkPassed_ = system_.physicalUnchanged(prepared);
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

Next Session::finishCheck() {
  check_.join();
  checkDone_.reset();
  if (!checkPassed_) {
    logLine("physical network changed; ending tunnel lease");
    return Next::EndAtOnce;
  }
  advanceTick();
  return Next::Continue;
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

void Session::cleanUp(Client& client) {
  // After "stop" there is nothing left to roll back: endLease has run already.
  const Error rolledBack = endLease();
  if (rolledBack) logLine("tunnel rollback failed: " + rolledBack.text());
  if (claimed_) {
    state_.release();
    claimed_ = false;
  }
  client.connection().close();
  scope_.cancel();
  check_.join();
}

}  // namespace

[[gnu::cold]] SessionSystem productionSessionSystem() {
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
  // The lease clock starts with the connection: the first request is due within it too.
  Client client(std::move(connection), Clock::now() + system.leaseTimeout);
  Session(state, system, signalScope).run(std::move(client));
}

}  // namespace mactun
