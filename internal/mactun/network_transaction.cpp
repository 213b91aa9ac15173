#include "mactun/network_transaction.hpp"

#include <string>
#include <utility>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/network_interfaces.hpp"

namespace mactun {

Error NetworkTransaction::configure(const Runner& run) {
  const std::string& name = state.interface;
  // Point-to-point: the IPv4 address is both the local and the peer address.
  MACTUN_TRY(run.run(IfconfigTool, {name, "inet", std::string(TunnelIPv4), std::string(TunnelIPv4), "netmask",
                                     std::string(TunnelIPv4Netmask), "mtu", std::string(TunnelMTUText), "up"}));
  auto v6 = run.run(IfconfigTool, {name, "inet6", std::string(TunnelIPv6), "prefixlen", std::string(TunnelIPv6PrefixLen), "up"});
  return v6.error();
}

NetworkTransaction newTransaction(Journal initial, PhysicalNetwork physical) {
  NetworkTransaction tx;
  tx.state = std::move(initial);
  tx.physical = std::move(physical);
  tx.save = [](const Journal& j) { return saveJournal(j); };
  tx.clear = [] { return clearJournal(); };
  tx.ownsInterface = [](const std::string& name, std::int64_t index) {
    auto found = systemInterfaces().lookup(name);
    return found.ok() && found->index == index;
  };
  return tx;
}

}  // namespace mactun
