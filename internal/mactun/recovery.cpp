// Recovery: the rollback of a journal that an earlier process left on disk.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/recovery.hpp"
#include "mactun/recovery_journal.hpp"
#include "mactun/root_files.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {
namespace {

// Reads until the end of the file but never more than `limit` bytes.
Result<std::string> readAtMost(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::read(fd, bytes.data() + filled, limit - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, "read");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Error recoverNetworkFrom(std::string_view journalPath, const transactionFactory& makeTransaction, const runner& run) {
  const std::string path(journalPath);
  if (Error checked = rootFile(path, false)) {
    if (checked.notFound()) return Error();  // nothing to recover
    return checked;
  }
  // Held open until the rollback is over, so it closes last on every way out.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::sys(errno, "open " + path);

  // One byte beyond the limit tells a file of exactly the limit from a longer one.
  const std::string bytes = MACTUN_TRY(readAtMost(file.get(), MaxJournalBytes + 1));
  if (bytes.size() > MaxJournalBytes) return Error::msg("recovery journal too large");

  journal decoded = MACTUN_TRY(decodeJournal(bytes));
  MACTUN_TRY(validateJournal(decoded));

  networkTransaction tx = makeTransaction(std::move(decoded), physicalNetwork{});
  return tx.rollback(run);
}

Error recoverNetwork() { return recoverNetworkFrom(JournalPath, newTransaction, systemRunner()); }

}  // namespace mactun
