// Recovery: the rollback of a journal that an earlier process left on disk.
#include <cerrno>
#include <string>

#include <fcntl.h>

#include "mactun/constants.hpp"
#include "mactun/recovery.hpp"
#include "mactun/recovery_journal.hpp"
#include "mactun/root_files.hpp"
#include "mactun/system_calls.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {
Error recoverNetworkFrom(std::string_view journalPath, const TransactionFactory& makeTransaction, const Runner& run) {
  const std::string path(journalPath);
  if (Error checked = rootFile(path, false)) {
    if (checked.notFound()) return Error();  // nothing to recover
    return checked;
  }
  // Held open until the rollback is over, so it closes last on every way out.
  const UniqueFD file = MACTUN_TRY(sys::open(path, O_RDONLY));

  const std::string bytes = MACTUN_TRY(readBounded(file.get(), MaxJournalBytes, "recovery journal too large", "read"));

  Journal decoded = MACTUN_TRY(decodeJournal(bytes));
  MACTUN_TRY(validateJournal(decoded));

  NetworkTransaction tx = makeTransaction(std::move(decoded), PhysicalNetwork{});
  return tx.rollback(run);
}

Error recoverNetwork() { return recoverNetworkFrom(JournalPath, newTransaction, systemRunner()); }

}  // namespace mactun
