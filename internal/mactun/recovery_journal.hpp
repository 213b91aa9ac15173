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

struct RouteSpec {
  std::string family;  // "inet" or "inet6"
  std::string prefix;  // exactly as passed to the route tool
  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

struct DNSState {
  std::string service;
  std::vector<std::string> original;  // empty when the service had no DNS servers set
  friend bool operator==(const DNSState&, const DNSState&) = default;
};

struct Journal {
  std::int64_t version = 0;
  std::string interface;
  std::int64_t interfaceIndex = 0;
  std::vector<RouteSpec> routes;
  std::vector<DNSState> dns;
  std::vector<EgressRoute> egress;  // "egress" is left out of the file while empty
  friend bool operator==(const Journal&, const Journal&) = default;
};

// The journal's JSON text, compact, members in field order.
std::string encodeJournal(const Journal& j);
Result<Journal> decodeJournal(std::string_view bytes);

// Replaces the journal file atomically (root-owned, 0600).
Error saveJournal(const Journal& j);
Error saveJournalAt(std::string_view path, const Journal& j);
// Removes the journal file; a missing file is success.
Error clearJournal();
Error clearJournalAt(std::string_view path);

// Accepts only a journal within the limits and naming only changes this system makes.
Error validateJournal(const Journal& j);
// Whether recovery would accept and faithfully restore this journal once saved: its encoding is
// within the size recovery reads ("recovery journal too large"), decodes to the same record
// ("invalid recovery journal" otherwise) and passes validateJournal.
Error checkRecoverable(const Journal& j);

}  // namespace mactun
