// strace attached to a running daemon, and its output read back: which system calls each thread
// made, on which files, with which bytes, and where an injected signal or error struck.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

struct SyscallRecord {
  pid_t tid = 0;
  std::string name;                  // "openat", "write", ...
  std::string fdPath;                // the first descriptor argument's file, when there is one
  std::vector<std::string> strings;  // string arguments, decoded (a write's buffer, paths)
  std::string result;                // "0", "22", "-1 EIO ... (INJECTED)", "?" (never returned)
  bool returned() const { return result != "?"; }
  bool injected() const { return result.find("(INJECTED)") != std::string::npos; }
  // The file the call is about: the descriptor's, else the first path.
  std::string file() const;
};

struct SyscallTrace {
  std::vector<SyscallRecord> calls;  // in the order they started
  std::vector<pid_t> killed;         // threads and processes that SIGKILL ended
};

SyscallTrace readSyscallTrace(const std::string& path);

// strace attached to `pid`, tracing `syscalls` ("openat,write,...") into `output`, with an
// optional injection ("write:error=EIO:when=3"). With `wholeProcess` every thread is traced, new
// ones too, and children until their execve; otherwise only the thread `pid`.
class Strace {
 public:
  Strace(pid_t pid, const std::string& syscalls, const std::string& output, const std::string& inject = "",
         bool wholeProcess = true);
  // Every thread of the traced process is attached.
  bool attached() const { return attached_; }
  // Detaches (if the tracee still runs) and waits for strace to end.
  void finish();
  // Waits for strace to end by itself: what it traces has ended (exited or killed).
  void awaitEnd();

 private:
  pid_t pid_;
  Background process_;
  bool attached_ = false;
};

}  // namespace e2e
