/*
 * Starts, watches and ends the benchmark's processes on Linux, reading their figures from /proc. A
 * daemon is forked with a nearly empty environment and output to a log file. Its start counts as
 * done at the first accepted connect to the control socket, and its handle kills and reaps it
 * unless it was stopped. Client processes are forked with a pipe each way, drop to ClientUID and
 * run a callback whose result is their exit status. CpuSpan pairs the precise per-thread schedstat
 * sum with the coarser clock-tick count from /proc/PID/stat as a fallback.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <sstream>
#include <thread>

#include "clock.hpp"

namespace bench {
namespace {

// Opens a new socket on every call and closes it again, so repeated polling leaves no descriptors
// behind; strncpy stops one byte short so the zeroed last byte of sun_path stays a terminator.
bool canConnect() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath, sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int waitFor(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupted the wait; any other failure returns status 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

// A /proc file that cannot be read leaves its fields at zero, and an error while listing fd ends
// the count early.
ProcessFootprint footprintOf(pid_t pid) {
  ProcessFootprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "VmRSS:") f.rssKiB = value;
    if (key == "RssAnon:") f.anonKiB = value;
    if (key == "RssFile:") f.fileKiB = value;
    if (key == "Threads:") f.threads = value;
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") f.privateKiB += value;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  return f;
}

namespace {

// Fields 14 and 15 (or 16 and 17, with `children`) of /proc/PID/stat, in microseconds.
std::int64_t statCpuMicros(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  const int first = children ? 16 : 14;
  for (int i = 3; fields >> field; ++i) {
    if (i == first) utime = std::stoll(field);
    if (i == first + 1) {
      stime = std::stoll(field);
      break;
    }
  }
  // Ticks to microseconds, e.g. 250 ticks at 100 ticks per second give 250 * 1000000 / 100 =
  // 2,500,000.
  return (utime + stime) * 1000000 / ::sysconf(_SC_CLK_TCK);
}

}  // namespace

std::int64_t cpuMicrosOf(pid_t pid) { return statCpuMicros(pid, false); }

std::int64_t reapedChildrenCpuMicrosOf(pid_t pid) { return statCpuMicros(pid, true); }

namespace {

std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ids.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
  }
  // Sorted so that CpuSpan::nanos can compare two listings whatever order the directory returns.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

CpuSpan::CpuSpan(pid_t pid)
    : pid_(pid), threads_(threadsOf(pid)), threadNanos_(cpuNanosOf(pid)), processMicros_(cpuMicrosOf(pid)) {}

std::int64_t CpuSpan::nanos() const {
  const std::int64_t threadNanos = cpuNanosOf(pid_);
  // Example: a start of 5,000,000 ns and a reading of 7,500,000 ns with the same threads gives
  // 2,500,000; if a thread ended or the sum fell, the tick difference times 1000 is used instead.
  if (threadsOf(pid_) == threads_ && threadNanos >= threadNanos_) return threadNanos - threadNanos_;
  return (cpuMicrosOf(pid_) - processMicros_) * 1000;
}

std::int64_t cpuNanosOf(pid_t pid) {
  std::int64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    long long onCpu = 0;
    // The first schedstat field is the task's on-CPU nanoseconds; a task that ended between the
    // listing and the open adds nothing.
    if (in >> onCpu) total += onCpu;
  }
  return total;
}

std::optional<DaemonProcess> DaemonProcess::start(const std::string& helper, const std::string& logPath) {
  const std::int64_t begin = monoMicros();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    if (log < 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // launchd's environment: nearly empty.
    char* const env[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), nullptr};
    ::execle(helper.c_str(), helper.c_str(), "serve", "--uid", "501", static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  // Made before polling so that an early return on timeout destroys it, which sends SIGKILL and
  // reaps the child.
  DaemonProcess daemon(pid, 0);
  while (!canConnect()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child was already reaped by waitpid, so the pid is cleared to keep the destructor from
      // killing or waiting on it.
      daemon.pid_ = -1;
      return std::nullopt;
    }
    if (monoMicros() - begin > 10'000'000) return std::nullopt;  // `daemon` kills it
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  daemon.startupMicros_ = monoMicros() - begin;
  return daemon;
}

DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), startupMicros_(other.startupMicros_) {}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

int DaemonProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const int status = waitFor(pid_);
  // Cleared so the destructor does nothing after a stop; a second stop returns -1.
  pid_ = -1;
  return status;
}

void ClientProcess::Channel::send(const std::string& line) const {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(out_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero write ends the send silently, leaving the rest of the line unwritten.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Whole lines come from buffered_ first, e.g. a buffer of "a\nb" returns "a" and keeps "b"; at end
// of file an incomplete tail stays buffered and nullopt is returned.
std::optional<std::string> ClientProcess::Channel::receive() {
  for (;;) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ClientProcess::Channel::closeAll() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

std::optional<ClientProcess> ClientProcess::start(const std::function<int(Channel&)>& body) {
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these pipe ends out of any program the child later executes.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // Groups and GID are dropped before the UID, since after setuid the process could no longer
    // change them; the GID is set to ClientUID's value.
    if (::setgroups(0, nullptr) != 0 || ::setgid(ClientUID) != 0 || ::setuid(ClientUID) != 0) ::_exit(126);
    Channel link(toChild[0], fromChild[1]);
    ::_exit(body(link));
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return std::nullopt;
  }
  // The parent reads from fromChild[0] and writes to toChild[1].
  return ClientProcess(pid, fromChild[0], toChild[1]);
}

ClientProcess::ClientProcess(ClientProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), link_(other.link_) {
  other.link_ = Channel(-1, -1);
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

int ClientProcess::wait() {
  // The pipes close before the wait so a child blocked on reading its pipe sees end of file and
  // can exit.
  link_.closeAll();
  if (pid_ <= 0) return -1;
  const int status = waitFor(pid_);
  pid_ = -1;
  // A child ended by a signal yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace bench
