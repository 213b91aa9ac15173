// macos-sim: one program that answers as /sbin/ifconfig, /sbin/route, /usr/sbin/netstat,
// /usr/sbin/networksetup and /bin/launchctl do on macOS, chosen by the name it was started
// under, plus the control command simctl (also "macos-sim ctl ..."). Each tool run loads the
// simulated Mac under its lock, applies due changes and armed faults, acts, saves, and appends
// one line to the invocation log.
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "control.hpp"
#include "launchd.hpp"
#include "runaway.hpp"
#include "scripted.hpp"
#include "store.hpp"
#include "tool.hpp"

extern char** environ;

namespace macossim {
namespace {

const char* const Tools[] = {"ifconfig", "route", "netstat", "networksetup", "launchctl"};

bool isTool(const std::string& name) {
  for (const char* t : Tools)
    if (name == t) return true;
  return false;
}

std::string baseName(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The descriptors this process was started with, before it opens any of its own: a leaked
// descriptor of the helper shows up here.
Json inheritedDescriptors() {
  Json out = Json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out.push_back(Json{{"fd", fd}, {"target", n > 0 ? std::string(target, static_cast<std::size_t>(n)) : ""}});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["fd"] < b["fd"]; });
  return out;
}

// The thread of our parent that started us: a caller with several threads runs tools from more
// than one (the helper's session and its network watch).
long callerThread() {
  const std::string self = std::to_string(::getpid());
  const std::string tasks = "/proc/" + std::to_string(::getppid()) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return 0;
  long found = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/children").c_str(), "re");
    if (!f) continue;
    char pid[32];
    while (!found && std::fscanf(f, "%31s", pid) == 1)
      if (self == pid) found = std::atol(e->d_name);
    std::fclose(f);
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

Context systemContext() {
  Context ctx;
  ctx.uid = ::geteuid();
  ctx.interfaceIndex = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
  return ctx;
}

void emit(const ToolResult& r) {
  std::FILE* stream = r.status == 0 ? stdout : stderr;
  std::fwrite(r.output.data(), 1, r.output.size(), stream);
  std::fflush(stream);
}

int fatal(const std::string& tool, const std::string& why) {
  std::fprintf(stderr, "%s: simulator: %s\n", tool.c_str(), why.c_str());
  return 70;
}

// The tool proper, for an invocation that no fault answers.
ToolResult act(State& state, const Context& ctx, const Paths& paths, const std::string& tool, const Args& args,
               std::function<void(ToolResult&)>& afterUnlock) {
  if (tool == "route") return runRoute(state, ctx, args);
  if (tool == "netstat") return runNetstat(state, args);
  if (tool == "networksetup") return runNetworksetup(state, ctx, args);
  if (tool == "ifconfig") return runIfconfig(state, ctx, args);
  auto lr = runLaunchctl(state, ctx, paths, args);
  afterUnlock = lr.afterUnlock;
  return lr.result;
}

// The faults that keep a tool from ending as it should. They run without the lock, like a tool
// stuck in the kernel, and are in the log before they start misbehaving.
int misbehave(const Fault& fault, const Paths& paths, Json& record) {
  if (fault.ignoreTerm) ignoreTermination();
  const std::string output = decodeEscapes(fault.output);
  if (fault.action == "hang") {
    record["hang"] = fault.seconds;
    appendLog(paths, record);
    return hangFor(output, fault.seconds);
  }
  if (fault.action == "fork") {
    record["child"] = startLingeringChild(fault.seconds);
    appendLog(paths, record);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    return fault.status;
  }
  if (fault.action == "flood") {
    record["bytes"] = fault.bytes;
    appendLog(paths, record);
    return flood(output, fault.bytes);
  }
  appendLog(paths, record);  // kill-caller, before the tool acts
  killCaller();
  return 1;
}

int runTool(const std::string& tool, const Args& args, char** argv, bool resumed = false) {
  Json record{{"tool", tool}};
  record["argv"] = Json::array();
  for (char** a = argv; *a; ++a) record["argv"].push_back(*a);
  record["fds"] = inheritedDescriptors();
  // What the caller left blocked or ignored reaches every tool it runs.
  record["sigBlocked"] = signalMask("SigBlk");
  record["sigIgnored"] = signalMask("SigIgn");
  record["startMicros"] = realtimeMicros();
  record["startMonoMicros"] = monotonicMicros();
  record["pid"] = ::getpid();
  record["ppid"] = ::getppid();
  const long caller = callerThread();
  record["callerThread"] = caller;
  record["uid"] = ::getuid();
  record["euid"] = ::geteuid();
  record["env"] = Json::array();
  for (char** e = environ; e && *e; ++e) record["env"].push_back(*e);
  if (resumed) record["resumed"] = true;

  const Paths paths = statePaths();
  std::string error;
  auto store = Store::open(paths, error);
  if (!store) return fatal(tool, error);
  auto state = store->load(error);
  if (!state) return fatal(tool, error);
  const Context ctx = systemContext();
  ++state->invocations;
  record["seq"] = state->invocations;
  pruneVanishedInterfaces(*state, ctx);
  const std::string changeErrors = applyDueChanges(*state, tool, args, realtimeMicros());
  if (!changeErrors.empty()) record["changeErrors"] = changeErrors;

  ToolResult result;
  std::function<void(ToolResult&)> afterUnlock;
  bool killCallerAfter = false;
  auto fault = resumed ? std::nullopt : takeFault(*state, tool, args, caller);
  if (caller != 0) state->callers[tool] = caller;
  if (fault && fault->action == "pause") {
    // Held without the lock, then a tool run like any other (logged once more, as resumed).
    if (!store->save(*state, error)) return fatal(tool, error);
    store.reset();
    record["fault"] = fault->action;
    // Held from before the record is in the log, so that a go sent as soon as it is seen waits
    // for awaitGo instead of ending the tool.
    sigset_t go, before;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &go, &before);
    appendLog(paths, record);
    awaitGo();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return runTool(tool, args, argv, true);
  }
  if (fault) {
    record["fault"] = fault->action;
    if (fault->action == "fail" || fault->action == "garbage") {
      result = {decodeEscapes(fault->output), fault->action == "fail" ? fault->status : 0};
    } else if (fault->action == "refuse") {
      result = refuseRoute(args, fault->reason);
    } else if (fault->action == "in-progress" || fault->action == "hold") {
      auto lr = bootoutNotYet(*state, ctx, paths, args, *fault);
      result = lr.result;
      afterUnlock = lr.afterUnlock;
    } else if (fault->action == "kill-caller" && fault->after) {
      result = act(*state, ctx, paths, tool, args, afterUnlock);
      killCallerAfter = true;
    } else if (fault->action == "hang" && fault->after) {
      // The change is made and saved, but the tool never reports it.
      result = act(*state, ctx, paths, tool, args, afterUnlock);
      if (!store->save(*state, error)) return fatal(tool, error);
      store->unlock();
      if (afterUnlock) afterUnlock(result);
      return misbehave(*fault, paths, record);
    } else {
      if (!store->save(*state, error)) return fatal(tool, error);
      store->unlock();
      return misbehave(*fault, paths, record);
    }
  } else {
    result = act(*state, ctx, paths, tool, args, afterUnlock);
  }
  if (!store->save(*state, error)) return fatal(tool, error);
  store->unlock();
  if (afterUnlock) afterUnlock(result);
  record["status"] = result.status;
  record["endMicros"] = realtimeMicros();
  record["endMonoMicros"] = monotonicMicros();
  appendLog(paths, record);
  if (killCallerAfter) {
    // The change is made and saved; the caller dies before it learns the outcome.
    killCaller();
    return result.status;
  }
  emit(result);
  return result.status;
}

int runCtl(const Args& args) {
  const Paths paths = statePaths();
  std::string error;
  auto store = Store::open(paths, error);
  if (!store) return fatal("simctl", error);
  auto state = store->load(error);
  if (!state) return fatal("simctl", error);
  bool changed = false;
  const Context ctx = systemContext();
  // Time-based changes fall due on any access, so that a dump shows them too.
  const bool applied = !applyDueChanges(*state, "", {}, realtimeMicros()).empty();
  const std::map<std::string, Job> jobsBefore = state->jobs;
  ToolResult r = runControl(*state, ctx, paths, args, changed);
  if ((changed || applied) && r.status == 0 && !store->save(*state, error)) return fatal("simctl", error);
  store->unlock();
  if (r.status == 0 && !args.empty() && args[0] == "reset") {
    // A fresh Mac runs none of the old jobs: a daemon left over from an earlier test must not
    // hold the helper's lock in the next. The supervisor goes first so that nothing restarts.
    for (const auto& [label, job] : jobsBefore) {
      for (long pid : {job.supervisor, job.pid}) {
        if (processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
      for (int i = 0; i < 500 && processAlive(job.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  emit(r);
  return r.status;
}

}  // namespace
}  // namespace macossim

int main(int argc, char** argv) {
  using namespace macossim;
  std::string name = baseName(argv[0]);
  if (name != "simctl" && name != "macos-sim" && !isTool(name)) {
    // Started through a path whose last element is not ours (a bind mount keeps the binary's
    // own name in argv[0] only when the caller passes it): the path used to start us decides.
    name = baseName(reinterpret_cast<const char*>(::getauxval(AT_EXECFN)));
  }
  int first = 1;
  if (name == "macos-sim" && argc > 1) {
    name = argv[1];
    first = 2;
    if (name == "ctl") name = "simctl";
  }
  Args args(argv + first, argv + argc);
  if (name == "simctl") return runCtl(args);
  if (isTool(name)) return runTool(name, args, argv);
  std::fprintf(stderr, "usage: macos-sim ctl COMMAND... | macos-sim TOOL ARGS... (or run it as %s, %s, %s, %s, %s or simctl)\n",
               Tools[0], Tools[1], Tools[2], Tools[3], Tools[4]);
  return 64;
}
