#include "mactun/command_line.hpp"

#include <optional>
#include <string_view>

#include "mactun/constants.hpp"
#include "mactun/control_service.hpp"
#include "mactun/installation.hpp"
#include "mactun/system_log.hpp"

namespace mactun {
namespace {

constexpr std::string_view UsageMessage =
    "usage: quorvel-tun-helper install|serve --uid UID, uninstall, or version";
constexpr std::string_view InvalidUIDMessage = "invalid authorized UID";

void writeText(std::FILE* stream, std::string_view text) {
  // Nobody may be reading (a closed terminal, a closed pipe); that must not change the outcome.
  [[maybe_unused]] const std::size_t n = std::fwrite(text.data(), 1, text.size(), stream);
}

// The flag set of install and serve: one text flag `uid`, default empty. It lives for one parse.
class UIDFlagSet {
 public:
  UIDFlagSet(std::string_view name, std::FILE* err) : name_(name), err_(err) {}

  // Parses `words` as flags. On success returns the positional arguments that are left.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string& word = words[i];
      if (word.size() < 2 || word[0] != '-') break;  // a positional argument, or "-" alone
      std::size_t dashes = 1;
      if (word[1] == '-') {
        dashes = 2;
        if (word.size() == 2) {  // "--" ends the flags and is dropped
          ++i;
          break;
        }
      }
      std::string name = word.substr(dashes);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return fail("bad flag syntax: " + word);
      }
      ++i;
      std::optional<std::string> value;
      if (const auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name != "uid") {
        if (name == "help" || name == "h") {
          usage();
          return Error::msg("flag: help requested");
        }
        return fail("flag provided but not defined: -" + name);
      }
      if (!value) {
        // The next word is the value whatever it looks like, even when it starts with a dash.
        if (i == words.size()) return fail("flag needs an argument: -" + name);
        value = words[i++];
      }
      uid_ = *value;
    }
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  }

  const std::string& uid() const { return uid_; }

 private:
  Error fail(const std::string& message) {
    writeText(err_, message + "\n");
    usage();
    return Error::msg(message);
  }

  void usage() {
    writeText(err_, "Usage of " + name_ + ":\n");
    writeText(err_, "  -uid string\n    \tauthorized non-root user ID\n");
  }

  std::string name_;
  std::FILE* err_;
  std::string uid_;
};

// Decimal digits only, leading zeros allowed, at most 4294967295; 0 is refused by the caller.
std::optional<std::uint32_t> parseUID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Error runWithUID(const std::vector<std::string>& args, const Commands& cmds, std::FILE* err) {
  const std::string& command = args[0];
  UIDFlagSet flags(command, err);
  const auto positional = MACTUN_TRY(flags.parse({args[1], args[2]}));
  const auto uid = parseUID(flags.uid());
  if (!uid || *uid == 0 || !positional.empty()) return Error::msg(std::string(InvalidUIDMessage));
  if (command == "install") return cmds.install(*uid);
  // The daemon's standard error reaches no one under launchd: the failure that ends it (a
  // recovery that cannot finish, for one, which has launchd restart it again and again) goes to
  // the system log as well, where the administrator finds it.
  Error failed = cmds.serve(*uid);
  if (failed && cmds.systemLog) cmds.systemLog(failed.text());
  return failed;
}

}  // namespace

Commands serviceCommands() { return Commands{install, uninstall, serve, systemLog}; }

Error run(const std::vector<std::string>& args, const Commands& cmds, std::FILE* out,
          std::FILE* err) {
  if (args.size() == 1 && args[0] == "version") {
    writeText(out, "Quorvel VPN tunnel helper protocol " + std::to_string(ProtocolVersion) + "\n");
    std::fflush(out);
    return Error();
  }
  if (args.size() == 1 && args[0] == "uninstall") return cmds.uninstall();
  if (args.size() == 3 && (args[0] == "install" || args[0] == "serve")) {
    return runWithUID(args, cmds, err);
  }
  return Error::msg(std::string(UsageMessage));
}

Error run(const std::vector<std::string>& args) {
  return run(args, serviceCommands(), stdout, stderr);
}

}  // namespace mactun
