// Activation: traffic, egress routes and DNS into the tunnel, under the write-ahead journal.
// Every route is listed and saved before the command that adds it, so the last saved journal
// always lists at least every change in force, whatever point a crash interrupts.
#include <string>
#include <string_view>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/egress_routes.hpp"
#include "mactun/network_services.hpp"
#include "mactun/network_transaction.hpp"
#include "mactun/route_output.hpp"
#include "mactun/recovery_journal.hpp"
#include "mactun/routing_table.hpp"
#include "mactun/tool_output.hpp"

namespace mactun {
namespace {

// Refuses to build on top of any route to a tunnel prefix, even one on our own interface.
Error checkTunnelPrefixesFree(const Runner& run) {
  for (const TunnelRoute& route : TunnelRoutes) {
    const std::string owner = MACTUN_TRY(routeOwner(run, route.family, route.prefix));
    if (!owner.empty()) {
      return Error::msg("existing route " + std::string(route.prefix) + " belongs to " + owner +
                        "; refusing to replace it");
    }
  }
  return Error();
}

Error captureDNS(NetworkTransaction& tx, const Runner& run) {
  const auto services = MACTUN_TRY(enabledServices(run));
  for (const std::string& service : services) {
    auto servers = MACTUN_TRY(readDNS(run, service));
    tx.state.dns.push_back(DNSState{service, std::move(servers)});
  }
  return Error();
}

// A lease whose journal recovery would refuse must not start: after a crash its changes could not
// be undone, and the daemon would not start again. The journal only grows during activation, so
// its fullest form (every planned egress route, every tunnel route) is the one to check.
Error checkLeaseRecoverable(const NetworkTransaction& tx, const std::vector<EgressRoute>& plan) {
  Journal fullest = tx.state;
  fullest.egress.insert(fullest.egress.end(), plan.begin(), plan.end());
  for (const TunnelRoute& route : TunnelRoutes) {
    fullest.routes.push_back(RouteSpec{std::string(route.family), std::string(route.prefix)});
  }
  if (Error err = checkRecoverable(fullest)) return Error::wrap("recovery could not undo this lease: ", err);
  return Error();
}

Error pinEgressRoutes(NetworkTransaction& tx, const Runner& run, const std::vector<EgressRoute>& plan) {
  for (const EgressRoute& route : plan) {
    const std::string gateway = MACTUN_TRY(scopedGateway(run, route));
    // Already in place: not ours, so it is neither added nor listed and rollback leaves it.
    if (gateway == route.gateway) continue;
    if (!gateway.empty()) {
      return Error::msg("conflicting scoped " + route.family + " default on " + route.interface);
    }
    tx.state.egress.push_back(route);
    MACTUN_TRY(tx.save(tx.state));
    auto added = runRoute(run, {"-n", "add", "-" + route.family, "-ifscope", route.interface, "default",
                                   route.gateway});
    if (!added.ok()) {
      // On failure the entry stays, as a tunnel route's does: a run that was cancelled or timed
      // out may have added the route before it was stopped, and rollback deletes it only if it is
      // there. "File exists" is the one answer that says otherwise: the route someone else put
      // there in the meantime is not ours to delete.
      if (refusedAsExisting(added.error())) tx.state.egress.pop_back();
      return added.error();
    }
  }
  return Error();
}

Error addTunnelRoutes(NetworkTransaction& tx, const Runner& run) {
  for (const TunnelRoute& tunnelRoute : TunnelRoutes) {
    RouteSpec route{std::string(tunnelRoute.family), std::string(tunnelRoute.prefix)};
    tx.state.routes.push_back(route);
    MACTUN_TRY(tx.save(tx.state));
    // On failure the entry stays: the route may exist even though the tool reported an error.
    MACTUN_TRY(runRoute(run, {"-n", "add", "-" + route.family, "-net", route.prefix, "-interface",
                              tx.state.interface}));
  }
  return Error();
}

bool leavesThrough(std::string_view lookupOutput, std::string_view interfaceName) {
  for (std::string_view line : splitLines(lookupOutput)) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() == 2 && fields[0] == "interface:" && fields[1] == interfaceName) return true;
  }
  return false;
}

// The tunnel's half-space routes must not have captured the pinned egress, skipped ones included.
Error checkEgress(const Runner& run, const std::vector<EgressRoute>& plan) {
  for (const EgressRoute& route : plan) {
    const std::string probe(route.family == "inet6" ? ProbeIPv6 : ProbeIPv4);
    // A lookup that finds no route at all is a failed lookup, not a capture by another interface.
    auto lookup = runRoute(run, {"-n", "get", "-" + route.family, "-ifscope", route.interface, probe});
    if (!lookup.ok()) return Error::wrap("physical egress lookup after TUN activation: ", lookup.error());
    if (!leavesThrough(*lookup, route.interface)) {
      return Error::msg("physical " + route.family + " egress was captured by another interface");
    }
  }
  return Error();
}

Error switchDNS(const NetworkTransaction& tx, const Runner& run) {
  for (const DNSState& entry : tx.state.dns) {
    MACTUN_TRY(run.run(NetworksetupTool, {"-setdnsservers", entry.service, std::string(TunnelDNS)}));
  }
  return Error();
}

Error activateSteps(NetworkTransaction& tx, const Runner& run) {
  MACTUN_TRY(checkTunnelPrefixesFree(run));
  const auto plan = MACTUN_TRY(egressPlan(run, tx.physical));
  MACTUN_TRY(captureDNS(tx, run));
  MACTUN_TRY(checkLeaseRecoverable(tx, plan));
  MACTUN_TRY(tx.save(tx.state));
  MACTUN_TRY(pinEgressRoutes(tx, run, plan));
  MACTUN_TRY(addTunnelRoutes(tx, run));
  MACTUN_TRY(checkEgress(run, plan));
  return switchDNS(tx, run);
}

}  // namespace

Error NetworkTransaction::activate(const Runner& run) {
  const Error failed = activateSteps(*this, run);
  if (!failed) return Error();
  return Error::join(failed, rollback(run));
}

}  // namespace mactun
