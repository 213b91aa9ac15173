// Readers of the network-setup tool: the enabled network services and the DNS servers set on one
// of them. Each runs the tool once through the given runner; a tool failure is returned unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"

namespace mactun {

inline constexpr std::size_t MaxNetworkServices = 64;
inline constexpr std::size_t MaxServiceNameBytes = 256;

// Enabled services in the tool's order, each the whole line as printed. The legend (line 0 when
// it mentions "asterisk") and disabled services ("*...") are skipped. More than 64 enabled
// services or a name over 256 bytes: "unsupported network service list"; none at all: "no
// enabled network services".
Result<std::vector<std::string>> enabledServices(const Runner& run);

// The DNS servers set on `service`, in the tool's order and exactly as printed; empty when none
// are set. Anything that is not a list of IP addresses: "unrecognized DNS configuration".
Result<std::vector<std::string>> readDNS(const Runner& run, std::string_view service);

}  // namespace mactun
