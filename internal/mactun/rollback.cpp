// Undo of a transaction. Every step first looks at the system and changes only what is still
// our own change, so a rollback can be run again after a partial one and finish the undo.
#include <string>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/egress_routes.hpp"
#include "mactun/network_services.hpp"
#include "mactun/network_transaction.hpp"
#include "mactun/route_output.hpp"
#include "mactun/routing_table.hpp"

namespace mactun {
namespace {

// Gives each captured service its servers back while it still holds exactly the tunnel's one.
void restoreDNS(const networkTransaction& tx, const runner& run, std::vector<Error>& errors) {
  const std::vector<std::string> tunnelOnly{std::string(TunnelDNS)};
  for (const dnsState& entry : tx.state.DNS) {
    auto current = readDNS(run, entry.Service);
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
    if (auto set = run.Run(NetworksetupTool, args); !set.ok()) errors.push_back(set.error());
  }
}

// A delete answered "not in table" found nothing to delete: the route went by itself between the
// read and the delete (the client closed its tunnel at that moment, taking its routes along).
// That is what the rollback wants, unless the route is still there under other arguments, which
// only a second read tells; it is made on this answer alone. Returns the delete's failure while
// the route may still be in force, success when it is gone.
Error tunnelRouteStillThere(const networkTransaction& tx, const runner& run, const routeSpec& route, const Error& failed) {
  if (!refusedAsNotInTable(failed)) return failed;
  if (!tx.ownsInterface(tx.state.Interface, tx.state.InterfaceIndex)) return Error();
  auto owner = routeOwner(run, route.Family, route.Prefix);
  if (!owner.ok()) return Error::join(failed, owner.error());
  return *owner == tx.state.Interface ? failed : Error();
}

Error egressRouteStillThere(const networkTransaction& tx, const runner& run, const egressRoute& route, const Error& failed) {
  if (!refusedAsNotInTable(failed)) return failed;
  if (!tx.ownsInterface(route.Interface, route.InterfaceIndex)) return Error();
  auto gateway = scopedGateway(run, route);
  if (!gateway.ok()) return Error::join(failed, gateway.error());
  return *gateway == route.Gateway ? failed : Error();
}

// Deletes the tunnel routes newest first, each only while the tunnel interface owns it.
void deleteTunnelRoutes(const networkTransaction& tx, const runner& run, std::vector<Error>& errors) {
  // A closed tunnel took its routes with it, and a re-used name may belong to someone else now.
  if (!tx.ownsInterface(tx.state.Interface, tx.state.InterfaceIndex)) return;
  for (auto route = tx.state.Routes.rbegin(); route != tx.state.Routes.rend(); ++route) {
    auto owner = routeOwner(run, route->Family, route->Prefix);
    if (!owner.ok()) {
      errors.push_back(owner.error());
      continue;
    }
    if (*owner != tx.state.Interface) continue;
    auto deleted = runRoute(run, {"-n", "delete", "-" + route->Family, "-net", route->Prefix, "-interface",
                                     tx.state.Interface});
    if (!deleted.ok()) {
      if (Error failed = tunnelRouteStillThere(tx, run, *route, deleted.error())) errors.push_back(failed);
    }
  }
}

// Deletes the scoped defaults we pinned, newest first, each only while it still has our gateway.
void deleteEgressRoutes(const networkTransaction& tx, const runner& run, std::vector<Error>& errors) {
  for (auto route = tx.state.Egress.rbegin(); route != tx.state.Egress.rend(); ++route) {
    if (!tx.ownsInterface(route->Interface, route->InterfaceIndex)) continue;
    auto gateway = scopedGateway(run, *route);
    if (!gateway.ok()) {
      errors.push_back(gateway.error());
      continue;
    }
    if (*gateway != route->Gateway) continue;
    auto deleted = runRoute(run, {"-n", "delete", "-" + route->Family, "-ifscope", route->Interface, "default",
                                     route->Gateway});
    if (!deleted.ok()) {
      if (Error failed = egressRouteStillThere(tx, run, *route, deleted.error())) errors.push_back(failed);
    }
  }
}

}  // namespace

Error networkTransaction::rollback(const runner& run) {
  std::vector<Error> errors;
  restoreDNS(*this, run, errors);
  deleteTunnelRoutes(*this, run, errors);
  // The egress routes keep the client's own traffic on the physical network: they go only once
  // nothing of the tunnel may still capture traffic.
  if (!errors.empty()) return Error::join(errors);

  deleteEgressRoutes(*this, run, errors);
  if (!errors.empty()) return Error::join(errors);

  state.Routes.clear();
  state.DNS.clear();
  state.Egress.clear();
  return clear();
}

}  // namespace mactun
