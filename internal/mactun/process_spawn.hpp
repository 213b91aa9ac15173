// One started system tool: a child in a process group of its own, with the environment
// PATH=/usr/bin:/bin:/usr/sbin:/sbin, LC_ALL=C, LANG=C, standard input from the null device,
// standard output and standard error on one pipe, an empty signal mask, default signal
// dispositions and no descriptor of ours besides those three.
//
// The owner kills and reaps: a ToolProcess that is destroyed before reap() kills the tool's
// whole group and reaps it, so no child outlives its owner and none is left a zombie.
// The tool is reaped only by reap(): until then its pid, and with it the id of its process
// group, cannot be reused, so killGroup() never reaches a stranger's group.
#pragma once

#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

class ToolProcess {
 public:
  // Starts `path` (absolute, used as is) with argv[0] = path followed by `args`.
  // Fails with the system's error when the tool cannot be started.
  static Result<ToolProcess> start(std::string_view path, const std::vector<std::string>& args);

  ToolProcess(ToolProcess&& other) noexcept;
  ToolProcess& operator=(ToolProcess&&) = delete;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  // The read end of the combined output (non-blocking); end of file once every writer is gone,
  // which may be later than the tool's exit when it leaves a child behind.
  int outputFd() const noexcept { return output_.get(); }
  // Readable once the tool itself has exited (it stays readable).
  int exitFd() const noexcept { return exitWatch_.get(); }

  // SIGKILL to the tool's whole process group, grandchildren included.
  void killGroup() const noexcept;
  // Waits for the tool to exit and returns its wait status. Call once.
  int reap() noexcept;

 private:
  ToolProcess(pid_t pid, UniqueFd output) noexcept : pid_(pid), output_(std::move(output)) {}

  pid_t pid_ = -1;  // -1 once reaped
  UniqueFd output_;
  UniqueFd exitWatch_;
};

// What each platform supplies (process_spawn_<os>.cpp).

// Keeps every descriptor other than 0, 1 and 2 from reaching the child, through extra spawn
// flags, file actions, or both. Runs after the file actions that set up 0, 1 and 2.
Error keepDescriptorsFromChild(short& spawnFlags, posix_spawn_file_actions_t& actions);
// A close-on-exec descriptor that becomes readable once `pid`, an unreaped child of ours,
// has exited.
Result<UniqueFd> watchProcessExit(pid_t pid);

}  // namespace mactun
