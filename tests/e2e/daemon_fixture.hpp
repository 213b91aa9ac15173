// The real daemon, `quorvel-tun-helper serve --uid 501`, and raw connections to its control
// socket: start, stop and kill it, connect as any user, send any bytes and read back exactly
// what came (ancillary descriptors included), and read its processes' figures from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace e2e {

// The answer to a ping while nobody holds the tunnel and no recovery failed.
inline const std::string IdlePong = R"({"version":2,"ok":true})";

enum class AwaitServing { Yes, No };

// `quorvel-tun-helper serve --uid 501`, as launchd runs it, its output collected; SIGKILLed and
// reaped when the object goes away while it still runs.
class Daemon {
 public:
  // Starts it and, unless told not to, waits until it serves or has ended (see awaitServing).
  explicit Daemon(const RunOptions& options = {}, AwaitServing await = AwaitServing::Yes);
  Daemon(Daemon&&) = default;

  // Waits until it serves: its own socket (not one that a killed daemon left) is there for the
  // client, which means it listens, and it catches SIGTERM. False when it ended instead.
  bool awaitServing();
  bool serving() const { return serving_; }
  pid_t pid() const { return process_.pid(); }
  // Running, not yet a zombie.
  bool alive() const;
  // Its end was waited for (stop, kill or wait).
  bool ended() const { return process_.ended(); }
  // SIGTERM, then its end: exit status and everything it wrote.
  Outcome stop();
  // SIGKILL, then its end.
  Outcome kill();
  // Waits for an end it was already driven to.
  Outcome wait(std::chrono::milliseconds timeout = HangBound) { return process_.wait(timeout); }
  // What it wrote so far.
  std::string output() { return process_.output(); }

  // Open descriptors, from /proc.
  std::size_t descriptorCount() const;
  // Processes whose parent it is, zombies included.
  std::vector<pid_t> children() const;
  // The tool runs it made, from the simulator's log, in order.
  std::vector<Json> toolRuns() const;

 private:
  ino_t staleSocket_;
  Background process_;
  bool serving_ = false;
};

// What came back on a control connection: one line, or the end of the connection.
struct Reply {
  std::optional<std::string> line;  // without its line feed (at the close: bytes without one)
  UniqueFD descriptor;              // the descriptor that arrived with the line, if any
  bool closed = false;              // the helper closed the connection (end of stream or reset)
  bool timedOut = false;
  Json json() const;                // the line parsed; a discarded value when there is none
};

// One connection to the control socket, read exactly: lines, the descriptors that came with
// them, and whether the helper closed it.
class RawConnection {
 public:
  RawConnection() = default;
  explicit RawConnection(UniqueFD socket) : socket_(std::move(socket)) {}

  // Connects under the given identity (user and group): the kernel records the peer's
  // credentials at connect time, so the test itself stays root and uses the socket.
  static RawConnection connectAs(uid_t uid, const std::string& path = ControlSocketPath);
  // As the authorized user; fails the test when it cannot connect.
  static RawConnection connect();

  bool connected() const { return socket_.valid(); }
  int connectError() const { return connectError_; }  // errno of a failed connect
  int fd() const { return socket_.get(); }
  void close() { socket_.reset(); }

  // All of `bytes`; false once the helper has closed the connection.
  bool send(std::string_view bytes);
  bool sendLine(const std::string& line) { return send(line + "\n"); }

  // The next line and the descriptor that came with it, or the end of the connection (with
  // any bytes left that had no line feed), or the time running out.
  Reply receive(std::chrono::milliseconds timeout = HangBound);
  // Sends {"version":2,"command":COMMAND} and waits for what comes back.
  Reply request(std::string_view command, std::chrono::milliseconds timeout = HangBound);

  // The next line without its line feed; nullopt when the connection ended (or the time ran
  // out) first. A partial line stays in `pending()`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = HangBound);
  // The response to COMMAND decoded; null when the connection ended first or it is no JSON.
  Json ask(std::string_view command, std::chrono::milliseconds timeout = HangBound);
  Json response(std::chrono::milliseconds timeout = HangBound);
  // Everything until the helper closes the connection; `closed` false when time ran out first.
  struct Rest {
    std::string bytes;
    bool closed = false;
  };
  Rest rest(std::chrono::milliseconds timeout = HangBound);

  const std::string& pending() const { return pending_; }
  bool ended() const { return ended_; }
  // Descriptors that came as ancillary data and were not yet handed out, oldest first.
  std::vector<UniqueFD>& descriptors() { return descriptors_; }

 private:
  // Receives once; false at end of stream, on error or when the deadline passed.
  bool receiveOnce(std::chrono::steady_clock::time_point deadline, bool& timedOut);

  UniqueFD socket_;
  int connectError_ = 0;
  std::string pending_;  // bytes received behind the last line
  bool ended_ = false;
  std::vector<UniqueFD> descriptors_;
};

// {"version":2,"command":COMMAND} and its line feed.
std::string requestLine(std::string_view command);

// Waits until a ping of the authorized user answers that nobody holds the tunnel: a session
// gives the claim back only after its rollback and the close of its tunnel, so the lease is then
// undone in full. `lastAnswer` gets the last answer ("(closed)" when none came).
bool daemonIdle(std::string* lastAnswer = nullptr);
bool waitUntilIdle(std::string* lastAnswer = nullptr, std::chrono::milliseconds timeout = HangBound);
// Waits until the daemon answers a ping of the authorized user: its start-up is complete. For a
// daemon that launchd started, or one started without waiting.
bool waitUntilServing(std::chrono::milliseconds timeout = HangBound);
// Waits until something is at the control socket path (or is gone, with `present` false).
bool waitForSocket(bool present = true, std::chrono::milliseconds timeout = HangBound);
// Whether a process holds the daemon lock right now.
bool daemonLockHeld();
// No trace of an earlier daemon: runtime and state directories gone.
void removeDaemonFiles();

// What the kernel says about a process.
struct ProcessFigures {
  std::size_t descriptors = 0;
  long threads = 0;
  long rssKiB = 0;
  std::size_t children = 0;
};
ProcessFigures figuresOf(pid_t pid);
std::ostream& operator<<(std::ostream& out, const ProcessFigures& f);

// The value of a "Name:\tvalue" line of /proc/PID/status; empty when there is none.
std::string statusField(pid_t pid, const std::string& name);
// The state letter of a process or thread ('R', 'S', 'T' stopped, 'Z', ...); 0 when there is none.
char processState(pid_t pid);
// The thread of `pid` that started the child `child` (the tools a session runs are its thread's).
pid_t threadThatStarted(pid_t pid, pid_t child);
// A process group, or a process, is gone (no member left, zombies included).
bool processGroupGone(pid_t group);
bool processGone(pid_t pid);

}  // namespace e2e
