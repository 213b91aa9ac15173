#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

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

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MACTUN_TESTDATA_DIR) + "/macos-tools/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string helperPath() { return MACTUN_HELPER_BINARY; }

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

void SandboxTest::SetUp() {
  if (!insideSandbox()) GTEST_SKIP() << "runs inside macos-sandbox (ctest -L e2e, as root)";
  simctl({"reset"});
  simctl({"log", "--clear"});
}

}  // namespace e2e
