/*
 * Starts and watches the helper daemon and opens raw clients to its control socket. Daemon runs
 * `serve --uid` in the background. It remembers the inode of any socket already at the control
 * path, so awaitServing can tell the new daemon's socket from one a killed daemon left. Its
 * liveness, children and descriptor counts come from /proc. In RawConnection, receiveOnce is the
 * only reader: it fills pending_ and descriptors_, and line, receive, response and rest all take
 * from those buffers in order. The free helpers ping the daemon until it is idle or serving, probe
 * its lock and parse /proc status files.
 */
#include "daemon_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace e2e {
namespace {

// 0 stands for nothing at the path, or something there that is not a socket.
ino_t socketInode() {
  struct stat st {};
  return ::lstat(ControlSocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// The daemon's socket counts only once it belongs to the client's UID.
bool socketIsTheClients() {
  struct stat st {};
  return ::lstat(ControlSocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ClientUID;
}

// SigCgt is a hex mask in which bit N-1 stands for signal N: SIGTERM is 15, so bit 14 (0x4000).
// Once it is set, a SIGTERM from stop reaches the daemon's handler instead of ending it by
// default.
bool catchesTerm(pid_t pid) {
  const std::string caught = statusField(pid, "SigCgt");
  return !caught.empty() && (std::stoull(caught, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
}

}  // namespace

// staleSocket_ is declared before process_, so it is read before the daemon starts and holds the
// inode of whatever socket was already there.
Daemon::Daemon(const RunOptions& options, AwaitServing await)
    : staleSocket_(socketInode()),
      process_({helperPath(), "serve", "--uid", std::to_string(ClientUID)}, options) {
  if (await == AwaitServing::Yes) awaitServing();
}

bool Daemon::awaitServing() {
  const auto ready = [this] { return socketIsTheClients() && socketInode() != staleSocket_ && catchesTerm(pid()); };
  // eventually stops early if the process dies; the conditions are checked again afterwards, so
  // serving_ is true only when the process is alive and ready at that moment.
  serving_ = eventually([&] { return !alive() || ready(); }) && alive() && ready();
  return serving_;
}

bool Daemon::alive() const {
  // Our child stays in /proc, as a zombie, until we reap it.
  const std::string state = statusField(pid(), "State");
  // An empty state means /proc has no entry: the process was reaped or never existed.
  return !state.empty() && state[0] != 'Z';
}

Outcome Daemon::stop() {
  ::kill(pid(), SIGTERM);
  return process_.wait(HangBound);
}

Outcome Daemon::kill() {
  ::kill(pid(), SIGKILL);
  return process_.wait(HangBound);
}

std::size_t Daemon::descriptorCount() const { return figuresOf(pid()).descriptors; }

// Entries of /proc that are not numbers give 0 from atoi and are skipped.
std::vector<pid_t> Daemon::children() const {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (candidate <= 0) continue;
    const std::string parent = statusField(candidate, "PPid");
    if (!parent.empty() && std::stol(parent) == pid()) out.push_back(candidate);
  }
  return out;
}

std::vector<Json> Daemon::toolRuns() const {
  std::vector<Json> out;
  // Runs are attributed by their ppid; records without one get -1 and never match.
  for (auto& r : simLog())
    if (r.value("ppid", -1) == pid()) out.push_back(std::move(r));
  return out;
}

Json Reply::json() const {
  // No line gives the same discarded value as a line that fails to parse.
  if (!line) return Json(Json::value_t::discarded);
  return Json::parse(*line, nullptr, false);
}

RawConnection RawConnection::connectAs(uid_t uid, const std::string& path) {
  RawConnection c;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and at most sizeof-1 bytes are copied, so a path that is too long is cut short
  // but still ends in a zero byte.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  UniqueFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    c.connectError_ = errno;
    return c;
  }
  // Only this thread's effective IDs change, and only around connect.
  int rc = -1, saved = 0;
  {
    // The identity is put back when this block ends, so only connect runs as the other user. errno
    // is saved inside the block because putting the identity back may change errno.
    std::optional<ThreadActingAs> other;
    if (uid != ::geteuid()) other.emplace(uid);
    if (other && other->error() != 0) {
      c.connectError_ = other->error();
      return c;
    }
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    saved = errno;
  }
  if (rc != 0) {
    c.connectError_ = saved;
    return c;
  }
  c.socket_ = std::move(fd);
  return c;
}

RawConnection RawConnection::connect() {
  RawConnection c = connectAs(ClientUID);
  EXPECT_TRUE(c.connected()) << std::strerror(c.connectError());
  return c;
}

bool RawConnection::send(std::string_view bytes) {
  if (!socket_.valid()) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would end the test. A
    // partial send loops on the rest.
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::receiveOnce(std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  if (ended_ || !socket_.valid()) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{socket_.get(), POLLIN, 0};
    // Once the deadline has passed, poll is skipped, so a timeout of zero or less reports timedOut
    // even when data is waiting.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      return false;
    }
    char buf[4096];
    iovec iov{buf, sizeof buf};
    // Room for up to four descriptors per message. MSG_CMSG_CLOEXEC keeps them from leaking into
    // processes the test starts later.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // Descriptors are kept even when n is 0, before the end is recorded below.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // Payload length over sizeof(int): two descriptors give CMSG_LEN(8) - CMSG_LEN(0) = 8 bytes,
      // so 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        descriptors_.emplace_back(fd);
      }
    }
    if (n <= 0) {
      ended_ = true;  // end of stream, or a reset when the helper closed with our request unread
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> RawConnection::line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool timedOut = false;;) {
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string out = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return out;
    }
    // This does not say whether the connection ended or the time ran out; a partial line stays in
    // pending_.
    if (!receiveOnce(deadline, timedOut)) return std::nullopt;
  }
}

Reply RawConnection::receive(std::chrono::milliseconds timeout) {
  Reply reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      // A complete line received before the end is still returned first.
      reply.line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      break;
    }
    if (ended_ || !socket_.valid()) {
      reply.closed = true;
      if (!pending_.empty()) reply.line = std::exchange(pending_, {});  // bytes without a line feed
      break;
    }
    // A false return without a timeout means the connection ended, so the next pass takes the
    // ended_ branch.
    if (!receiveOnce(deadline, reply.timedOut) && reply.timedOut) return reply;
  }
  // Descriptors are paired with lines by order: the oldest queued descriptor goes with this line.
  // On a timeout the return above leaves the queue as it was.
  if (!descriptors_.empty()) {
    reply.descriptor = std::move(descriptors_.front());
    descriptors_.erase(descriptors_.begin());
  }
  return reply;
}

Reply RawConnection::request(std::string_view command, std::chrono::milliseconds timeout) {
  // A send that fails needs no report of its own: the helper has closed the connection, and
  // receive says so.
  send(requestLine(command));
  return receive(timeout);
}

Json RawConnection::ask(std::string_view command, std::chrono::milliseconds timeout) {
  // Unlike request, a failed send gives null here without reading.
  if (!send(requestLine(command))) return nullptr;
  return response(timeout);
}

Json RawConnection::response(std::chrono::milliseconds timeout) {
  const auto text = line(timeout);
  if (!text) return nullptr;
  return Json::parse(*text, nullptr, false);
}

RawConnection::Rest RawConnection::rest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // Reads until the connection ends or the deadline passes; received descriptors stay queued.
  while (receiveOnce(deadline, timedOut)) {
  }
  Rest out{std::move(pending_), ended_};
  pending_.clear();
  return out;
}

std::string requestLine(std::string_view command) {
  // The command is inserted as it is: "ping" gives {"version":2,"command":"ping"} followed by a
  // line feed.
  return R"({"version":2,"command":")" + std::string(command) + "\"}\n";
}

bool daemonIdle(std::string* lastAnswer) {
  RawConnection probe = RawConnection::connectAs(ClientUID);
  // Each probe is a new connection. If nothing comes back, "(closed)" fails to parse and counts as
  // not idle.
  const std::string answer = probe.request("ping").line.value_or("(closed)");
  if (lastAnswer) *lastAnswer = answer;
  const Json response = Json::parse(answer, nullptr, false);
  // "busy" is left out when false.
  return response.is_object() && response.value("ok", false) && !response.value("busy", false);
}

bool waitUntilIdle(std::string* lastAnswer, std::chrono::milliseconds timeout) {
  return eventually([lastAnswer] { return daemonIdle(lastAnswer); }, timeout);
}

bool waitUntilServing(std::chrono::milliseconds timeout) {
  // Each attempt opens a new connection, and one ping may take as long as the whole wait.
  return eventually([timeout] { return RawConnection::connectAs(ClientUID).request("ping", timeout).line.has_value(); },
                    timeout);
}

bool waitForSocket(bool present, std::chrono::milliseconds timeout) {
  return eventually([present] { return pathExists(ControlSocketPath) == present; }, timeout);
}

bool daemonLockHeld() {
  UniqueFD fd(::open(DaemonLockPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // A non-blocking exclusive flock fails with EWOULDBLOCK only while another descriptor holds the
  // lock. If this call gets the lock, closing fd releases it. A missing lock file gives false.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void removeDaemonFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(RuntimeDirectory, ignored);
  std::filesystem::remove_all(StateDirectory, ignored);
}

ProcessFigures figuresOf(pid_t pid) {
  namespace fs = std::filesystem;
  ProcessFigures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // Counts the entries of /proc/PID/fd; an error ends the count where it stands.
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++f.descriptors;
  const std::string threads = statusField(pid, "Threads");
  const std::string rss = statusField(pid, "VmRSS");
  f.threads = threads.empty() ? -1 : std::stol(threads);
  // -1 marks a field that was absent, for example once the process is gone. stol reads the leading
  // number of "1234 kB".
  f.rssKiB = rss.empty() ? -1 : std::stol(rss);
  // Each thread's children file lists only the children that thread started, so the totals are
  // summed over all tasks.
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::istringstream in(readFile((it->path() / "children").string()));
    for (pid_t child; in >> child;) ++f.children;
  }
  return f;
}

std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
  return out << f.descriptors << " descriptors, " << f.threads << " threads, " << f.rssKiB << " KiB resident, "
             << f.children << " children";
}

std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // A prefix test with the colon attached, so "State" does not match a longer name that starts
    // with it.
    if (line.rfind(name + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

char processState(pid_t pid) {
  const std::string state = statusField(pid, "State");
  return state.empty() ? 0 : state[0];
}

// Returns the thread ID from the task directory name, or 0 when no thread lists the child.
pid_t threadThatStarted(pid_t pid, pid_t child) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(readFile((task.path() / "children").string()));
    for (pid_t c; children >> c;)
      if (c == child) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// Signal 0 only checks that the target exists; EPERM counts as still there.
bool processGroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace e2e
