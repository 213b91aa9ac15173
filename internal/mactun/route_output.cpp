#include "mactun/route_output.hpp"

#include <cerrno>

#include "mactun/constants.hpp"
#include "mactun/tool_output.hpp"

namespace mactun {
namespace {

constexpr std::string_view SocketWarning = "route: writing to routing socket: ";
constexpr std::string_view NotInTable = "not in table";
constexpr std::size_t QuotedOutputChars = 256;

// The command word (add, delete, get, ...): the first argument that is not an option.
std::string_view commandWord(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!arg.empty() && arg[0] != '-') return arg;
  }
  return {};
}

// What follows `marker` on `line`, trimmed; nothing when the marker is absent or nothing follows.
std::optional<std::string> reasonAfter(std::string_view line, std::string_view marker) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view reason = trimSpace(line.substr(at + marker.size()));
  if (reason.empty()) return std::nullopt;
  return std::string(reason);
}

}  // namespace

std::optional<std::string> routeRefusal(std::string_view output, const std::vector<std::string>& args) {
  const std::string_view command = commandWord(args);
  const bool change = command == "add" || command == "delete" || command == "change";
  // The report line names the gateway exactly as it was given, the last argument of a change.
  const std::string reportStart = std::string(command) + " ";
  const std::string gatewayMark = change && !args.empty() ? ": gateway " + args.back() + ": " : std::string();

  std::optional<std::string> warned, reported;
  for (std::string_view line : splitLines(output)) {
    if (line.starts_with(SocketWarning)) {
      if (auto reason = reasonAfter(line, SocketWarning)) warned = std::move(reason);
    } else if (change && line.starts_with(reportStart)) {
      if (auto reason = reasonAfter(line, gatewayMark)) reported = std::move(reason);
    }
  }
  // The report line carries route's own wording of the errno ("not in table" for ESRCH).
  return reported ? reported : warned;
}

Result<std::string> runRoute(const Runner& run, const std::vector<std::string>& args) {
  Result<std::string> out = run.run(RouteTool, args);
  if (!out.ok()) return out;
  const std::optional<std::string> reason = routeRefusal(*out, args);
  if (!reason) return out;
  const std::string because = "refused by the routing socket";
  // The two answers callers act on keep the kernel's errno: ESRCH ("not in table") and EEXIST.
  const Error cause = *reason == NotInTable      ? Error::coded(ESRCH, because)
                      : *reason == "File exists" ? Error::coded(EEXIST, because)
                                                 : Error::msg(because);
  std::string after = ": ";
  after += truncateUTF8Chars(*out, QuotedOutputChars);
  return Error::wrap(std::string(RouteTool) + " failed: ", cause, after);
}

bool refusedAsNotInTable(const Error& failure) { return failure.is(ESRCH); }

bool refusedAsExisting(const Error& failure) { return failure.is(EEXIST); }

}  // namespace mactun
