// Test doubles for the system probes: a runner that answers scripted output per argument list and
// records every call, and fixtures of captured tool output.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"

namespace mactun::probefakes {

using Argv = std::vector<std::string>;  // the tool's path, then its arguments

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MACTUN_TESTDATA_DIR) + "/macos-tools/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A capture from a real Mac (macos-tools/real-world/NAME) without its "# COMMAND (source)" first
// line: the tool's output as the report quoted it.
inline std::string realWorld(const std::string& name) {
  const std::string text = fixture("real-world/" + name);
  if (text.rfind("# ", 0) != 0) return text;
  const auto feed = text.find('\n');
  return feed == std::string::npos ? std::string() : text.substr(feed + 1);
}

// Answers are queued per argument list; the last answer of a list keeps being given. A call
// nobody scripted fails and is recorded like any other.
class FakeTools {
 public:
  void answer(const Argv& argv, Result<std::string> result) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[argv].push_back(std::move(result));
  }

  Runner asRunner() {
    return Runner([this](std::string_view path, const std::vector<std::string>& args) { return call(path, args); });
  }

  std::vector<Argv> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  Result<std::string> call(std::string_view path, const std::vector<std::string>& args) {
    Argv argv{std::string(path)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(argv);
    auto it = script_.find(argv);
    if (it == script_.end() || it->second.empty()) return Error::msg(std::string(path) + " failed: unscripted call");
    Result<std::string> result = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return result;
  }

  mutable std::mutex mu_;
  std::map<Argv, std::vector<Result<std::string>>> script_;
  std::vector<Argv> calls_;
};

// A tool failure as the command runner words it.
inline Error toolFailure(const std::string& path) {
  return Error::msg(path + " failed: exit status 1: boom\n");
}

}  // namespace mactun::probefakes
