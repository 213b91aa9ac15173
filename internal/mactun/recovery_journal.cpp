#include "mactun/recovery_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/ip_address.hpp"
#include "mactun/root_files.hpp"

namespace mactun {
namespace {

constexpr std::size_t kMaxServices = 64;
constexpr std::size_t kMaxRoutes = TunnelRoutes.size();
constexpr std::size_t kMaxEgressRoutes = 2;
constexpr std::size_t kMaxServiceNameBytes = 256;
constexpr std::size_t kMaxServersPerService = 32;
constexpr mode_t kJournalMode = 0600;

Json encodeRoute(const routeSpec& r) {
  Json o = Json::object();
  o["family"] = r.Family;
  o["prefix"] = r.Prefix;
  return o;
}

Json encodeDNS(const dnsState& d) {
  Json o = Json::object();
  o["service"] = d.Service;
  o["original"] = jsonList(d.Original, [](const std::string& server) { return Json(server); });
  return o;
}

Json encodeEgress(const egressRoute& e) {
  Json o = Json::object();
  o["family"] = e.Family;
  o["gateway"] = e.Gateway;
  o["interface"] = e.Interface;
  o["interface_index"] = e.InterfaceIndex;
  return o;
}

Error decodeRoute(const JsonFields& f, routeSpec& r) {
  MACTUN_TRY(f.text("family", r.Family));
  return f.text("prefix", r.Prefix);
}

Error decodeDNS(const JsonFields& f, dnsState& d) {
  MACTUN_TRY(f.text("service", d.Service));
  return f.textList("original", d.Original);
}

Error decodeEgress(const JsonFields& f, egressRoute& e) {
  MACTUN_TRY(f.text("family", e.Family));
  MACTUN_TRY(f.text("gateway", e.Gateway));
  MACTUN_TRY(f.text("interface", e.Interface));
  return f.integer("interface_index", e.InterfaceIndex);
}

bool isTunnelRoute(const routeSpec& r) {
  return std::any_of(TunnelRoutes.begin(), TunnelRoutes.end(), [&](const TunnelRoute& t) {
    return r.Family == t.family && r.Prefix == t.prefix;
  });
}

bool validHeader(const journal& j) {
  return (j.Version == 1 || j.Version == 2) && isKernelTunnelName(j.Interface) && j.InterfaceIndex > 0 &&
         j.DNS.size() <= kMaxServices && j.Routes.size() <= kMaxRoutes && j.Egress.size() <= kMaxEgressRoutes &&
         (j.Version != 1 || j.Egress.empty());
}

}  // namespace

std::string encodeJournal(const journal& j) {
  Json o = Json::object();
  o["version"] = j.Version;
  o["interface"] = j.Interface;
  o["interface_index"] = j.InterfaceIndex;
  o["routes"] = jsonList(j.Routes, encodeRoute);
  o["dns"] = jsonList(j.DNS, encodeDNS);
  if (!j.Egress.empty()) o["egress"] = jsonList(j.Egress, encodeEgress);
  return encodeJson(o);
}

Result<journal> decodeJournal(std::string_view bytes) {
  const Json parsed = MACTUN_TRY(parseJson(bytes));
  const JsonFields fields = MACTUN_TRY(JsonFields::of(parsed));
  journal j;
  MACTUN_TRY(fields.integer("version", j.Version));
  MACTUN_TRY(fields.text("interface", j.Interface));
  MACTUN_TRY(fields.integer("interface_index", j.InterfaceIndex));
  MACTUN_TRY(fields.objectList<routeSpec>("routes", j.Routes, decodeRoute));
  MACTUN_TRY(fields.objectList<dnsState>("dns", j.DNS, decodeDNS));
  MACTUN_TRY(fields.objectList<egressRoute>("egress", j.Egress, decodeEgress));
  return j;
}

Error saveJournalAt(std::string_view path, const journal& j) {
  return atomicRootWrite(path, encodeJournal(j), kJournalMode);
}

Error saveJournal(const journal& j) { return saveJournalAt(JournalPath, j); }

Error clearJournalAt(std::string_view path) {
  if (const Error err = rootFile(path, /*wantDirectory=*/false)) {
    if (err.notFound()) return Error();
    return err;
  }
  const std::string p(path);
  if (::unlink(p.c_str()) != 0) return Error::sys(errno, "remove " + p);
  return Error();
}

Error clearJournal() { return clearJournalAt(JournalPath); }

Error validateJournal(const journal& j) {
  if (!validHeader(j)) return Error::msg("invalid recovery journal");

  bool familySeen[2] = {false, false};
  for (const egressRoute& e : j.Egress) {
    if (!validEgressRoute(e)) return Error::msg("invalid recovery egress route");
    // A valid route's family is "inet" or "inet6".
    bool& seen = familySeen[e.Family == "inet6" ? 1 : 0];
    if (seen) return Error::msg("invalid recovery egress route");
    seen = true;
  }

  for (const routeSpec& r : j.Routes) {
    if (!isTunnelRoute(r)) return Error::msg("invalid recovery route");
  }

  for (const dnsState& d : j.DNS) {
    if (d.Service.empty() || d.Service.size() > kMaxServiceNameBytes || d.Original.size() > kMaxServersPerService) {
      return Error::msg("invalid recovery DNS service");
    }
    for (const std::string& server : d.Original) {
      MACTUN_TRY(parseIPAddress(server, /*allowZone=*/true));
    }
  }
  return Error();
}

Error checkRecoverable(const journal& j) {
  // Recovery's own steps, in its order, on the bytes that would be saved.
  const std::string bytes = encodeJournal(j);
  if (bytes.size() > MaxJournalBytes) return Error::msg("recovery journal too large");
  const journal decoded = MACTUN_TRY(decodeJournal(bytes));
  MACTUN_TRY(validateJournal(decoded));
  // A text the encoder had to change (a name that is not UTF-8) would be restored under
  // another name.
  if (!(decoded == j)) return Error::msg("invalid recovery journal");
  return Error();
}

}  // namespace mactun
