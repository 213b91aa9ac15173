#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace e2e {
namespace {

// Starts the program with both output streams on one pipe; returns the read end.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int& readEnd) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (options.env) {
    for (const auto& e : *options.env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execve(cargv[0], cargv.data(), options.env ? cenv.data() : environ);
    ::dprintf(2, "cannot run %s: %s\n", cargv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return -1;
  }
  readEnd = pipefd[0];
  return pid;
}

int decodeStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads until end of output or the deadline; true when the output ended.
bool drain(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

Outcome finish(pid_t pid, int fd, std::string collected, std::chrono::milliseconds timeout) {
  Outcome out;
  out.output = std::move(collected);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!drain(fd, out.output, deadline)) {
    out.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = decodeStatus(status);
  return out;
}

}  // namespace

RunOptions asUser(uid_t uid) {
  RunOptions o;
  o.uid = uid;
  return o;
}

RunOptions withEnvironment(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
  int fd = -1;
  const pid_t pid = spawn(argv, options, fd);
  if (pid < 0) return {"cannot start " + argv.at(0), -1, false};
  return finish(pid, fd, "", options.timeout);
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
  pid_ = spawn(argv, options, out_);
  if (pid_ >= 0) ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

Background::Background(Background&& o) noexcept
    : pid_(o.pid_), out_(o.out_), collected_(std::move(o.collected_)), result_(std::move(o.result_)) {
  o.pid_ = -1;
  o.out_ = -1;
}

Background::~Background() {
  if (pid_ >= 0 && !result_) wait(0ms);
}

const std::string& Background::output() {
  if (out_ >= 0 && !result_) {
    char buf[8192];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) collected_.append(buf, static_cast<std::size_t>(n));
  }
  return result_ ? result_->output : collected_;
}

Outcome Background::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  if (pid_ < 0) return {"not started", -1, false};
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) & ~O_NONBLOCK);
  result_ = finish(pid_, out_, std::move(collected_), timeout);
  out_ = -1;
  return *result_;
}

Outcome simctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/local/bin/simctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome out = run(argv);
  EXPECT_EQ(out.status, 0) << "simctl failed: " << out.output;
  return out;
}

Json simState() {
  return Json::parse(simctl({"dump"}).output, nullptr, false);
}

std::vector<Json> simLog() {
  std::vector<Json> out;
  std::istringstream in(simctl({"log"}).output);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

std::vector<Json> simLog(const std::string& tool) {
  std::vector<Json> out;
  for (auto& record : simLog())
    if (record.value("tool", "") == tool) out.push_back(std::move(record));
  return out;
}

namespace {

// The tool waits for SIGUSR1 (in sigwait) only after its log record is out: until then the
// signal would end it instead of letting it go on.
bool waitsForGo(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return static_cast<bool>(in >> call) && call == SYS_rt_sigtimedwait;
}

}  // namespace

pid_t waitForPausedTool(std::chrono::milliseconds timeout) {
  pid_t paused = 0;
  eventually([&] {
    paused = 0;
    std::vector<pid_t> resumed;
    const std::vector<Json> log = simLog();
    for (const auto& record : log)
      if (record.value("resumed", false)) resumed.push_back(record.value("pid", 0));
    for (const auto& record : log) {
      const pid_t pid = record.value("pid", 0);
      if (record.value("fault", "") == "pause" && std::find(resumed.begin(), resumed.end(), pid) == resumed.end())
        paused = pid;
    }
    return paused > 0 && waitsForGo(paused);
  }, timeout);
  return paused > 0 && waitsForGo(paused) ? paused : 0;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MACTUN_TESTDATA_DIR) + "/macos-tools/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// /usr/local/bin is, in the sandbox, an overlay kept in memory.
std::string reachableCopy(const std::string& built) {
  if (!insideSandbox()) return built;
  namespace fs = std::filesystem;
  const std::string copy = "/usr/local/bin/" + fs::path(built).filename().string();
  std::error_code ec;
  fs::copy_file(built, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << built << " to " << copy << ": " << ec.message();
    return built;
  }
  return copy;
}

std::string helperPath() {
  static const std::string path = reachableCopy(MACTUN_HELPER_BINARY);
  return path;
}

bool insideSandbox() {
  const char* v = std::getenv("MACOS_SANDBOX");
  return v && std::string(v) == "1";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string clientPath() {
  static const std::string path = reachableCopy(MACTUN_CLIENT_BINARY);
  return path;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Json Reply::json() const {
  if (!line) return Json(Json::value_t::discarded);
  return Json::parse(*line, nullptr, false);
}

ControlConnection ControlConnection::connectAs(uid_t uid, const std::string& path) {
  ControlConnection c;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    c.connectError_ = errno;
    return c;
  }
  // Only the effective UID changes, and only around connect: the saved UID stays 0, so the
  // test gets its rights back at once.
  if (uid != ::geteuid() && ::seteuid(uid) != 0) {
    c.connectError_ = errno;
    return c;
  }
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int saved = errno;
  if (::geteuid() != 0 && ::seteuid(0) != 0) std::abort();  // the rest of the test needs root
  if (rc != 0) {
    c.connectError_ = saved;
    return c;
  }
  c.socket_ = std::move(fd);
  return c;
}

bool ControlConnection::sendLine(const std::string& line) {
  const std::string bytes = line + "\n";
  return socket_.valid() && ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(bytes.size());
}

Reply ControlConnection::receive(std::chrono::milliseconds timeout) {
  Reply reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      reply.line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return reply;
    }
    if (!socket_.valid()) {
      reply.closed = true;
      if (!pending_.empty()) reply.line = std::exchange(pending_, {});  // bytes without a line feed
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{socket_.get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      reply.timedOut = true;
      return reply;
    }
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        reply.descriptor.reset(fd);
      }
    }
    if (n <= 0) {
      // End of stream, or a reset when the helper closed with our request unread. A complete
      // line received before it is still returned first.
      socket_.reset();
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

Reply ControlConnection::request(const std::string& command, std::chrono::milliseconds timeout) {
  // A send that fails needs no report of its own: the helper has closed the connection, and
  // receive says so.
  sendLine(Json({{"version", 2}, {"command", command}}).dump());
  return receive(timeout);
}

bool waitUntilTunnelFree(std::string* lastAnswer, std::chrono::milliseconds timeout) {
  std::string answer;
  const bool free = eventually([&answer] {
    ControlConnection probe = ControlConnection::connectAs(ClientUID);
    answer = probe.request("ping").line.value_or("(closed)");
    const Json response = Json::parse(answer, nullptr, false);
    return response.is_object() && !response.value("busy", false);  // "busy" is left out when false
  }, timeout);
  if (lastAnswer) *lastAnswer = answer;
  return free;
}

Json routesAndDNS() {
  // The simulator drops the routes of a vanished interface when a tool next runs, as macOS does
  // when a utun closes; a netstat first makes the dump show the table a tool would print.
  run({"/usr/sbin/netstat", "-rn"});
  Json state = simState();
  return {{"routes", state["routes"]}, {"services", state["services"]}};
}

Background startDaemon(uid_t allowedUID) {
  return Background({helperPath(), "serve", "--uid", std::to_string(allowedUID)});
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool waitUntilServing(std::chrono::milliseconds timeout) {
  return eventually([timeout] { return ControlConnection::connectAs(ClientUID).request("ping", timeout).line.has_value(); },
                    timeout);
}

bool waitForSocket(bool present, std::chrono::milliseconds timeout) {
  return eventually([present] { return pathExists(ControlSocketPath) == present; }, timeout);
}

std::string sanitizerReport(const std::string& output) {
  static const char* const markers[] = {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                                        "UndefinedBehaviorSanitizer", "runtime error:"};
  std::string report;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    for (const char* m : markers) {
      if (line.find(m) != std::string::npos) {
        report += line + "\n";
        break;
      }
    }
  }
  return report;
}

void SandboxTest::SetUp() {
  if (!insideSandbox()) GTEST_SKIP() << "runs inside macos-sandbox (ctest -L e2e, as root)";
  simctl({"reset"});
  simctl({"log", "--clear"});
}

}  // namespace e2e
