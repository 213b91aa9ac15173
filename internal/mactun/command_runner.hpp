// Running the system tools. Every tool the helper starts goes through Runner::run: an absolute
// path, the arguments one for one (no shell, no search path), exactly the environment
// PATH=/usr/bin:/bin:/usr/sbin:/sbin, LC_ALL=C, LANG=C, standard input from the null device,
// standard output and standard error collected together in order, and a 5-second time-out
// counted from the call. No descriptor of the helper reaches the tool.
//
// On success Run returns the whole combined output; on failure an error whose text is
// "<path> failed: <cause>: <at most the first 256 characters of the output>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mactun/cancel_scope.hpp"
#include "mactun/error.hpp"

namespace mactun {

// A small value, stored and passed by copy. Copies share whatever they run with.
class Runner {
 public:
  using Fn = std::function<Result<std::string>(std::string_view path, const std::vector<std::string>& args)>;

  // A runner that runs nothing and fails every call (the value of a default-made runner).
  Runner() : Runner(Fn([](std::string_view path, const std::vector<std::string>&) -> Result<std::string> {
                 return Error::msg(std::string(path) + " failed: no runner");
               })) {}
  // Any implementation, for example a fake in tests.
  explicit Runner(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}

  Result<std::string> run(std::string_view path, const std::vector<std::string>& args) const {
    return (*fn_)(path, args);
  }

 private:
  std::shared_ptr<const Fn> fn_;
};

// Runs tools under `scope`: when it ends, a running tool is killed at once and later calls fail
// without starting the tool. The runner never fires the scope itself.
Runner contextRunner(CancelScope scope);
// Runs tools under the process's root scope, which nothing cancels: only the time-out bounds it.
Runner systemRunner();

// The run itself, shared by both runners.
Result<std::string> runTool(const CancelScope& scope, std::string_view path, const std::vector<std::string>& args);

}  // namespace mactun
