/*
 * Turns a Journal into JSON text and back, checks a decoded journal against fixed limits and the
 * known tunnel routes, and saves or removes the root-owned journal file. Decoding checks only
 * field names and types, and validateJournal checks counts and contents, so a reader must run both
 * before acting on a journal. checkRecoverable runs recovery's own steps in recovery's order:
 * encode, check the size, decode, validate. A journal that passes it is known to be accepted and
 * restored unchanged before saveJournal puts it on disk.
 */
#include "mactun/recovery_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/ip_address.hpp"
#include "mactun/root_files.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

constexpr std::size_t MaxServices = 64;
// A route must equal one of the tunnel routes, so this cap on the count also bounds a list that
// repeats entries.
constexpr std::size_t MaxRoutes = TunnelRoutes.size();
// At most one scoped default per address family, as validateJournal enforces by rejecting a second
// route of the same family.
constexpr std::size_t MaxEgressRoutes = 2;
constexpr std::size_t MaxServiceNameBytes = 256;
constexpr std::size_t MaxServersPerService = 32;
constexpr mode_t JournalMode = 0600;

Json encodeRoute(const RouteSpec& r) {
  Json o = Json::object();
  o["family"] = r.family;
  o["prefix"] = r.prefix;
  return o;
}

Json encodeDNS(const DNSState& d) {
  Json o = Json::object();
  o["service"] = d.service;
  o["original"] = jsonList(d.original, [](const std::string& server) { return Json(server); });
  return o;
}

Json encodeEgress(const EgressRoute& e) {
  Json o = Json::object();
  o["family"] = e.family;
  o["gateway"] = e.gateway;
  o["interface"] = e.interface;
  o["interface_index"] = e.interfaceIndex;
  return o;
}

Error decodeRoute(const JsonFields& f, RouteSpec& r) {
  MACTUN_TRY(f.text("family", r.family));
  return f.text("prefix", r.prefix);
}

Error decodeDNS(const JsonFields& f, DNSState& d) {
  MACTUN_TRY(f.text("service", d.service));
  return f.textList("original", d.original);
}

Error decodeEgress(const JsonFields& f, EgressRoute& e) {
  MACTUN_TRY(f.text("family", e.family));
  MACTUN_TRY(f.text("gateway", e.gateway));
  MACTUN_TRY(f.text("interface", e.interface));
  return f.integer("interface_index", e.interfaceIndex);
}

bool isTunnelRoute(const RouteSpec& r) {
  return std::any_of(TunnelRoutes.begin(), TunnelRoutes.end(), [&](const TunnelRoute& t) {
    return r.family == t.family && r.prefix == t.prefix;
  });
}

// Version 1 journals may carry no egress routes. For example, version 1 with one egress entry
// fails here, and version 2 with the same entry passes on to validateJournal.
bool validHeader(const Journal& j) {
  return (j.version == 1 || j.version == 2) && isKernelTunnelName(j.interface) && j.interfaceIndex > 0 &&
         j.dns.size() <= MaxServices && j.routes.size() <= MaxRoutes && j.egress.size() <= MaxEgressRoutes &&
         (j.version != 1 || j.egress.empty());
}

}  // namespace

std::string encodeJournal(const Journal& j) {
  Json o = Json::object();
  o["version"] = j.version;
  o["interface"] = j.interface;
  o["interface_index"] = j.interfaceIndex;
  o["routes"] = jsonList(j.routes, encodeRoute);
  o["dns"] = jsonList(j.dns, encodeDNS);
  if (!j.egress.empty()) o["egress"] = jsonList(j.egress, encodeEgress);
  return encodeJson(o);
}

// Checks fields and types only; a result that decodes can still name unknown routes or exceed the
// limits until validateJournal accepts it.
Result<Journal> decodeJournal(std::string_view bytes) {
  const Json parsed = MACTUN_TRY(parseJson(bytes));
  const JsonFields fields = MACTUN_TRY(JsonFields::of(parsed));
  Journal j;
  MACTUN_TRY(fields.integer("version", j.version));
  MACTUN_TRY(fields.text("interface", j.interface));
  MACTUN_TRY(fields.integer("interface_index", j.interfaceIndex));
  MACTUN_TRY(fields.objectList<RouteSpec>("routes", j.routes, decodeRoute));
  MACTUN_TRY(fields.objectList<DNSState>("dns", j.dns, decodeDNS));
  MACTUN_TRY(fields.objectList<EgressRoute>("egress", j.egress, decodeEgress));
  return j;
}

Error saveJournalAt(std::string_view path, const Journal& j) {
  return atomicRootWrite(path, encodeJournal(j), JournalMode);
}

Error saveJournal(const Journal& j) { return saveJournalAt(JournalPath, j); }

Error clearJournalAt(std::string_view path) {
  // A path that exists but is not a safe root-owned regular file is left in place and its rootFile
  // error returned.
  if (const Error err = rootFile(path, /*wantDirectory=*/false)) {
    if (err.notFound()) return Error();
    return err;
  }
  const std::string p(path);
  return sys::unlink(p);
}

Error clearJournal() { return clearJournalAt(JournalPath); }

Error validateJournal(const Journal& j) {
  if (!validHeader(j)) return Error::msg("invalid recovery journal");

  // Index 0 is "inet" and index 1 is "inet6". For example, two "inet" entries fail on the second.
  bool familySeen[2] = {false, false};
  for (const EgressRoute& e : j.egress) {
    if (!validEgressRoute(e)) return Error::msg("invalid recovery egress route");
    // A valid route's family is "inet" or "inet6".
    bool& seen = familySeen[e.family == "inet6" ? 1 : 0];
    if (seen) return Error::msg("invalid recovery egress route");
    seen = true;
  }

  for (const RouteSpec& r : j.routes) {
    if (!isTunnelRoute(r)) return Error::msg("invalid recovery route");
  }

  for (const DNSState& d : j.dns) {
    // A service name must be 1 to 256 bytes and keep at most 32 original servers. Each server must
    // then parse as an IP address, with a zone suffix allowed.
    if (d.service.empty() || d.service.size() > MaxServiceNameBytes || d.original.size() > MaxServersPerService) {
      return Error::msg("invalid recovery DNS service");
    }
    for (const std::string& server : d.original) {
      MACTUN_TRY(parseIPAddress(server, /*allowZone=*/true));
    }
  }
  return Error();
}

Error checkRecoverable(const Journal& j) {
  // Recovery's own steps, in its order, on the bytes that would be saved.
  const std::string bytes = encodeJournal(j);
  // This is the same bound recovery passes to readBounded, so a journal that passes here is not
  // rejected there as too large.
  if (bytes.size() > MaxJournalBytes) return Error::msg("recovery journal too large");
  const Journal decoded = MACTUN_TRY(decodeJournal(bytes));
  MACTUN_TRY(validateJournal(decoded));
  // A text the encoder had to change (a name that is not UTF-8) would be restored under
  // another name.
  if (!(decoded == j)) return Error::msg("invalid recovery journal");
  return Error();
}

}  // namespace mactun
