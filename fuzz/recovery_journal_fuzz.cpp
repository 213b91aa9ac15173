// A tampered or damaged journal file: decoding, then the check that recovery makes before it
// rolls anything back.
#include <array>

#include "fuzz_support.hpp"
#include "mactun/constants.hpp"
#include "mactun/recovery_journal.hpp"

namespace mactun::fuzz {
namespace {

// The only ways validation may refuse a journal.
bool isValidationError(const Error& err) {
  static constexpr std::array<std::string_view, 4> Messages = {
      "invalid recovery journal", "invalid recovery egress route", "invalid recovery route",
      "invalid recovery DNS service"};
  for (std::string_view message : Messages) {
    if (err.text() == message) return true;
  }
  // A bad earlier DNS server is refused with the address parser's own error.
  return err.text().starts_with("ParseAddr(");
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun;
  using namespace mactun::fuzz;
  // Recovery reads no more than this from the file.
  if (size > MaxJournalBytes) return 0;
  const Result<Journal> decoded = decodeJournal(inputText(data, size));
  if (!decoded.ok()) return 0;
  const Error verdict = validateJournal(*decoded);
  FUZZ_CHECK(!verdict || isValidationError(verdict));

  // What the helper writes reads back as the same record, so the same verdict.
  const std::string encoded = encodeJournal(*decoded);
  const Result<Journal> again = decodeJournal(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(encodeJournal(*again) == encoded);
  return 0;
}
