/*
 * Implements launchctl's print, bootout and bootstrap for system/ targets, along with the
 * processes that look after a job. bootstrap reads a plist into a Job. For RunAtLoad or KeepAlive
 * jobs, startJob detaches a supervisor that spawns the daemon and reports both pids back through a
 * pipe. After each exit the supervisor reloads the state through the store, and it acts only while
 * the job's generation still matches, so a job booted out or bootstrapped again is left alone.
 * Waiting for a daemon to stop is returned as afterUnlock work, so the state lock is not held
 * meanwhile.
 */
#include "launchd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "plist.hpp"

namespace macossim {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view DomainPrefix = "system/";

// Uses close_range where the kernel offers it; otherwise it closes descriptors one by one up to
// 1023.
void closeFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
  for (int fd = lowest; fd < 1024; ++fd) ::close(fd);
}

// The daemon itself: a clean process as launchd would start it.
pid_t spawnDaemon(const std::string& label, const Job& job) {
  // The daemon gets this fixed minimal environment, not the supervisor's.
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "XPC_SERVICE_NAME=" + label};
  std::vector<char*> argv, envp;
  for (const auto& a : job.program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The mask and dispositions are reset because the supervisor ignores TERM, INT and HUP, and
  // ignored or blocked signals would otherwise survive execve into the daemon.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::umask(static_cast<mode_t>(job.umask));
  // A failed chdir exits with 126 and a failed execve with 127; the supervisor logs that exit
  // status.
  if (::chdir("/") != 0) ::_exit(126);
  ::execve(argv[0], argv.data(), envp.data());
  ::dprintf(2, "launchd: %s: cannot run %s: %s\n", label.c_str(), argv[0], std::strerror(errno));
  ::_exit(127);
}

void logLine(const std::string& label, const std::string& what) {
  ::dprintf(2, "launchd: %s: %s\n", label.c_str(), what.c_str());
}

// Runs in the supervisor; touches the state only while this generation of the job is loaded.
template <typename F>
bool withJob(const Paths& paths, const std::string& label, std::int64_t generation, F&& f) {
  // Each call opens and loads the store afresh, so the supervisor holds the lock only around f.
  // The result is false when the store fails, the job is gone or its generation differs; otherwise
  // it is f's answer on whether to go on.
  std::string error;
  auto store = Store::open(paths, error);
  if (!store) return false;
  auto state = store->load(error);
  if (!state) return false;
  auto it = state->jobs.find(label);
  if (it == state->jobs.end() || it->second.generation != generation) return false;
  const bool goOn = f(it->second);
  store->save(*state, error);
  return goOn;
}

// Like withJob, but with no job lookup; a failed open or load silently skips f.
template <typename F>
void withState(const Paths& paths, F&& f) {
  std::string error;
  auto store = Store::open(paths, error);
  if (!store) return;
  auto state = store->load(error);
  if (!state) return;
  f(*state);
  store->save(*state, error);
}

[[noreturn]] void supervise(const Paths& paths, const std::string& label, const Job& job, int reportFD) {
  pid_t daemon = spawnDaemon(label, job);
  // Only the first daemon's pid is reported this way; restarts record theirs in the state instead.
  const std::string report = std::to_string(daemon) + " " + std::to_string(::getpid()) + "\n";
  if (::write(reportFD, report.data(), report.size()) < 0) ::_exit(1);
  ::close(reportFD);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
    }
    logLine(label, WIFSIGNALED(status) ? "exited on signal " + std::to_string(WTERMSIG(status))
                                       : "exited with status " + std::to_string(WEXITSTATUS(status)));
    bool stopped = false;
    // Clears the pid and decides whether to restart: only a KeepAlive job that is not being
    // stopped comes back.
    bool again = withJob(paths, label, job.generation, [&](Job& j) {
      j.pid = 0;
      stopped = j.stopping;
      return j.keepAlive && !j.stopping;
    });
    // A bootout that answered "in progress" ends here: launchd forgets the job once it has exited.
    if (stopped) withState(paths, [&](State& st) { st.jobs.erase(label); });
    if (!again) ::_exit(0);
    // The throttle counts from when the previous run started. With a 10 s interval and a 3 s run,
    // the wait is about 7 s; a run longer than the interval restarts at once.
    std::this_thread::sleep_until(started + std::chrono::seconds(job.throttleInterval));
    // The restart is made under the lock after a second generation check, so a bootout during the
    // sleep wins.
    again = withJob(paths, label, job.generation, [&](Job& j) {
      daemon = spawnDaemon(label, j);
      j.pid = daemon;
      ++j.starts;
      return daemon > 0;
    });
    // spawnDaemon returns fork's result, so a failed fork (-1) ends supervision.
    if (!again) ::_exit(0);
  }
}

// Detaches a supervisor (new session, stdin /dev/null, output to the job's log, no inherited
// descriptors, in particular not the state lock) and returns the daemon's and its pids.
bool startJob(const Paths& paths, const std::string& label, const Job& job, long& daemon, long& supervisor) {
  ::mkdir((paths.dir + "/jobs").c_str(), 0777);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  Fd readEnd(report[0]), writeEnd(report[1]);
  // Double fork: the first child starts a new session and exits at once, so the waitpid below
  // returns quickly. The grandchild becomes the supervisor, no longer a child of the caller.
  const pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(writeEnd.get(), 3);
    int null = ::open("/dev/null", O_RDONLY);
    int log = ::open(paths.jobLog(label).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (log < 0) log = null;  // never keep the caller's output pipe open
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    closeFrom(4);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    supervise(paths, label, job, 3);
  }
  // The parent drops its own write end so that read sees end of file, instead of blocking, if the
  // supervisor dies before reporting.
  writeEnd = Fd();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  char buf[64] = {};
  ssize_t n;
  do {
    n = ::read(readEnd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  // One read is taken as the whole report; zero bytes or anything other than two integers is a
  // failed start.
  if (n <= 0 || std::sscanf(buf, "%ld %ld", &daemon, &supervisor) != 2) return false;
  return true;
}

// Sends SIGTERM and polls every 10 ms for up to exitTimeOut seconds, then sends SIGKILL and waits
// at most 5 s more. A pid that is not alive is never signalled.
void stopProcess(long pid, int exitTimeOut) {
  if (!processAlive(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(exitTimeOut);
  while (processAlive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!processAlive(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  const auto killDeadline = std::chrono::steady_clock::now() + 5s;
  while (processAlive(pid) && std::chrono::steady_clock::now() < killDeadline) std::this_thread::sleep_for(10ms);
}

// Stops a daemon from a process of its own that outlives the launchctl run (launchd goes on
// after launchctl has given up waiting): own session, no descriptor of the caller.
void stopDetached(long pid, int exitTimeOut) {
  // Same double fork as startJob: the caller waits only for the short-lived first child, so it
  // returns at once while the grandchild does the stopping.
  const pid_t first = ::fork();
  if (first < 0) return;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    // The standard descriptors go to /dev/null so the caller's output pipes are not kept open.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    closeFrom(3);
    stopProcess(pid, exitTimeOut);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string printJob(const std::string& label, const Job& job) {
  // Liveness is checked against the process itself, so a recorded pid whose daemon has exited
  // prints as not running, without a pid line.
  const bool running = processAlive(job.pid);
  std::string out = "system/" + label + " = {\n";
  out += std::string("\tactive count = ") + (running ? "1" : "0") + "\n";
  out += "\tpath = " + job.path + "\n";
  out += "\ttype = LaunchDaemon\n";
  out += std::string("\tstate = ") + (running ? "running" : "not running") + "\n\n";
  out += "\tprogram = " + (job.program.empty() ? std::string() : job.program[0]) + "\n";
  out += "\targuments = {\n";
  for (const auto& a : job.program) out += "\t\t" + a + "\n";
  out += "\t}\n";
  if (running) out += "\tpid = " + std::to_string(job.pid) + "\n";
  out += "}\n";
  return out;
}

std::optional<std::string> labelOfTarget(const std::string& target) {
  // Only system/<label> with a non-empty label yields a label; anything else is nullopt.
  if (target.rfind(DomainPrefix, 0) != 0 || target.size() == DomainPrefix.size()) return std::nullopt;
  return target.substr(DomainPrefix.size());
}

LaunchctlResult bootstrap(State& s, const Context& ctx, const Paths& paths, const std::string& path) {
  if (ctx.uid != 0) return {{"Bootstrap failed: 1: Operation not permitted\n", 1}, {}};
  bool ok = false;
  const std::string text = readFile(path, ok);
  if (!ok) return {{"Bootstrap failed: 2: No such file or directory\n", 2}, {}};
  auto plist = parsePlist(text);
  const ToolResult ioError{"Bootstrap failed: 5: Input/output error\n", 5};
  if (!plist) return {ioError, {}};
  auto get = [&](const char* key) -> const PlistValue* {
    auto it = plist->find(key);
    return it == plist->end() ? nullptr : &it->second;
  };
  // Label must be a string and ProgramArguments a string array, both non-empty. A key of any other
  // type counts as missing and gives error 5.
  auto* label = get("Label") ? std::get_if<std::string>(get("Label")) : nullptr;
  auto* program = get("ProgramArguments") ? std::get_if<std::vector<std::string>>(get("ProgramArguments")) : nullptr;
  if (!label || label->empty() || !program || program->empty()) return {ioError, {}};
  if (auto held = s.jobs.find(*label); held != s.jobs.end()) {
    const Job& job = held->second;
    const bool busy = job.stopping || (job.heldFor > 0 && job.heldStatus == 37);
    // A held job counts this attempt down and is erased at zero. With heldFor 2, two bootstraps
    // fail, the second erases it, and a third succeeds.
    if (!job.stopping && job.heldFor > 0 && --held->second.heldFor == 0) s.jobs.erase(held);
    if (busy) return {{"Bootstrap failed: 37: Operation already in progress\n", 37}, {}};
    return {ioError, {}};
  }

  Job job;
  job.path = path;
  job.program = *program;
  // Both helpers keep the default when the key is absent or of another type; integers are narrowed
  // to int.
  auto integer = [&](const char* key, int& out) {
    if (auto* v = get(key)) {
      if (auto* n = std::get_if<std::int64_t>(v)) out = static_cast<int>(*n);
    }
  };
  auto boolean = [&](const char* key) {
    auto* v = get(key);
    auto* b = v ? std::get_if<bool>(v) : nullptr;
    return b && *b;
  };
  integer("ExitTimeOut", job.exitTimeOut);
  integer("ThrottleInterval", job.throttleInterval);
  integer("Umask", job.umask);
  job.keepAlive = boolean("KeepAlive");
  // The generation is the current invocation count, so a job bootstrapped again gets a new one and
  // an older supervisor stops touching it.
  job.generation = s.invocations;
  // KeepAlive implies a start at load even without RunAtLoad. A failed start leaves no job
  // recorded.
  if (boolean("RunAtLoad") || job.keepAlive) {
    if (!startJob(paths, *label, job, job.pid, job.supervisor)) return {ioError, {}};
    job.starts = 1;
  }
  s.jobs[*label] = job;
  return {{"", 0}, {}};
}

}  // namespace

LaunchctlResult bootoutNotYet(State& s, const Context& ctx, const Paths& paths, const Args& args, const Fault& fault) {
  // Only a two-argument bootout of a known job that is neither stopping nor held takes the fault
  // path.
  auto label = args.size() == 2 ? labelOfTarget(args[1]) : std::nullopt;
  auto it = label ? s.jobs.find(*label) : s.jobs.end();
  // Nothing to stop, or not root: as without the fault.
  if (ctx.uid != 0 || it == s.jobs.end() || it->second.stopping || it->second.heldFor > 0) {
    return runLaunchctl(s, ctx, paths, args);
  }
  // The real bootout runs and its stop is still returned. A bare Job with only path and program
  // then takes the label, so the next fault.runs calls find it.
  if (fault.action == "hold") {
    Job held;
    held.path = it->second.path;
    held.program = it->second.program;
    LaunchctlResult done = runLaunchctl(s, ctx, paths, args);  // erases the job
    held.heldFor = fault.runs;
    held.heldStatus = fault.status;
    held.generation = -1;  // no supervisor of any generation owns it
    s.jobs[*label] = held;
    return done;
  }
  // in-progress: launchctl stops waiting at once; launchd goes on stopping the job.
  Job& job = it->second;
  // stopping makes later bootouts answer 36 and keeps the supervisor from restarting. If the
  // daemon is already gone, no supervisor will erase the job, so it is erased here.
  job.stopping = true;
  const long pid = job.pid;
  const int exitTimeOut = job.exitTimeOut;
  if (!processAlive(pid)) {
    s.jobs.erase(it);
  }
  // The stop runs detached after unlocking, so launchctl reports 36 without waiting.
  return {{"Boot-out failed: 36: Operation now in progress\n", 36},
          [pid, exitTimeOut](ToolResult&) { stopDetached(pid, exitTimeOut); }};
}

bool processAlive(long pid) {
  if (pid <= 0) return false;
  // Only ESRCH means gone; EPERM still counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A daemon that has ended but is not yet reaped by its parent is gone for launchd's purposes.
  bool ok = false;
  // Without /proc, existence alone counts. The state letter is read after the last ')', since the
  // command name may itself contain ')' or spaces: "42 (sleep) S ..." gives 'S'.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat", ok);
  if (!ok) return true;
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

LaunchctlResult runLaunchctl(State& s, const Context& ctx, const Paths& paths, const Args& args) {
  const ToolResult usage{"Usage: launchctl <subcommand> ... | help [subcommand]\n", 64};
  if (args.empty()) return {usage, {}};
  const std::string& verb = args[0];
  if (verb == "print" && args.size() == 2) {
    auto label = labelOfTarget(args[1]);
    if (!label) return {{"Bad request.\nCould not find domain for " + args[1] + "\n", 113}, {}};
    auto it = s.jobs.find(*label);
    if (it == s.jobs.end())
      return {{"Could not find service \"" + *label + "\" in domain for system\n", 113}, {}};
    const std::string out = printJob(*label, it->second);
    // Printing a held job also counts it down, as bootstrap and bootout do.
    if (it->second.heldFor > 0 && --it->second.heldFor == 0) s.jobs.erase(it);
    return {{out, 0}, {}};
  }
  if (verb == "bootout" && args.size() == 2) {
    auto label = labelOfTarget(args[1]);
    // Root is checked before the lookup, so a non-root caller gets 1 even for an unknown or
    // malformed target.
    if (ctx.uid != 0) return {{"Boot-out failed: 1: Operation not permitted\n", 1}, {}};
    auto it = label ? s.jobs.find(*label) : s.jobs.end();
    if (it == s.jobs.end()) return {{"Boot-out failed: 3: No such process\n", 3}, {}};
    if (it->second.stopping || it->second.heldFor > 0) {
      if (it->second.heldFor > 0 && --it->second.heldFor == 0) s.jobs.erase(it);
      return {{"Boot-out failed: 36: Operation now in progress\n", 36}, {}};
    }
    // The job is copied before erasing; the closure then stops its daemon after the lock is
    // released.
    const Job job = it->second;
    s.jobs.erase(it);
    return {{"", 0}, [job](ToolResult&) {
              stopProcess(job.pid, job.exitTimeOut);
              // The supervisor notices the unload and leaves; wait so no one touches the state after.
              for (int i = 0; i < 200 && processAlive(job.supervisor); ++i) std::this_thread::sleep_for(10ms);
            }};
  }
  if (verb == "bootstrap" && args.size() == 3) {
    // Only the system domain is supported; any other domain gets 125 before the plist is read.
    if (args[1] != "system") return {{"Bootstrap failed: 125: Domain does not support specified action\n", 125}, {}};
    return bootstrap(s, ctx, paths, args[2]);
  }
  return {usage, {}};
}

}  // namespace macossim
