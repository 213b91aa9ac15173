#include "mactun/executable_path.hpp"

#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

// Runs before main (and before any constructor of ours that might chdir), so the directory
// recorded is the one the process was started in.
[[gnu::constructor]] void captureStartWorkingDirectory() { (void)startWorkingDirectory(); }

}  // namespace

const Result<std::string>& startWorkingDirectory() {
  static const Result<std::string> directory = sys::getcwd();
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
