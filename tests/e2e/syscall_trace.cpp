#include "syscall_trace.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

namespace e2e {
namespace {

// strace -xx writes every byte of a string as \xHH, so a string argument holds no raw quote and
// a descriptor's path no raw '>'.
std::string decodeHex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
  }
  return out;
}

SyscallRecord parseCall(pid_t tid, const std::string& text) {
  SyscallRecord r;
  r.tid = tid;
  const auto open = text.find('(');
  r.name = text.substr(0, open);
  if (open != std::string::npos) {
    std::size_t digits = open + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > open + 1 && digits < text.size() && text[digits] == '<') {
      const auto close = text.find('>', digits);
      if (close != std::string::npos) r.fdPath = decodeHex(std::string_view(text).substr(digits + 1, close - digits - 1));
    }
  }
  const auto eq = text.rfind(") = ");
  const std::size_t argsEnd = eq == std::string::npos ? text.size() : eq;
  for (std::size_t q = text.find('"', open); q < argsEnd; q = text.find('"', q + 1)) {
    const auto end = text.find('"', q + 1);
    if (end == std::string::npos || end > argsEnd) break;
    r.strings.push_back(decodeHex(std::string_view(text).substr(q + 1, end - q - 1)));
    q = end;
  }
  r.result = eq == std::string::npos ? "?" : text.substr(eq + 4);
  return r;
}

bool traced(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  std::string line;
  while (std::getline(in, line) && line.rfind("TracerPid:", 0) != 0) {
  }
  return !line.empty() && std::stol(line.substr(10)) != 0;
}

bool threadsTraced(pid_t pid, bool wholeProcess) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  if (!wholeProcess) return traced(proc);
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    if (!traced(task.path())) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::string SyscallRecord::file() const {
  if (!fdPath.empty()) return fdPath;
  return strings.empty() ? "" : strings.front();
}

SyscallTrace readSyscallTrace(const std::string& path) {
  SyscallTrace trace;
  std::map<pid_t, std::size_t> pending;  // a call whose line was cut by another thread's
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    // "TID  call(...) = result"; a trace of one thread has no TID column (0 here).
    if (text.empty()) continue;
    pid_t tid = 0;
    std::string rest = text;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
      const auto blank = text.find(' ');
      if (blank == std::string::npos) continue;
      tid = static_cast<pid_t>(std::stol(text.substr(0, blank)));
      rest = text.substr(text.find_first_not_of(' ', blank));
    }
    if (rest.rfind("+++ killed by SIGKILL", 0) == 0) {
      trace.killed.push_back(tid);
      continue;
    }
    if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0) continue;
    if (rest.rfind("<... ", 0) == 0) {  // "<... write resumed>) = 442"
      auto it = pending.find(tid);
      if (it == pending.end()) continue;
      SyscallRecord& call = trace.calls[it->second];
      const std::string tail = rest.substr(rest.find('>') + 1);
      const auto eq = tail.rfind(") = ");
      call.result = eq == std::string::npos ? "?" : tail.substr(eq + 4);
      pending.erase(it);
      continue;
    }
    const std::string unfinished = " <unfinished ...>";
    if (rest.size() > unfinished.size() && rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      trace.calls.push_back(parseCall(tid, rest.substr(0, rest.size() - unfinished.size())));
      trace.calls.back().result = "?";
      pending[tid] = trace.calls.size() - 1;
      continue;
    }
    trace.calls.push_back(parseCall(tid, rest));
  }
  return trace;
}

Strace::Strace(pid_t pid, const std::string& syscalls, const std::string& output, const std::string& inject,
               bool wholeProcess)
    : pid_(pid), process_([&] {
        std::vector<std::string> argv{"/usr/bin/strace", "-qq", "-y", "-xx", "-s", "65536",
                                      "-e", "trace=" + syscalls, "-o", output, "-p", std::to_string(pid)};
        if (wholeProcess) argv.insert(argv.begin() + 1, {"-f", "-b", "execve"});
        if (!inject.empty()) {
          argv.push_back("-e");
          argv.push_back("inject=" + inject);
        }
        return argv;
      }()) {
  attached_ = eventually([&] { return threadsTraced(pid_, wholeProcess); });
}

void Strace::finish() {
  // strace detaches from whatever it still traces, writes the rest of its output and ends.
  ::kill(process_.pid(), SIGTERM);
  process_.wait();
}

void Strace::awaitEnd() { process_.wait(); }

}  // namespace e2e
