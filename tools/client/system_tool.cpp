#include "system_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::client {

namespace {

// The same environment the helper gives its tools, so both read the same output.
const char* const ToolEnvironment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "LANG=C",
                                       nullptr};

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

}  // namespace

Result<ToolOutput> runSystemTool(const std::string& path, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds timeout) {
  int ends[2];
  if (::pipe(ends) != 0) {
    return Error::system("pipe", errno);
  }
  OwnedFD readEnd(ends[0]), writeEnd(ends[1]);
  // The tunnel descriptor and the control socket must not reach the tool: everything of ours
  // is close-on-exec, and the pipe is too until it is duplicated onto the tool's outputs.
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(writeEnd.get(), F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);

  // Its own process group, so that a hung tool is killed with everything it started; default
  // signal handling, whatever the lease command installed for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(),
                         const_cast<char* const*>(ToolEnvironment));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  if (rc != 0) {
    return Error::system("run " + path, rc);
  }

  ToolOutput result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    pollfd readable{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, killed ? -1 : remainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (ready == 0) {
      // Out of time: kill the group and keep reading until the pipe closes.
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    char buffer[4096];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, std::size_t(n));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  if (killed) {
    return Error{"run " + path + ": timed out", ETIMEDOUT, false};
  }
  return result;
}

}  // namespace quorvel::client
