#include "mactun/process_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mactun/system_calls.hpp"
#include "mactun/tool_records.hpp"

namespace mactun {
namespace {

class SpawnAttributes {
 public:
  SpawnAttributes() { rc_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int initError() const { return rc_; }
  posix_spawnattr_t& get() { return attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { rc_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (rc_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int initError() const { return rc_; }
  posix_spawn_file_actions_t& get() { return actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int rc_;
};

// posix_spawn's functions return the error number instead of setting errno.
Error spawnCall(int rc) { return rc == 0 ? Error() : Error::sys(rc); }

// The child starts with nothing blocked and every catchable signal at its default: a tool must
// not inherit the helper's blocked SIGTERM/SIGINT or any ignored signal (an ignored SIGPIPE
// would change how a tool ends on a closed pipe).
Error resetSignals(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  MACTUN_TRY(spawnCall(::posix_spawnattr_setsigmask(&attr, &none)));
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  return spawnCall(::posix_spawnattr_setsigdefault(&attr, &all));
}

Error wireStandardDescriptors(posix_spawn_file_actions_t& actions, int outputWrite) {
  MACTUN_TRY(spawnCall(::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)));
  // One pipe for both, so the output keeps the order in which the tool wrote it.
  MACTUN_TRY(spawnCall(::posix_spawn_file_actions_adddup2(&actions, outputWrite, STDOUT_FILENO)));
  return spawnCall(::posix_spawn_file_actions_adddup2(&actions, outputWrite, STDERR_FILENO));
}

void killAndReap(pid_t pid) {
  static_cast<void>(sys::kill(-pid, SIGKILL));
  static_cast<void>(sys::kill(pid, SIGKILL));
  int status = 0;
  static_cast<void>(sys::waitpid(pid, &status, 0));
}

}  // namespace

Result<pid_t> spawnTool(const char* path, char* const argv[], int outputWrite, const std::string& recordPath) {
  SpawnAttributes attr;
  MACTUN_TRY(spawnCall(attr.initError()));
  SpawnFileActions actions;
  MACTUN_TRY(spawnCall(actions.initError()));

  // A group of its own, so that a time-out also reaches whatever the tool left running.
  MACTUN_TRY(spawnCall(::posix_spawnattr_setpgroup(&attr.get(), 0)));
  MACTUN_TRY(resetSignals(attr.get()));
  MACTUN_TRY(wireStandardDescriptors(actions.get(), outputWrite));
  // Every descriptor not named by a file action is closed in the child, whatever its flags.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT;
  // To be recorded, the task starts suspended, before the tool's first instruction, until the
  // record is written. A helper that dies in between leaves a process that never ran the tool.
  const bool record = !recordPath.empty();
  if (record) flags |= POSIX_SPAWN_START_SUSPENDED;
  MACTUN_TRY(spawnCall(::posix_spawnattr_setflags(&attr.get(), flags)));

  pid_t pid = -1;
  MACTUN_TRY(spawnCall(::posix_spawn(&pid, path, &actions.get(), &attr.get(), argv, ToolEnvironment)));
  if (!record) return pid;
  if (Error failed = writeToolRecord(recordPath, pid)) {
    killAndReap(pid);
    return failed;
  }
  // SIGCONT resumes a task that was spawned suspended.
  if (Error failed = sys::kill(pid, SIGCONT)) {
    killAndReap(pid);
    forgetTool(recordPath);
    return failed;
  }
  return pid;
}

Result<UniqueFD> watchProcessExit(pid_t pid) {
  UniqueFD kq = MACTUN_TRY(sys::kqueue());
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  const Error registered = sys::kevent(kq.get(), std::span(&change, 1));
  if (!registered) return kq;
  if (!registered.is(ESRCH)) return registered;
  // The kernel no longer lists a child that has already exited: answer with a descriptor
  // that is readable at once.
  PipeFDs pipe = MACTUN_TRY(makePipe());
  const char b = 1;
  MACTUN_TRY(sys::write(pipe.write.get(), &b, 1));
  return std::move(pipe.read);
}

}  // namespace mactun
