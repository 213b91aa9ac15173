// The helper's command line: four commands, an exact argument grammar and the authorized UID.
//
//   quorvel-tun-helper version
//   quorvel-tun-helper uninstall
//   quorvel-tun-helper install --uid UID
//   quorvel-tun-helper serve --uid UID
//
// The two words after install or serve go through a small flag parser that accepts one text flag,
// uid, in the shapes -uid V, --uid V, -uid=V and --uid=V, and reports errors the way a standard
// flag set does: its own message and usage text on standard error, then the error to the caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mactun/error.hpp"

namespace mactun {

// What `run` dispatches to; tests give fakes, `main` the real service operations.
struct Commands {
  std::function<Error(std::uint32_t)> install;
  std::function<Error()> uninstall;
  std::function<Error(std::uint32_t)> serve;
  // Where the failure that ends `serve` goes besides standard error, which launchd discards.
  std::function<void(std::string_view)> systemLog;
};

// The production commands: install and uninstall (installation.hpp), serve (control_service.hpp).
Commands serviceCommands();

// Runs the command named by `args` (the process arguments without the program name) and returns
// its failure. `out` receives the version line; `err` receives the flag parser's own messages
// and usage text. Write failures on either stream are ignored.
Error run(const std::vector<std::string>& args, const Commands& cmds, std::FILE* out,
          std::FILE* err);

// The same with the production commands, standard output and standard error.
Error run(const std::vector<std::string>& args);

}  // namespace mactun
