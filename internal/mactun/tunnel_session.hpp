// One tunnel session: an admitted connection of the authorized user, from its first byte to its
// close. It answers requests one at a time, in order, and leases at most one tunnel; everything
// the lease changed is rolled back when the session ends, whatever ends it: "stop", a failed
// request while the session holds the claim, the client leaving, an invalid request, 30 seconds
// of silence after a response (90 while an activation runs), a change of the physical network,
// or the daemon stopping.
//
// Threads: the session runs on the thread that calls handle, as one loop that holds the client
// (the connection, its request framer and the requests read ahead) and waits in one poll on the
// socket, the daemon's stop, the lease clock (the poll's time-out) and the physical-network
// watch's tick. That thread alone touches the transaction, the tunnel file and the flags, and it
// runs every tool of the lease itself (prepare, activate, stop, clean-up), so they all come from
// one thread in the order of the requests. While a request runs tools, the client is moved to a
// keeper thread and moved back when the request is over, so that the client leaving, a bad line,
// the lease clock or the daemon's stop still ends the session (and cancels an activation) at
// once. The watch's check runs on a helper thread too, so that a netstat never keeps the loop
// from the socket; a "ping" that arrives meanwhile is answered at once. At most one helper exists
// at a time, and handle joins it before it returns: no thread outlives its session.
#pragma once

#include <functional>

#include "mactun/cancel_scope.hpp"
#include "mactun/command_runner.hpp"
#include "mactun/constants.hpp"
#include "mactun/control_connection.hpp"
#include "mactun/daemon_state.hpp"
#include "mactun/network_transaction.hpp"
#include "mactun/physical_network.hpp"
#include "mactun/tunnel_interface.hpp"

namespace mactun {

// What a session calls on the system. Production wires the real operations
// (productionSessionSystem); unit tests run sessions over socket pairs with fakes.
struct SessionSystem {
  std::function<Error()> recoverNetwork;
  std::function<Result<PhysicalNetwork>()> currentPhysical;  // through systemRunner
  std::function<Error()> rejectCompetingTunnel;             // through systemRunner
  std::function<Result<TunnelFile>()> createUTUN;
  std::function<Result<std::int64_t>(const std::string& name)> interfaceIndex;
  std::function<NetworkTransaction(Journal, PhysicalNetwork)> newTransaction;
  // The runner for activation, bound to the session scope, and the one for configuring and for
  // every rollback.
  std::function<Runner(const CancelScope&)> scopedRunner;
  std::function<Runner()> systemRunner;
  // The watch's check, called on a helper thread every watchPeriod after a successful "prepare":
  // false when the physical network is no longer the prepared one or cannot be read. A check
  // that has begun runs to its end; it is not under the session's scope.
  std::function<bool(const PhysicalNetwork& prepared)> physicalUnchanged;
  CancelScope::Clock::duration watchPeriod = PhysicalWatchPeriod;
  // The lease clock.
  CancelScope::Clock::duration leaseTimeout = LeaseReadTimeout;
  CancelScope::Clock::duration activationTimeout = ActivationReadTimeout;
};

SessionSystem productionSessionSystem();

// Runs one session on `connection` to its end, clean-up included, and closes the connection.
// The session scope is derived from `signalScope`, so the daemon's stop ends the session.
void handle(Daemon& state, const SessionSystem& system, const CancelScope& signalScope, ControlConnection connection);

}  // namespace mactun
