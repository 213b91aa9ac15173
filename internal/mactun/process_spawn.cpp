#include "mactun/process_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mactun/system_calls.hpp"
#include "mactun/tool_records.hpp"

namespace mactun {

char* const ToolEnvironment[] = {
    const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
    const_cast<char*>("LC_ALL=C"),
    const_cast<char*>("LANG=C"),
    nullptr,
};

Result<ToolProcess> ToolProcess::start(std::string_view path, const std::vector<std::string>& args) {
  PipeFDs pipe = MACTUN_TRY(makePipe());

  std::string pathText(path);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(pathText.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Recorded before it can act: a helper killed from here on leaves a record of it.
  std::string record = newToolRecordPath();
  const pid_t pid = MACTUN_TRY(spawnTool(pathText.c_str(), argv.data(), pipe.write.get(), record));
  // Our copy of the write end must go, or the pipe would never reach end of file.
  pipe.write.reset();

  return ToolProcess(pid, std::move(pipe.read), std::move(record));
}

Error ToolProcess::watchExit() {
  if (pid_ > 0 && !exitWatch_) exitWatch_ = MACTUN_TRY(watchProcessExit(pid_));
  return Error();
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(other.pid_),
      output_(std::move(other.output_)),
      exitWatch_(std::move(other.exitWatch_)),
      record_(std::move(other.record_)) {
  other.pid_ = -1;
  other.record_.clear();
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    killGroup();
    reap();
  }
}

void ToolProcess::killGroup() const noexcept {
  if (pid_ > 0) static_cast<void>(sys::kill(-pid_, SIGKILL));
}

int ToolProcess::reap() noexcept {
  int status = 0;
  if (pid_ > 0) {
    // Without WNOHANG waitpid ends only with the child or with an error no retry would mend.
    static_cast<void>(sys::waitpid(pid_, &status, 0));
    pid_ = -1;
  }
  // Only now: until the tool is reaped a later helper must still be able to end it.
  forgetTool(record_);
  record_.clear();
  return status;
}

std::optional<int> ToolProcess::tryReap() noexcept {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const auto reaped = sys::waitpid(pid_, &status, WNOHANG);
  // A failure other than "still running" would not mend by waiting; reap() settles it.
  if (reaped.ok() && *reaped == 0) return std::nullopt;
  if (!reaped.ok()) return reap();
  pid_ = -1;
  forgetTool(record_);
  record_.clear();
  return status;
}

}  // namespace mactun
