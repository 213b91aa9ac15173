// quorvel-tun-client: talks to the Quorvel tunnel helper over its control socket.

#include <cstdio>
#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

using namespace quorvel::client;

constexpr std::string_view Usage =
    "usage: quorvel-tun-client [--socket PATH] [--verbose] COMMAND [ARGUMENTS]\n"
    "       quorvel-tun-client --version | --help\n"
    "\n"
    "commands:\n"
    "  status                    ask the helper for its status (a ping): busy and recovery_error\n"
    "  lease [--activate] [--seconds N] [--ping-interval S]\n"
    "                            lease a tunnel (and steer traffic into it with --activate),\n"
    "                            ping every S seconds (default 10), give it back after N seconds\n"
    "                            or on Ctrl-C\n"
    "  raw LINE...               send each LINE as a request line and print each answer line\n"
    "  self-test                 lease and activate a tunnel, check routes and DNS with the\n"
    "                            system's tools, stop, and check that everything is as before\n"
    "\n"
    "options:\n"
    "  --socket PATH             the control socket (default /var/run/com.quorvel.vpn.tunnel/control.sock)\n"
    "  --verbose                 trace every request (\"> \") and response (\"< \") on standard error\n"
    "  --version                 print the client's, the C library's and the protocol's versions\n"
    "\n"
    "Results go to standard output. When something fails, one sentence on standard error says\n"
    "what happened and what to check, and the exit status says which case it was:\n"
    "  0  success\n"
    "  1  the helper answered with a failure, or a check failed\n"
    "  2  the command line is not understood\n"
    "  3  no helper: nothing at the socket path (not installed, or not running)\n"
    "  4  the helper is not listening (connection refused): restarting, or failing at start-up\n"
    "  5  not permitted: the helper serves another user\n"
    "  6  the helper refused the connection: it already serves 16 connections\n"
    "  7  busy: another client holds the tunnel\n"
    "  8  the helper closed the connection without answering (a request it does not understand,\n"
    "     another protocol version, the lease ended, or the helper is stopping)\n"
    "  9  no answer in time, an answer that does not decode, or a system error\n";

int usageError(std::string_view problem) {
  std::cerr << "quorvel-tun-client: " << problem << "\n\n" << Usage;
  return static_cast<int>(ExitStatus::Usage);
}

bool parseCount(std::string_view text, int& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a pipe or a file: a lease prints as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string socketPath(DefaultSocketPath);
  bool verbose = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--socket") {
      if (i + 1 == argc) return usageError("--socket needs a path");
      socketPath = argv[++i];
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--version") {
      // The library's version is the one linked in; the header's is what the client was built with.
      std::cout << "quorvel-tun-client " << QUORVEL_TUN_CLIENT_PROGRAM_VERSION << "\n"
                << "quorvel_tun_client library " << quorvel_tun_version() << " (header " << QUORVEL_TUN_VERSION_STRING
                << ")\n"
                << "protocol " << QUORVEL_TUN_PROTOCOL_VERSION << "\n";
      return 0;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << Usage;
      return 0;
    } else {
      words.emplace_back(arg);
    }
  }
  if (words.empty()) return usageError("no command given");

  const std::string command = words.front();
  std::vector<std::string> arguments(words.begin() + 1, words.end());
  const Output output{std::cout, std::cerr, verbose};

  if (command == "status" && arguments.empty()) {
    return runStatus(socketPath, output);
  }
  if (command == "raw") {
    if (arguments.empty()) return usageError("raw needs at least one request line");
    return runRaw(socketPath, arguments, output);
  }
  if (command == "self-test" && arguments.empty()) {
    return runSelfTest(
        socketPath,
        [](const std::string& path, const std::vector<std::string>& arguments) { return runSystemTool(path, arguments); },
        output);
  }
  if (command == "lease") {
    LeaseOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& option = arguments[i];
      if (option == "--activate") {
        options.activate = true;
      } else if (option == "--seconds" || option == "--ping-interval") {
        int value = 0;
        if (i + 1 == arguments.size() || !parseCount(arguments[i + 1], value)) {
          return usageError(option + " needs a whole number of seconds");
        }
        ++i;
        if (option == "--seconds") {
          options.seconds = value;
        } else if (value == 0) {
          return usageError("--ping-interval must be at least 1");
        } else {
          options.pingInterval = value;
        }
      } else {
        return usageError("unknown lease option " + option);
      }
    }
    if (options.pingInterval >= 30) {
      // Allowed on purpose: it is how one watches the helper end a silent lease.
      std::cerr << "warning: the helper ends a lease after 30 s without a request\n";
    }
    return runLease(socketPath, options, output);
  }
  return usageError("unknown command or unexpected arguments: " + command);
}
