// How a test looks at a process or a thread from outside, and how it talks to a tool it runs:
// the same questions on Linux and macOS, each answered the platform's own way
// (process_view_<os>.cpp). Linux reads /proc and waits on a pidfd; macOS asks the kernel's
// process and thread tables and waits on a kqueue. The named pipes (process_view.cpp) are
// the same on both.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

#include "mactun/unique_fd.hpp"

namespace mactun::testing {

// Waits until `pid` has ended (a zombie waiting for its parent counts, and so does a pid that
// is no more), for at most `guard`, which only keeps a failing test from hanging. True once it
// has ended. Linux waits on a pidfd, macOS on a kqueue's process filter: the kernel's own event
// of the end, which comes after the process has closed its descriptors.
bool waitForExit(pid_t pid, std::chrono::milliseconds guard);

// The start time the system keeps for the running `pid`, in the form the tool records write it;
// nullopt once it is gone. Linux reads field 22 of /proc/<pid>/stat itself; macOS has no view
// of its own but the library's processStartOf (the kernel's process table).
std::optional<std::string> processStartTime(pid_t pid);

// A path whose stat(2) is the file this process runs, as the kernel knows it.
std::string runningExecutable();

// A thread as the system names it, taken by the thread itself.
#if defined(__APPLE__)
using ThreadID = unsigned int;  // its Mach port
#else
using ThreadID = pid_t;
#endif
ThreadID currentThread();

// Where thread `thread` of this process is: RunningNow, Gone, or asleep in a system call. Linux
// names the call (its number, SYS_read and so on); macOS tells only that the thread sleeps
// (UnnamedCall).
constexpr long RunningNow = -1;
constexpr long Gone = -2;
constexpr long UnnamedCall = -3;
long blockedSyscall(ThreadID thread);

// A named pipe a test shares with a tool it runs. The runner closes every descriptor but the
// standard three in a tool, so a tool reaches the test by the pipe's name. The test holds both
// ends itself: a tool's line waits in the pipe, a tool's open never blocks, and the test never
// sees an end of file before the line.
class ToolChannel {
 public:
  // Makes the pipe at `path`; invalid (valid() false, the reason in error()) on failure.
  explicit ToolChannel(std::string path);
  ToolChannel(const ToolChannel&) = delete;
  ToolChannel& operator=(const ToolChannel&) = delete;
  ~ToolChannel();

  bool valid() const { return read_.valid() && write_.valid(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Waits for one line (without its line break) from a tool, or from release(); "" on failure.
  std::string readLine();
  // Writes one line: to a tool that reads the pipe, or to end a readLine that waits in vain.
  void release(const std::string& line = "");

 private:
  std::string path_;
  std::string error_;
  bool made_ = false;
  UniqueFD read_;
  UniqueFD write_;
};

}  // namespace mactun::testing
