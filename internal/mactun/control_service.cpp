#include "mactun/control_service.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/peer_credentials.hpp"
#include "mactun/recovery.hpp"
#include "mactun/root_files.hpp"
#include "mactun/system_calls.hpp"
#include "mactun/termination_signals.hpp"
#include "mactun/tool_records.hpp"

namespace mactun {
namespace {

// The listening socket. Closing it removes the socket path, once, however often it is closed.
class Listener {
 public:
  [[gnu::cold]] static Result<Listener> listen(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return Error::sys(ENAMETOOLONG, "listen unix " + path);
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    UniqueFD fd = MACTUN_TRY(sys::socket(AF_UNIX, SOCK_STREAM, 0));
    MACTUN_TRY(sys::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, "listen unix " + path));
    Listener l(std::move(fd), path);
    MACTUN_TRY(sys::listen(l.fd_.get(), SOMAXCONN, "listen unix " + path));
    // Non-blocking: a client that leaves between poll and accept must not park the accept loop,
    // which also has to notice SIGTERM.
    MACTUN_TRY(setNonBlocking(l.fd_.get()));
    return l;
  }
  Listener(Listener&&) = default;
  ~Listener() { close(); }
  int fd() const { return fd_.get(); }
  void close() {
    if (!fd_) return;
    static_cast<void>(sys::unlink(path_));
    fd_.reset();
  }

 private:
  Listener(UniqueFD fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFD fd_;
  std::string path_;
};

// The connection tasks: at most `limit` at once. Finished threads are joined as soon as the
// accept loop comes round, and all of them before the daemon closes its listener and lock.
class SessionGroup {
 public:
  explicit SessionGroup(std::size_t limit) : limit_(limit) {}
  ~SessionGroup() { waitAll(); }

  // Starts `task` unless `limit` tasks are running or the system cannot start another thread
  // just now; false then. The task may own what it needs (a connection): it is moved in.
  template <typename Task>
  bool tryStart(Task&& task) {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    if (running_ >= limit_) return false;
    tasks_.emplace_back();
    auto it = std::prev(tasks_.end());
    try {
      it->thread = std::thread([this, it, task = std::forward<Task>(task)]() mutable {
        task();
        std::lock_guard<std::mutex> lock(mu_);
        it->finished = true;
        --running_;
        idle_.notify_all();
      });
    } catch (const std::system_error&) {
      // Out of threads or memory for a moment: this one connection is refused, not the daemon.
      tasks_.erase(it);
      return false;
    }
    ++running_;
    return true;
  }

  void waitAll() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
    reapLocked();
  }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      // The thread has done all its work but may not have returned yet; join waits for that.
      it->thread.join();
      it = tasks_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
  std::size_t running_ = 0;
  const std::size_t limit_;
};

bool outOfResources(const Error& err) {
  return err.is(EMFILE) || err.is(ENFILE) || err.is(ENOBUFS) || err.is(ENOMEM);
}

// One descriptor held in reserve, so that the accept loop can still take a connection off the
// queue (and close it at once) when the process has run out of descriptors. Otherwise the
// waiting connection would keep the listener readable and the loop spinning.
class SpareDescriptor {
 public:
  SpareDescriptor() { reopen(); }
  // Refuses one waiting connection; false when there was no spare to give up.
  bool refuse(int listeningSocket) {
    if (!fd_) {
      reopen();
      if (!fd_) return false;
    }
    fd_.reset();
    const bool refused = sys::accept(listeningSocket).ok();  // closed at once
    // Taken again only now that the refused connection has given its number back: the next
    // connection waiting finds the process just as full, and is refused the same way.
    reopen();
    return refused;
  }

 private:
  void reopen() {
    auto opened = sys::open("/dev/null", O_RDONLY);
    fd_ = opened.ok() ? std::move(*opened) : UniqueFD();
  }
  UniqueFD fd_;
};

// Waits a little before the next accept, or until a signal asks the daemon to stop.
void pauseAccepting(int signalFD, int scopeFD) {
  constexpr int RetryAfterMs = 100;
  pollfd fds[2] = {{signalFD, POLLIN, 0}, {scopeFD, POLLIN, 0}};
  static_cast<void>(sys::poll(std::span(fds, scopeFD >= 0 ? 2 : 1), RetryAfterMs));
}

}  // namespace

ServiceEnvironment productionServiceEnvironment() {
  ServiceEnvironment env;
  env.runtimeDirectory = std::string(RuntimeDirectory);
  env.stateDirectory = std::string(StateDirectory);
  env.socketPath = std::string(ControlSocketPath);
  env.lockPath = std::string(DaemonLockPath);
  env.recoverNetwork = [] { return recoverNetwork(); };
  env.sessions = productionSessionSystem();
  return env;
}

Error serveWith(std::uint32_t allowedUID, const ServiceEnvironment& env) {
  if ((env.requireRoot && ::geteuid() != 0) || allowedUID == 0) {
    return Error::msg("helper must run as root for a non-root user");
  }
  MACTUN_TRY(ensureRootDirectory(env.runtimeDirectory));
  MACTUN_TRY(sys::chmod(env.runtimeDirectory, 0755));
  MACTUN_TRY(ensureRootDirectory(env.stateDirectory));
  MACTUN_TRY(sys::chmod(env.stateDirectory, 0700));

  const auto lock = MACTUN_TRY(daemonLock(env.lockPath));  // released last, when it goes out of scope
  // A tool that a killed daemon left running could still change the network after recovery.
  const std::string toolRecords = toolRecordDirectory(env.runtimeDirectory);
  MACTUN_TRY(endEarlierTools(toolRecords));
  const ToolRecording recording(toolRecords);  // ends before the lock is released
  if (Error err = env.recoverNetwork()) return Error::wrap("previous tunnel recovery failed: ", err);
  MACTUN_TRY(removeOwnedSocket(env.socketPath));

  Listener listening = MACTUN_TRY(Listener::listen(env.socketPath));
  MACTUN_TRY(sys::chmod(env.socketPath, 0600));
  MACTUN_TRY(sys::chown(env.socketPath, allowedUID, 0));

  std::unique_ptr<TerminationSignals> signals = MACTUN_TRY(TerminationSignals::catchThem());
  const CancelScope signalScope = CancelScope::background().child();
  Daemon state(allowedUID);
  Error acceptFailure;
  {
    SessionGroup sessions(MaxSessions);
    SpareDescriptor spare;
    for (;;) {
      pollfd fds[3] = {{listening.fd(), POLLIN, 0}, {signals->fd(), POLLIN, 0}, {signalScope.waitFD(), POLLIN, 0}};
      if (Error failed = sys::poll(fds, -1).error()) {
        acceptFailure = failed;
        break;
      }
      if (fds[1].revents != 0 || fds[2].revents != 0) {
        signalScope.cancel();
        // The socket path disappears at once; sessions roll back while the lock is still held.
        listening.close();
        break;
      }
      auto accepted = sys::accept(listening.fd());
      if (!accepted.ok()) {
        // A client that gave up between poll and accept is no failure of the daemon.
        const Error err = accepted.error();
        if (err.is(ECONNABORTED) || err.is(EAGAIN) || err.is(EWOULDBLOCK)) continue;
        if (outOfResources(err)) {
          // Descriptors or memory run out for a moment: refuse the connection waiting, then
          // carry on serving the sessions that have them.
          if (!spare.refuse(listening.fd())) pauseAccepting(signals->fd(), signalScope.waitFD());
          continue;
        }
        acceptFailure = err;
        break;
      }
      auto uid = peerUID(accepted->get());
      if (!uid.ok() || *uid != allowedUID) continue;  // closed without a word
      auto connection = ControlConnection::adopt(std::move(*accepted));
      if (!connection.ok()) continue;
      sessions.tryStart([&state, &env, &signalScope, connection = std::move(*connection)]() mutable {
        handle(state, env.sessions, signalScope, std::move(connection));
      });
      // When the group is full the connection is dropped here, closed without a word.
    }
    // Clean-up: end every session's scope, wait until all have rolled back, then the listener
    // and finally the lock.
    signalScope.cancel();
    signals.reset();
    sessions.waitAll();
  }
  listening.close();
  return acceptFailure;
}

Error serve(std::uint32_t allowedUID) { return serveWith(allowedUID, productionServiceEnvironment()); }

}  // namespace mactun
