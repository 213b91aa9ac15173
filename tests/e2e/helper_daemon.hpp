// The real daemon and a bare-socket client for the flows that attack it: start and stop
// `quorvel-tun-helper serve`, connect to its control socket as any user, send arbitrary bytes
// and read back exactly what came, ancillary descriptors included, and read the daemon's
// descriptor, thread and memory figures from /proc.
//
// Header-only so that each flow program stays one source file.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"

// In a namespace of its own: the shared harness has its own daemon helpers with the same names.
namespace e2e::abuse {

inline const std::string RuntimeDirectory = "/var/run/com.quorvel.vpn.tunnel";
inline const std::string ControlSocket = RuntimeDirectory + "/control.sock";
inline const std::string DaemonLockFile = RuntimeDirectory + "/daemon.lock";
inline const std::string StateDirectory = "/Library/Application Support/QuorvelVPN-Tunnel";
inline const std::string JournalFile = StateDirectory + "/recovery.json";
inline const std::string IdlePong = R"({"version":2,"ok":true})";

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline bool isSocketOwnedBy(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

inline bool hasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Leaves no trace of an earlier daemon: runtime and state directories gone.
inline void removeDaemonFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(RuntimeDirectory, ignored);
  std::filesystem::remove_all(StateDirectory, ignored);
}

// `quorvel-tun-helper serve --uid 501`, running until stop() or destruction (SIGKILL then).
class Daemon {
 public:
  explicit Daemon(const RunOptions& options = {})
      : staleSocket_(socketInode()), process_({helperPath(), "serve", "--uid", std::to_string(ClientUID)}, options) {}

  // True once this daemon's socket is there for the client (not one that a killed daemon left);
  // false when the daemon ended instead.
  bool waitServing() {
    const auto ready = [&] { return isSocketOwnedBy(ControlSocket, ClientUID) && socketInode() != staleSocket_; };
    eventually([&] { return ready() || hasExited(process_.pid()); });
    return !hasExited(process_.pid()) && ready();
  }
  pid_t pid() const { return process_.pid(); }
  bool alive() const { return !hasExited(process_.pid()); }
  // SIGTERM, then the daemon's exit status and everything it wrote.
  Outcome stop() {
    ::kill(process_.pid(), SIGTERM);
    return process_.wait(HangBound);
  }
  Outcome kill() {
    ::kill(process_.pid(), SIGKILL);
    return process_.wait(HangBound);
  }
  std::string output() { return process_.output(); }

 private:
  static ino_t socketInode() {
    struct stat st {};
    return ::lstat(ControlSocket.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  ino_t staleSocket_;
  Background process_;
};

// A daemon started after a clean slate; fails the test when it does not come up.
inline std::unique_ptr<Daemon> startDaemon(const RunOptions& options = {}) {
  auto daemon = std::make_unique<Daemon>(options);
  EXPECT_TRUE(daemon->waitServing()) << daemon->output();
  return daemon;
}

// Connects to `path` as `uid`: a child process with that identity connects and hands the socket
// back over a socket pair, so the kernel records `uid` as the peer while this process (root)
// uses the socket. Returns the socket, or the connect error.
struct Connected {
  Fd socket;
  int error = 0;
};

inline Connected connectAs(uid_t uid, const std::string& path = ControlSocket) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {Fd(), errno};
  Fd ours(pair[0]), theirs(pair[1]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = 0;
    int s = -1;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      error = errno;
    } else {
      s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) error = errno;
    }
    iovec iov{&error, sizeof error};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (error == 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    ::sendmsg(theirs.get(), &msg, MSG_NOSIGNAL);
    ::_exit(0);
  }
  theirs.reset();
  if (pid < 0) return {Fd(), errno};
  int error = EIO;
  iovec iov{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Fd socket;
  if (::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC) == static_cast<ssize_t>(sizeof error)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        socket.reset(fd);
      }
    }
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (error != 0) return {Fd(), error};
  if (!socket) return {Fd(), EIO};
  return {std::move(socket), 0};
}

inline std::string requestLine(std::string_view command) {
  return R"({"version":2,"command":")" + std::string(command) + "\"}\n";
}

inline bool sendBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One connection to the control socket, read exactly: what arrived, and whether the daemon
// closed it.
class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(Fd socket) : socket_(std::move(socket)) {}
  static RawClient connect(uid_t uid = ClientUID) {
    Connected c = connectAs(uid);
    EXPECT_EQ(c.error, 0) << std::strerror(c.error);
    return RawClient(std::move(c.socket));
  }

  int fd() const { return socket_.get(); }
  bool send(std::string_view bytes) { return sendBytes(socket_.get(), bytes); }

  // The next line without its line feed; nullopt when the connection ended (or the time ran out)
  // first. A partial line stays in `pending()`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = HangBound) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string out = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return out;
      }
      if (!receive(deadline)) return std::nullopt;
    }
  }

  // The next response, decoded; null when the connection ended first or the line is no JSON.
  Json ask(std::string_view command, std::chrono::milliseconds timeout = HangBound) {
    if (!send(requestLine(command))) return nullptr;
    return response(timeout);
  }
  Json response(std::chrono::milliseconds timeout = HangBound) {
    auto text = line(timeout);
    if (!text) return nullptr;
    return Json::parse(*text, nullptr, false);
  }

  // Everything until the daemon closes the connection; `closed` false when time ran out first.
  struct Rest {
    std::string bytes;
    bool closed = false;
  };
  Rest rest(std::chrono::milliseconds timeout = HangBound) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (receive(deadline)) {
    }
    Rest out{std::move(pending_), eof_};
    pending_.clear();
    return out;
  }

  const std::string& pending() const { return pending_; }
  bool ended() const { return eof_; }
  // Descriptors that came as ancillary data, oldest first.
  std::vector<Fd>& descriptors() { return descriptors_; }

 private:
  // Receives once; false at end of stream, on error or when the deadline passed.
  bool receive(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[4096];
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          descriptors_.emplace_back(fd);
        }
      }
      if (n <= 0) {
        eof_ = true;  // end of stream, or reset by the daemon: either way it is gone
        return false;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  Fd socket_;
  std::string pending_;
  bool eof_ = false;
  std::vector<Fd> descriptors_;
};

// The simulated network as the helper changes it: both routing tables and every service. Routes
// that a tool added through a tunnel interface that no longer exists are left out: macOS drops
// them with the interface, and the simulator only notices at its next run.
inline Json networkOf(const Json& state) {
  Json routes = Json::array();
  for (const auto& route : state["routes"]) {
    const std::string netif = route.value("netif", "");
    const bool vanished = route.value("fromTool", false) && netif.rfind("utun", 0) == 0 &&
                          ::if_nametoindex(netif.c_str()) != route.value("ifindex", 0u);
    if (!vanished) routes.push_back(route);
  }
  return Json{{"routes", routes}, {"services", state["services"]}};
}
inline Json currentNetwork() { return networkOf(simState()); }
// How the network differs from `before`, as a JSON patch: "[]" when it is the same.
inline std::string networkChangesSince(const Json& before) { return Json::diff(before, currentNetwork()).dump(); }

// What the kernel says about a process.
struct ProcessFigures {
  std::size_t descriptors = 0;
  long threads = 0;
  long rssKiB = 0;
  std::size_t children = 0;
};

inline long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline ProcessFigures figuresOf(pid_t pid) {
  namespace fs = std::filesystem;
  ProcessFigures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++f.descriptors;
  f.threads = statusField(pid, "Threads");
  f.rssKiB = statusField(pid, "VmRSS");
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t child; in >> child;) ++f.children;
  }
  return f;
}

inline std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
  return out << f.descriptors << " descriptors, " << f.threads << " threads, " << f.rssKiB << " KiB resident, "
             << f.children << " children";
}

// Starts every test without a daemon's files and with the default network.
class DaemonTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    removeDaemonFiles();
  }
  void TearDown() override {
    if (insideSandbox()) removeDaemonFiles();
  }
};

}  // namespace e2e::abuse
