// Undo of a transaction. Every step first looks at the system and changes only what is still
// our own change, so a rollback can be run again after a partial one and finish the undo.
#include <string>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/egress_routes.hpp"
#include "mactun/network_services.hpp"
#include "mactun/network_transaction.hpp"
#include "mactun/routing_table.hpp"

namespace mactun {
namespace {

// Gives each captured service its servers back while it still holds exactly the tunnel's one.
void restoreDNS(const networkTransaction& tx, std::vector<Error>& errors) {
  const std::vector<std::string> tunnelOnly{std::string(TunnelDNS)};
  for (const dnsState& entry : tx.state.DNS) {
    auto current = readDNS(tx.run, entry.Service);
    if (!current.ok()) {
      errors.push_back(current.error());
      continue;
    }
    // Anything else means someone set this service's DNS since: leave it.
    if (*current != tunnelOnly) continue;
    std::vector<std::string> args{"-setdnsservers", entry.Service};
    if (entry.Original.empty()) {
      args.emplace_back("Empty");
    } else {
      args.insert(args.end(), entry.Original.begin(), entry.Original.end());
    }
    if (auto set = tx.run.Run(NetworksetupTool, args); !set.ok()) errors.push_back(set.error());
  }
}

// Deletes the tunnel routes newest first, each only while the tunnel interface owns it.
void deleteTunnelRoutes(const networkTransaction& tx, std::vector<Error>& errors) {
  // A closed tunnel took its routes with it, and a re-used name may belong to someone else now.
  if (!tx.ownsInterface(tx.state.Interface, tx.state.InterfaceIndex)) return;
  for (auto route = tx.state.Routes.rbegin(); route != tx.state.Routes.rend(); ++route) {
    auto owner = routeOwner(tx.run, route->Family, route->Prefix);
    if (!owner.ok()) {
      errors.push_back(owner.error());
      continue;
    }
    if (*owner != tx.state.Interface) continue;
    auto deleted = tx.run.Run(RouteTool, {"-n", "delete", "-" + route->Family, "-net", route->Prefix, "-interface",
                                          tx.state.Interface});
    if (!deleted.ok()) errors.push_back(deleted.error());
  }
}

// Deletes the scoped defaults we pinned, newest first, each only while it still has our gateway.
void deleteEgressRoutes(const networkTransaction& tx, std::vector<Error>& errors) {
  for (auto route = tx.state.Egress.rbegin(); route != tx.state.Egress.rend(); ++route) {
    if (!tx.ownsInterface(route->Interface, route->InterfaceIndex)) continue;
    auto gateway = scopedGateway(tx.run, *route);
    if (!gateway.ok()) {
      errors.push_back(gateway.error());
      continue;
    }
    if (*gateway != route->Gateway) continue;
    auto deleted = tx.run.Run(RouteTool, {"-n", "delete", "-" + route->Family, "-ifscope", route->Interface,
                                          "default", route->Gateway});
    if (!deleted.ok()) errors.push_back(deleted.error());
  }
}

}  // namespace

Error networkTransaction::rollback() {
  std::vector<Error> errors;
  restoreDNS(*this, errors);
  deleteTunnelRoutes(*this, errors);
  // The egress routes keep the client's own traffic on the physical network: they go only once
  // nothing of the tunnel may still capture traffic.
  if (!errors.empty()) return Error::join(errors);

  deleteEgressRoutes(*this, errors);
  if (!errors.empty()) return Error::join(errors);

  state.Routes.clear();
  state.DNS.clear();
  state.Egress.clear();
  return clear();
}

}  // namespace mactun
