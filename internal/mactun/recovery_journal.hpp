// The recovery journal: the write-ahead record of every network change an activation makes or
// is about to make, kept on disk until a rollback has undone all of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mactun/egress_route.hpp"
#include "mactun/error.hpp"
#include "mactun/json.hpp"

namespace mactun {

struct routeSpec {
  std::string Family;  // "inet" or "inet6"
  std::string Prefix;  // exactly as passed to the route tool
  friend bool operator==(const routeSpec&, const routeSpec&) = default;
};

struct dnsState {
  std::string Service;
  std::vector<std::string> Original;  // empty when the service had no DNS servers set
  friend bool operator==(const dnsState&, const dnsState&) = default;
};

struct journal {
  std::int64_t Version = 0;
  std::string Interface;
  std::int64_t InterfaceIndex = 0;
  std::vector<routeSpec> Routes;
  std::vector<dnsState> DNS;
  std::vector<egressRoute> Egress;  // "egress" is left out of the file while empty
  friend bool operator==(const journal&, const journal&) = default;
};

// The journal's JSON text, compact, members in field order.
std::string encodeJournal(const journal& j);
Result<journal> decodeJournal(std::string_view bytes);

// Replaces the journal file atomically (root-owned, 0600).
Error saveJournal(const journal& j);
Error saveJournalAt(std::string_view path, const journal& j);
// Removes the journal file; a missing file is success.
Error clearJournal();
Error clearJournalAt(std::string_view path);

// Accepts only a journal within the limits and naming only changes this system makes.
Error validateJournal(const journal& j);
// Whether recovery would accept and faithfully restore this journal once saved: its encoding is
// within the size recovery reads ("recovery journal too large"), decodes to the same record
// ("invalid recovery journal" otherwise) and passes validateJournal.
Error checkRecoverable(const journal& j);

}  // namespace mactun
