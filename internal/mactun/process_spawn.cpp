#include "mactun/process_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mactun {
namespace {

// The whole environment a tool gets; nothing of ours is passed on.
char* const ToolEnvironment[] = {
    const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
    const_cast<char*>("LC_ALL=C"),
    const_cast<char*>("LANG=C"),
    nullptr,
};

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

}  // namespace

Result<ToolProcess> ToolProcess::start(std::string_view path, const std::vector<std::string>& args) {
  auto pipe = makePipe();
  if (!pipe.ok()) return pipe.error();
  MACTUN_TRY(setNonBlocking(pipe->read.get()));

  SpawnAttributes attr;
  MACTUN_TRY(spawnCall(attr.initError()));
  SpawnFileActions actions;
  MACTUN_TRY(spawnCall(actions.initError()));

  // A group of its own, so that a time-out also reaches whatever the tool left running.
  MACTUN_TRY(spawnCall(::posix_spawnattr_setpgroup(&attr.get(), 0)));
  MACTUN_TRY(resetSignals(attr.get()));
  MACTUN_TRY(wireStandardDescriptors(actions.get(), pipe->write.get()));
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  MACTUN_TRY(keepDescriptorsFromChild(flags, actions.get()));
  MACTUN_TRY(spawnCall(::posix_spawnattr_setflags(&attr.get(), flags)));

  std::string pathText(path);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(pathText.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  MACTUN_TRY(spawnCall(::posix_spawn(&pid, pathText.c_str(), &actions.get(), &attr.get(), argv.data(),
                                     ToolEnvironment)));
  // Our copy of the write end must go, or the pipe would never reach end of file.
  pipe->write.reset();

  ToolProcess tool(pid, std::move(pipe->read));
  auto watch = watchProcessExit(pid);
  if (!watch.ok()) return watch.error();  // `tool` kills and reaps on the way out
  tool.exitWatch_ = std::move(*watch);
  return tool;
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(other.pid_), output_(std::move(other.output_)), exitWatch_(std::move(other.exitWatch_)) {
  other.pid_ = -1;
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    killGroup();
    reap();
  }
}

void ToolProcess::killGroup() const noexcept {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

int ToolProcess::reap() noexcept {
  int status = 0;
  while (pid_ > 0) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_ || (r < 0 && errno != EINTR)) pid_ = -1;
  }
  return status;
}

}  // namespace mactun
