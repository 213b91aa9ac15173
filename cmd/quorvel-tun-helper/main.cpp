#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "mactun/command_line.hpp"

int main(int argc, char** argv) {
  // A reader that went away (a closed terminal or pipe on standard output or error, a client
  // that hung up) must never end the daemon. Sockets also send with MSG_NOSIGNAL; children get
  // default dispositions back from the runner.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const mactun::Error err = mactun::run(args);
  if (err) {
    const std::string line = err.text() + "\n";
    [[maybe_unused]] const std::size_t n = std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
