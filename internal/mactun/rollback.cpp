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
void restoreDNS(const NetworkTransaction& tx, const Runner& run, std::vector<Error>& errors) {
  const std::vector<std::string> tunnelOnly{std::string(TunnelDNS)};
  for (const DNSState& entry : tx.state.dns) {
    auto current = readDNS(run, entry.service);
    if (!current.ok()) {
      errors.push_back(current.error());
      continue;
    }
    // Anything else means someone set this service's DNS since: leave it.
    if (*current != tunnelOnly) continue;
    std::vector<std::string> args{"-setdnsservers", entry.service};
    if (entry.original.empty()) {
      args.emplace_back("Empty");
    } else {
      args.insert(args.end(), entry.original.begin(), entry.original.end());
    }
    if (auto set = run.run(NetworksetupTool, args); !set.ok()) errors.push_back(set.error());
  }
}

// A failed delete of a tunnel route, whatever its answer, is what the rollback wants when the
// tunnel interface has gone since the read: its routes went with it (the client closed its tunnel
// at that moment). route itself cannot tell: it resolves "-interface utunN" before it writes to
// the routing socket, and for a name no interface has it looks the name up as a host, failing
// with "bad address" (IPv4, exit status 68) or a name-lookup error (IPv6, exit status 1).
// While the interface is still there, a "not in table" answer found nothing to delete: the route
// is gone unless it is still there under other arguments, which only a second read tells; it is
// made on this answer alone. Returns the delete's failure while the route may still be in
// force, success when it is gone.
Error tunnelRouteStillThere(const NetworkTransaction& tx, const Runner& run, const RouteSpec& route, const Error& failed) {
  if (!tx.ownsInterface(tx.state.interface, tx.state.interfaceIndex)) return Error();
  if (!refusedAsNotInTable(failed)) return failed;
  auto owner = routeOwner(run, route.family, route.prefix);
  if (!owner.ok()) return Error::join(failed, owner.error());
  return *owner == tx.state.interface ? failed : Error();
}

Error egressRouteStillThere(const NetworkTransaction& tx, const Runner& run, const EgressRoute& route, const Error& failed) {
  if (!refusedAsNotInTable(failed)) return failed;
  if (!tx.ownsInterface(route.interface, route.interfaceIndex)) return Error();
  auto gateway = scopedGateway(run, route);
  if (!gateway.ok()) return Error::join(failed, gateway.error());
  return *gateway == route.gateway ? failed : Error();
}

// Deletes the tunnel routes newest first, each only while the tunnel interface owns it.
void deleteTunnelRoutes(const NetworkTransaction& tx, const Runner& run, std::vector<Error>& errors) {
  // A closed tunnel took its routes with it, and a re-used name may belong to someone else now.
  if (!tx.ownsInterface(tx.state.interface, tx.state.interfaceIndex)) return;
  for (auto route = tx.state.routes.rbegin(); route != tx.state.routes.rend(); ++route) {
    auto owner = routeOwner(run, route->family, route->prefix);
    if (!owner.ok()) {
      errors.push_back(owner.error());
      continue;
    }
    if (*owner != tx.state.interface) continue;
    auto deleted = runRoute(run, {"-n", "delete", "-" + route->family, "-net", route->prefix, "-interface",
                                     tx.state.interface});
    if (!deleted.ok()) {
      if (Error failed = tunnelRouteStillThere(tx, run, *route, deleted.error())) errors.push_back(failed);
    }
  }
}

// Deletes the scoped defaults we pinned, newest first, each only while it still has our gateway.
void deleteEgressRoutes(const NetworkTransaction& tx, const Runner& run, std::vector<Error>& errors) {
  for (auto route = tx.state.egress.rbegin(); route != tx.state.egress.rend(); ++route) {
    if (!tx.ownsInterface(route->interface, route->interfaceIndex)) continue;
    auto gateway = scopedGateway(run, *route);
    if (!gateway.ok()) {
      errors.push_back(gateway.error());
      continue;
    }
    if (*gateway != route->gateway) continue;
    auto deleted = runRoute(run, {"-n", "delete", "-" + route->family, "-ifscope", route->interface, "default",
                                     route->gateway});
    if (!deleted.ok()) {
      if (Error failed = egressRouteStillThere(tx, run, *route, deleted.error())) errors.push_back(failed);
    }
  }
}

}  // namespace

Error NetworkTransaction::rollback(const Runner& run) {
  std::vector<Error> errors;
  restoreDNS(*this, run, errors);
  deleteTunnelRoutes(*this, run, errors);
  // The egress routes keep the client's own traffic on the physical network: they go only once
  // nothing of the tunnel may still capture traffic.
  if (!errors.empty()) return Error::join(errors);

  deleteEgressRoutes(*this, run, errors);
  if (!errors.empty()) return Error::join(errors);

  state.routes.clear();
  state.dns.clear();
  state.egress.clear();
  return clear();
}

}  // namespace mactun
