// One tunnel's network changes, made as one transaction.
//
// A transaction holds the journal (`state`) that lists every change made or about to be made, the physical network seen when the tunnel was prepared, and
// three hooks: `save` persists the journal, `clear` removes it, `ownsInterface` tells whether an
// interface of a name still exists with a given index. The hooks keep the logic off the disk and
// the kernel when a test supplies its own; the program always uses the production ones of
// newTransaction, for sessions and for recovery alike.
//
// Invariants kept by activate and rollback:
//   - write-ahead: a route is listed in `state`, and the whole `state` saved, before the command
//     that adds it runs; the DNS entries are saved before any route or DNS server changes;
//   - only what activate itself adds is listed (a scoped default that already existed is not);
//   - `state.interface` and `state.interfaceIndex` never change; rollback empties the lists only.
//
// A transaction is used by one thread at a time and takes no lock. Every operation runs its tools
// through the runner it is given: a session activates under a runner bound to its scope, so that
// the end of the session stops a tool at once, and rolls back under the system runner, so that
// the undo completes whatever ended the session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"
#include "mactun/physical_network.hpp"
#include "mactun/recovery_journal.hpp"

namespace mactun {

struct NetworkTransaction {
  Journal state;
  PhysicalNetwork physical;  // empty in a transaction built for recovery
  std::function<Error(const Journal&)> save;
  std::function<Error()> clear;
  std::function<bool(const std::string& name, std::int64_t index)> ownsInterface;

  // Gives the tunnel interface its addresses and MTU (two ifconfig runs). A failure of the IPv4
  // step stops before the IPv6 step; nothing is undone.
  Error configure(const Runner& run);

  // Steers all traffic and the DNS of every enabled service into the tunnel, pinning scoped
  // defaults on the physical interface, under the write-ahead journal. On any failure it rolls
  // back through the same runner and returns the failure joined with the rollback's outcome.
  Error activate(const Runner& run);

  // Undoes what `state` lists, touching only what still looks like our own change, and collects
  // the failures. Only when all succeeded are the lists emptied and `clear` called, so a failed
  // rollback can be repeated from the same journal.
  Error rollback(const Runner& run);
};

// A transaction with the given journal and physical network, and the production hooks
// (saveJournal, clearJournal, interface lookup by name comparing the index).
NetworkTransaction newTransaction(Journal initial, PhysicalNetwork physical);

}  // namespace mactun
