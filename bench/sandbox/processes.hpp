// The processes of the whole-process figures: the helper's daemon, started as launchd would,
// and client processes running as the authorized user, talking to the bench through a pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>
#include <functional>
#include <optional>
#include <string>

namespace bench {

inline constexpr uid_t ClientUID = 501;
inline constexpr const char* SocketPath = "/var/run/com.quorvel.vpn.tunnel/control.sock";
inline constexpr const char* JournalPath = "/Library/Application Support/QuorvelVPN-Tunnel/recovery.json";

// What /proc says about a process.
struct ProcessFootprint {
  long rssKiB = 0;      // VmRSS
  long anonKiB = 0;     // RssAnon: what the process itself dirtied
  long fileKiB = 0;     // RssFile: mapped program and libraries
  long privateKiB = 0;  // Private_Clean + Private_Dirty of smaps_rollup: pages no other process shares
  long threads = 0;
  long descriptors = 0;  // entries of /proc/PID/fd
};
ProcessFootprint footprintOf(pid_t pid);
// User and system CPU time of the whole process so far (ended threads included), microseconds.
// Counted in clock ticks (10 ms): for long spans such as the lease cycles.
std::int64_t cpuMicrosOf(pid_t pid);
// User and system CPU time of the children that `pid` has waited for (its tools), in
// microseconds (clock-tick resolution: meant for sums over many runs).
std::int64_t reapedChildrenCpuMicrosOf(pid_t pid);
// The time the process's live threads have spent on a CPU, user and system alike, in
// nanoseconds, from the scheduler's own accounting (/proc/PID/task/*/schedstat): precise enough
// to give the CPU time of one request. Threads that ended are not counted.
std::int64_t cpuNanosOf(pid_t pid);

// The CPU time a process spends between two readings: the live threads' nanoseconds while the
// same threads lived at both readings, else the whole process's clock ticks (a thread that ended
// in between takes its time out of the thread sum).
class CpuSpan {
 public:
  explicit CpuSpan(pid_t pid);
  // Nanoseconds since the span began.
  std::int64_t nanos() const;

 private:
  pid_t pid_;
  std::vector<pid_t> threads_;
  std::int64_t threadNanos_;
  std::int64_t processMicros_;
};

// `quorvel-tun-helper serve --uid 501`, output to `logPath`.
class DaemonProcess {
 public:
  // Starts it and waits until its control socket accepts connections (at most 10 s).
  // startupMicros: from just before the fork to the first accepted connect().
  static std::optional<DaemonProcess> start(const std::string& helper, const std::string& logPath);
  DaemonProcess(DaemonProcess&& other) noexcept;
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  std::int64_t startupMicros() const { return startupMicros_; }
  // SIGTERM (a clean stop) or SIGKILL (a crash); waits for the end. Returns the wait status.
  int stop(int signal);

 private:
  DaemonProcess(pid_t pid, std::int64_t startup) : pid_(pid), startupMicros_(startup) {}
  pid_t pid_ = -1;
  std::int64_t startupMicros_ = 0;
};

// A forked child running as ClientUID, with one line-oriented pipe each way.
class ClientProcess {
 public:
  class Channel {
   public:
    Channel(int in, int out) : in_(in), out_(out) {}
    void send(const std::string& line) const;
    // The next line, without its line feed; nullopt at end of file.
    std::optional<std::string> receive();
    void closeAll();

   private:
    int in_, out_;
    std::string buffered_;
  };

  // `body` runs in the child after it dropped to ClientUID; its return value is the exit status.
  static std::optional<ClientProcess> start(const std::function<int(Channel&)>& body);
  ClientProcess(ClientProcess&& other) noexcept;
  ClientProcess& operator=(ClientProcess&&) = delete;
  ~ClientProcess();

  Channel& link() { return link_; }
  // Waits for the child's end; its exit status, or -1.
  int wait();

 private:
  ClientProcess(pid_t pid, int in, int out) : pid_(pid), link_(in, out) {}
  pid_t pid_ = -1;
  Channel link_;
};

// Runs a command line through the shell (simctl set-up); false unless it exits with 0.
bool shell(const std::string& command);

}  // namespace bench
