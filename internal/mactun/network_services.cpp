#include "mactun/network_services.hpp"

#include "mactun/constants.hpp"
#include "mactun/ip_address.hpp"
#include "mactun/tool_output.hpp"

namespace mactun {
namespace {

constexpr std::string_view NoDNSServersSentence = "There aren't any DNS Servers set on ";

}  // namespace

Result<std::vector<std::string>> enabledServices(const Runner& run) {
  const std::string out = MACTUN_TRY(run.run(NetworksetupTool, {"-listallnetworkservices"}));
  const std::vector<std::string_view> lines = splitLines(trimSpace(out));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (i == 0 && line.find("asterisk") != std::string_view::npos) continue;
    if (line.empty() || line.front() == '*') continue;
    if (line.size() > MaxServiceNameBytes || names.size() == MaxNetworkServices) {
      return Error::msg("unsupported network service list");
    }
    names.emplace_back(line);
  }
  if (names.empty()) return Error::msg("no enabled network services");
  return names;
}

Result<std::vector<std::string>> readDNS(const Runner& run, std::string_view service) {
  const std::string out = MACTUN_TRY(run.run(NetworksetupTool, {"-getdnsservers", std::string(service)}));
  const std::string_view text = trimSpace(out);
  if (text.starts_with(NoDNSServersSentence)) return std::vector<std::string>();
  std::vector<std::string> servers;
  for (std::string_view field : splitFields(text)) {
    if (!parseIPAddress(field, true)) return Error::msg("unrecognized DNS configuration");
    servers.emplace_back(field);
  }
  return servers;
}

}  // namespace mactun
