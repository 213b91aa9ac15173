#include "mactun/executable_path.hpp"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace mactun {
namespace {

Result<std::string> currentDirectory() {
  // Working directories can be deeper than PATH_MAX; grow until getcwd is satisfied.
  std::vector<char> buffer(1024);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Error::sys(errno, "getcwd");
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// Runs before main (and before any constructor of ours that might chdir), so the directory
// recorded is the one the process was started in.
[[gnu::constructor]] void captureStartWorkingDirectory() { (void)startWorkingDirectory(); }

}  // namespace

const Result<std::string>& startWorkingDirectory() {
  static const Result<std::string> directory = currentDirectory();
  return directory;
}

Result<std::string> absoluteStartPath(std::string_view startPath, const Result<std::string>& startDirectory) {
  if (startPath.empty()) return Error::msg("cannot find executable path");
  if (startPath.front() == '/') return std::string(startPath);
  if (!startDirectory.ok()) return startDirectory.error();
  if (startPath.size() > 2 && startPath.starts_with("./")) startPath.remove_prefix(2);
  return *startDirectory + "/" + std::string(startPath);
}

Result<std::string> executablePath() { return absoluteStartPath(systemStartPath(), startWorkingDirectory()); }

}  // namespace mactun
