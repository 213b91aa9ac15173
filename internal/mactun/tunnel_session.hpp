// One tunnel session: an admitted connection of the authorized user, from its first byte to its
// close. It answers requests one at a time and leases at most one tunnel; everything the lease
// changed is rolled back when the session ends, whatever ends it: "stop", a failed request while
// the session holds the claim, the client leaving, an invalid request, 30 seconds of silence
// after a response (90 while an activation runs), a change of the physical network, or the
// daemon stopping.
//
// Threads of one session: the session thread (the caller of handle), which alone touches the
// transaction, the tunnel file and the flags; a closer that closes the connection once the
// session scope ends; the reader, which decodes requests into a one-slot queue; and, after a
// successful "prepare", the physical-network watch. handle joins the other three before it
// returns, so no thread outlives its session.
#pragma once

#include <functional>
#include <memory>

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
struct sessionSystem {
  std::function<Error()> recoverNetwork;
  std::function<Result<physicalNetwork>()> currentPhysical;  // through systemRunner
  std::function<Error()> rejectCompetingTunnel;             // through systemRunner
  std::function<Result<tunnelFile>()> createUTUN;
  std::function<Result<std::int64_t>(const std::string& name)> interfaceIndex;
  std::function<networkTransaction(journal, physicalNetwork)> newTransaction;
  // The runner for activation, bound to the session scope, and the one for every rollback.
  std::function<runner(const CancelScope&)> scopedRunner;
  std::function<runner()> systemRunner;
  // Runs the watch until the scope ends or it calls `fire`.
  std::function<void(const CancelScope&, const std::function<void()>& fire, const physicalNetwork&)> monitorPhysical;
  // The lease clock.
  CancelScope::Clock::duration leaseTimeout = LeaseReadTimeout;
  CancelScope::Clock::duration activationTimeout = ActivationReadTimeout;
};

sessionSystem productionSessionSystem();

// Runs one session on `connection` to its end, clean-up included, and closes the connection.
// The session scope is derived from `signalScope`, so the daemon's stop ends the session.
void handle(daemon& state, const sessionSystem& system, const CancelScope& signalScope,
            const std::shared_ptr<controlConnection>& connection);

}  // namespace mactun
