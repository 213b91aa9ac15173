#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, UniqueFD& readEnd) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  UniqueFD readSide(pipefd[0]), writeSide(pipefd[1]);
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
    ::dup2(writeSide.get(), 1);
    ::dup2(writeSide.get(), 2);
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
  if (pid < 0) return -1;
  readEnd = std::move(readSide);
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

Outcome finish(pid_t pid, UniqueFD output, std::string collected, std::chrono::milliseconds timeout) {
  Outcome out;
  out.output = std::move(collected);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!drain(output.get(), out.output, deadline)) {
    out.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  output.reset();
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

// The raw system calls: on Linux credentials belong to a thread, and only the C library's wrappers
// carry a change to every thread of the process. -1 leaves the real and saved IDs (root) as they
// are, so that root can be taken back.
ThreadActingAs::ThreadActingAs(uid_t uid) {
  const long unchanged = -1;
  if (::syscall(SYS_setresgid, unchanged, static_cast<long>(uid), unchanged) != 0 ||
      ::syscall(SYS_setresuid, unchanged, static_cast<long>(uid), unchanged) != 0) {
    error_ = errno;
    backToRoot();
  }
}

ThreadActingAs::~ThreadActingAs() { backToRoot(); }

void ThreadActingAs::backToRoot() {
  const long unchanged = -1;
  if (::syscall(SYS_setresuid, unchanged, 0L, unchanged) != 0 || ::syscall(SYS_setresgid, unchanged, 0L, unchanged) != 0)
    std::abort();
}

RunOptions withEnvironment(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
  UniqueFD output;
  const pid_t pid = spawn(argv, options, output);
  if (pid < 0) return {"cannot start " + argv.at(0), -1, false};
  return finish(pid, std::move(output), "", options.timeout);
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
  pid_ = spawn(argv, options, out_);
  if (pid_ >= 0) ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
}

Background::Background(Background&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), collected_(std::move(o.collected_)),
      result_(std::move(o.result_)) {}

Background::~Background() {
  if (pid_ >= 0 && !result_) wait(0ms);
}

const std::string& Background::output() {
  if (out_.valid() && !result_) {
    char buf[8192];
    for (ssize_t n; (n = ::read(out_.get(), buf, sizeof buf)) > 0;) collected_.append(buf, static_cast<std::size_t>(n));
  }
  return result_ ? result_->output : collected_;
}

Outcome Background::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  if (pid_ < 0) return {"not started", -1, false};
  ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) & ~O_NONBLOCK);
  result_ = finish(pid_, std::move(out_), std::move(collected_), timeout);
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

std::string fixture(const std::string& name) { return readFile(std::string(MACTUN_TESTDATA_DIR) + "/macos-tools/" + name); }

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

std::size_t serverEndsOf(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  const std::string suffix = " " + path;
  std::size_t count = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) ++count;
  }
  return count;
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

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

}  // namespace e2e
