// One started system tool: a child in a process group of its own, with the environment
// PATH=/usr/bin:/bin:/usr/sbin:/sbin, LC_ALL=C, LANG=C, standard input from the null device,
// standard output and standard error on one pipe, an empty signal mask, default signal
// dispositions and no descriptor of ours besides those three.
//
// The owner kills and reaps: a ToolProcess that is destroyed before reap() kills the tool's
// whole group and reaps it, so no child outlives its owner and none is left a zombie.
// The tool is reaped only by reap(): until then its pid, and with it the id of its process
// group, cannot be reused, so killGroup() never reaches a stranger's group.
//
// While tool records are on (tool_records.hpp), each tool is recorded before it can act and
// its record is removed once it is reaped, so that a later process of ours can end a tool that
// outlived a killed helper before it recovers the network.
#pragma once

#include <optional>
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

  // The read end of the combined output (blocking: read it when poll says so); end of file once
  // every writer is gone, which may be later than the tool's exit when it leaves a child behind.
  int outputFD() const noexcept { return output_.get(); }
  // Readable once the tool itself has exited (it stays readable); -1 until watchExit().
  int exitFD() const noexcept { return exitWatch_.get(); }
  // Makes exitFD(), for a tool that outlives the end of its output. Most tools end both at once
  // and are reaped by tryReap() without one.
  Error watchExit();

  // SIGKILL to the tool's whole process group, grandchildren included.
  void killGroup() const noexcept;
  // Waits for the tool to exit and returns its wait status. Call once.
  int reap() noexcept;
  // Reaps the tool if it has exited, without waiting: its wait status, or nullopt while it runs
  // (or when it was reaped already).
  std::optional<int> tryReap() noexcept;

 private:
  ToolProcess(pid_t pid, UniqueFD output, std::string record) noexcept
      : pid_(pid), output_(std::move(output)), record_(std::move(record)) {}

  pid_t pid_ = -1;  // -1 once reaped
  UniqueFD output_;
  UniqueFD exitWatch_;
  std::string record_;  // the tool's record while there is one
};

// What each platform supplies (process_spawn_<os>.cpp).

// The whole environment a tool gets; nothing of ours is passed on.
extern char* const ToolEnvironment[];

// Starts the tool `path` with `argv`, ToolEnvironment, output and errors on `outputWrite`,
// standard input from the null device, in a process group of its own, with an empty signal
// mask, default dispositions and no other descriptor of ours. When `recordPath` is not empty,
// the tool's record (tool_records.hpp) is there before the tool's first instruction, whenever
// the caller dies. Fails with the system's error, the child reaped, when the tool cannot be
// started or recorded.
Result<pid_t> spawnTool(const char* path, char* const argv[], int outputWrite, const std::string& recordPath);

// A close-on-exec descriptor that becomes readable once `pid`, an unreaped child of ours,
// has exited.
Result<UniqueFD> watchProcessExit(pid_t pid);

}  // namespace mactun
