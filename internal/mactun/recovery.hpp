// Recovery: undoing the changes of a tunnel lease whose process died before its own rollback.
// The journal it left is read, decoded and validated in full before anything is changed, and
// then rolled back exactly as a session would, through the system runner.
#pragma once

#include <functional>
#include <string_view>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"
#include "mactun/network_transaction.hpp"

namespace mactun {

// Rolls back the journal an earlier process left behind, if there is one.
Error recoverNetwork();

// The same on any journal path, with the transaction built by `makeTransaction` (newTransaction
// in production, so that recovery uses the same hooks as a session) and its tools run by `run`.
using TransactionFactory = std::function<NetworkTransaction(Journal, PhysicalNetwork)>;
Error recoverNetworkFrom(std::string_view journalPath, const TransactionFactory& makeTransaction, const Runner& run);

}  // namespace mactun
