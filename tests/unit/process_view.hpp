// How a test looks at a process, a thread or a named pipe from outside: the same questions on
// Linux and macOS, each answered the platform's own way (process_view_<os>.cpp). Linux reads
// /proc; macOS asks the kernel's process and thread tables.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "mactun/unique_fd.hpp"

namespace mactun::testing {

// Whether `pid` is gone, or only a zombie waiting to be reaped by its (new) parent.
bool processGone(pid_t pid);

// The start time the system keeps for the running `pid`, in the form the tool records write it;
// nullopt once it is gone. Linux reads field 22 of /proc/<pid>/stat itself; macOS has no view
// of its own but the library's processStartOf (the kernel's process table).
std::optional<std::string> processStartTime(pid_t pid);

// A path whose stat(2) is the file this process runs, as the kernel knows it.
std::string runningExecutable();

// A thread as the system names it, taken by the thread itself.
#if defined(__APPLE__)
using ThreadId = unsigned int;  // its Mach port
#else
using ThreadId = pid_t;
#endif
ThreadId currentThread();

// Where thread `thread` of this process is: RunningNow, Gone, or asleep in a system call. Linux
// names the call (its number, SYS_read and so on); macOS tells only that the thread sleeps
// (UnnamedCall).
constexpr long RunningNow = -1;
constexpr long Gone = -2;
constexpr long UnnamedCall = -3;
long blockedSyscall(ThreadId thread);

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

// A named pipe that tells when the processes writing to it have all closed it, usually by
// ending: the test holds its reading end from the start, so a tool opens it for writing without
// waiting, and hands the open end down to its children.
class WriterWatch {
 public:
  // Makes the pipe at `path`; invalid (valid() false, the reason in error()) on failure.
  explicit WriterWatch(std::string path);
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;
  ~WriterWatch();

  bool valid() const { return read_.valid(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Waits until no process holds the pipe open for writing (at once when none ever did), and
  // drops what they wrote. False when reading fails.
  bool waitUntilClosed();

 private:
  std::string path_;
  std::string error_;
  bool made_ = false;
  UniqueFD read_;
};

}  // namespace mactun::testing
