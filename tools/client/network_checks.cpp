/*
 * Reads the routing tables, route lookups, network services and their DNS servers by running
 * netstat, route and networksetup through a ToolRunner, and parses the printed text into plain
 * values. takeSnapshot gathers a NetworkSnapshot, and snapshotDifferences compares two snapshots
 * line by line. checkSteering records one PASS or FAIL line per expectation in a CheckReport while
 * the tunnel is active. All parsing rests on lines and splitFields, which cut on newlines and on
 * blanks. A tool that must succeed but cannot start, or exits non-zero, comes back as an Error
 * value.
 */
#include "network_checks.hpp"

#include <algorithm>
#include <ostream>

namespace quorvel::client {

namespace {

// Absolute paths: runSystemTool hands the path straight to posix_spawn, so the caller's PATH never
// decides which binary runs.
const std::string Netstat = "/usr/sbin/netstat";
const std::string Route = "/sbin/route";
const std::string Networksetup = "/usr/sbin/networksetup";

// Exactly the six characters std::isspace accepts in the C locale, tested directly so that neither
// the locale nor a signed char plays any part.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Narrows the view from both ends, then copies once; an all-blank input gives an empty string.
std::string trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// For reports: a multi-line output on one line.
std::string oneLine(std::string_view text) {
  // Splitting into fields and rejoining them with single spaces collapses every run of blanks,
  // newlines included, so "a\n  b\n" becomes "a b".
  std::string line;
  for (const auto& field : splitFields(text)) line += (line.empty() ? "" : " ") + field;
  return line;
}

// Cuts at each '\n' without copying, so `text` must outlive the views. A trailing newline adds no
// empty last line ("a\nb\n" gives "a", "b"), but blank lines inside are kept as empty views.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    auto end = text.find('\n');
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// Only for messages: the arguments are joined with single spaces and no quoting.
std::string commandLine(const std::string& path, const std::vector<std::string>& arguments) {
  std::string text = path;
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

// The output of a tool that must succeed, or why it did not.
Result<std::string> outputOf(const ToolRunner& run, const std::string& path,
                             const std::vector<std::string>& arguments) {
  // A failure to start the tool is passed on unchanged; a non-zero exit becomes an error such as
  // "/usr/sbin/netstat -rn -f inet exited with status 1: ...", with the output folded onto one
  // line.
  auto result = run(path, arguments);
  if (!result.ok()) {
    return result.error();
  }
  if (result->status != 0) {
    return Error::plain(commandLine(path, arguments) + " exited with status " +
                           std::to_string(result->status) + ": " + oneLine(result->output));
  }
  return std::move(result->output);
}

// Lists the lines of `from` that `to` lacks.
void describeDifference(std::string_view table, const std::set<std::string>& from,
                        const std::set<std::string>& to, std::string_view change,
                        std::vector<std::string>& differences) {
  // The sets are ordered, so the differences come out sorted. Callers run this twice per table
  // with `from` and `to` swapped: once for lines lost and once for lines gained.
  for (const auto& line : from) {
    if (!to.contains(line)) {
      differences.push_back(std::string(table) + " route " + std::string(change) + ": " + line);
    }
  }
}

}  // namespace

// Each pass skips a run of blanks, then takes the run of non-blanks after it; the `i > start` test
// drops the empty field that trailing blanks would otherwise add. "  en0  1 " gives "en0", "1",
// and empty input gives no fields.
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// Only the first four fields are kept, joined with single spaces, so column alignment and later
// columns never affect a comparison. Lines with fewer fields, such as blank lines and section
// titles, are skipped, and routes printed identically count once.
std::set<std::string> routeLines(std::string_view netstatOutput) {
  std::set<std::string> routes;
  for (auto line : lines(netstatOutput)) {
    auto fields = splitFields(line);
    if (fields.size() >= 4) {
      routes.insert(fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3]);
    }
  }
  return routes;
}

// Matches the destination only as netstat prints it, e.g. "0/1", and stops at the first matching
// line, so a second route to the same destination is not seen.
std::string routeInterface(std::string_view netstatOutput, std::string_view destination) {
  for (auto line : lines(netstatOutput)) {
    auto fields = splitFields(line);
    if (fields.size() >= 4 && fields[0] == destination) {
      return fields[3];
    }
  }
  return {};
}

// Requires exactly two fields, so "interface: utun4" yields "utun4"; lines with other keys or
// extra words are ignored.
std::string lookupInterface(std::string_view routeGetOutput) {
  for (auto line : lines(routeGetOutput)) {
    auto fields = splitFields(line);
    if (fields.size() == 2 && fields[0] == "interface:") {
      return fields[1];
    }
  }
  return {};
}

// Trimming first keeps leading blank lines from shifting index 0, because the legend is only
// looked for on the first line and only when it contains "asterisk". A leading '*' marks a
// disabled service and is cut from the name: "*Wi-Fi" becomes {"Wi-Fi", false}.
std::vector<NetworkService> listServices(std::string_view output) {
  std::vector<NetworkService> services;
  const std::string text = trimmed(output);
  auto all = lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string_view line = all[i];
    if ((i == 0 && line.find("asterisk") != std::string_view::npos) || line.empty()) {
      continue;
    }
    if (line.front() == '*') {
      services.push_back({std::string(line.substr(1)), false});
    } else {
      services.push_back({std::string(line), true});
    }
  }
  return services;
}

// The two tables and the service list must each be read in full; the first failure returns that
// error, so no partial snapshot is ever returned.
Result<NetworkSnapshot> takeSnapshot(const ToolRunner& run) {
  NetworkSnapshot snapshot;
  auto inet = outputOf(run, Netstat, {"-rn", "-f", "inet"});
  if (!inet.ok()) return inet.error();
  snapshot.inetRoutes = routeLines(inet.value());

  auto inet6 = outputOf(run, Netstat, {"-rn", "-f", "inet6"});
  if (!inet6.ok()) return inet6.error();
  snapshot.inet6Routes = routeLines(inet6.value());

  auto services = outputOf(run, Networksetup, {"-listallnetworkservices"});
  if (!services.ok()) return services.error();
  snapshot.services = listServices(services.value());

  // Disabled services are read too: the helper must not touch them either. A service whose
  // DNS cannot be read is recorded with its failure, which must then also stay the same.
  for (const auto& service : snapshot.services) {
    // Only a failure to start networksetup aborts the snapshot here; a non-zero status is folded
    // into the recorded state just below.
    auto dns = run(Networksetup, {"-getdnsservers", service.name});
    if (!dns.ok()) return dns.error();
    std::string state = trimmed(dns->output);
    if (dns->status != 0) state = "(exit status " + std::to_string(dns->status) + ") " + state;
    // Keyed by name: when two services share a name, the state read last is the one kept.
    snapshot.dns[service.name] = state;
  }
  return snapshot;
}

// The report lists IPv4 lines missing, then IPv4 lines added, then the same for IPv6, then the
// service list, then DNS.
std::vector<std::string> snapshotDifferences(const NetworkSnapshot& before, const NetworkSnapshot& after) {
  std::vector<std::string> differences;
  describeDifference("IPv4", before.inetRoutes, after.inetRoutes, "missing", differences);
  describeDifference("IPv4", after.inetRoutes, before.inetRoutes, "added", differences);
  describeDifference("IPv6", before.inet6Routes, after.inet6Routes, "missing", differences);
  describeDifference("IPv6", after.inet6Routes, before.inet6Routes, "added", differences);

  // Renders the services in order, with disabled ones starred, so adding, removing, reordering,
  // renaming or toggling a service all show up as the single services line.
  auto describeServices = [](const std::vector<NetworkService>& services) {
    std::string text;
    for (const auto& service : services) {
      text += (text.empty() ? "" : ", ") + std::string(service.enabled ? "" : "*") + service.name;
    }
    return text;
  };
  std::string servicesBefore = describeServices(before.services);
  std::string servicesAfter = describeServices(after.services);
  if (servicesBefore != servicesAfter) {
    differences.push_back("network services were [" + servicesBefore + "], now [" + servicesAfter + "]");
  }
  // Services that exist only in `after` get no DNS line; they already appear in the services line.
  for (const auto& [service, dns] : before.dns) {
    auto now = after.dns.find(service);
    if (now == after.dns.end()) continue;  // reported with the service list above
    if (now->second != dns) {
      differences.push_back("DNS of \"" + service + "\" was \"" + oneLine(dns) + "\", now \"" +
                            oneLine(now->second) + "\"");
    }
  }
  return differences;
}

// Every call counts as a check, and a failed one also counts as a failure. The detail is printed
// only on failure and only when non-empty. Returning `passed` lets callers write `if
// (!report.check(...)) return`.
bool CheckReport::check(bool passed, std::string_view what, std::string_view detail) {
  ++checks_;
  out_ << (passed ? "  PASS  " : "  FAIL  ") << what;
  if (!passed) {
    ++failures_;
    if (!detail.empty()) out_ << ": " << detail;
  }
  out_ << '\n';
  return passed;
}

// Failed checks do not stop the others: an unreadable table skips only that family's routes, and
// only an unreadable service list ends the function early.
void checkSteering(const ToolRunner& run, std::string_view tunnel, std::string_view physical,
                   CheckReport& report) {
  // The detail of a failed route check: "on en0" when another interface owns the route, "no such
  // route" when netstat printed none.
  auto routedBy = [](const std::string& owner) { return owner.empty() ? std::string("no such route") : "on " + owner; };

  // Pairs a netstat family with its label and its expected tunnel destinations, so one loop covers
  // both families.
  struct Table {
    const char* family;
    const char* label;
    const std::string_view* destinations;
    std::size_t count;
  };
  for (const Table& table : {Table{"inet", "IPv4", TunnelRoutesIPv4, std::size(TunnelRoutesIPv4)},
                             Table{"inet6", "IPv6", TunnelRoutesIPv6, std::size(TunnelRoutesIPv6)}}) {
    auto netstat = outputOf(run, Netstat, {"-rn", "-f", table.family});
    if (!report.check(netstat.ok(), std::string("read the ") + table.label + " routing table",
                      netstat.ok() ? "" : netstat.error().text)) {
      continue;
    }
    // One check per destination, so a failure names exactly which route is missing or misplaced.
    for (std::size_t i = 0; i < table.count; ++i) {
      std::string owner = routeInterface(netstat.value(), table.destinations[i]);
      report.check(owner == tunnel,
                   std::string(table.label) + " route " + std::string(table.destinations[i]) + " is on " +
                       std::string(tunnel),
                   routedBy(owner));
    }
  }

  // A failure to run route fails the check with the error text. A non-zero exit is not tested:
  // only the printed interface line decides.
  auto lookup = [&](std::vector<std::string> arguments, std::string_view expected, const std::string& what) {
    auto result = run(Route, arguments);
    if (!result.ok()) {
      report.check(false, what, result.error().text);
      return;
    }
    std::string found = lookupInterface(result->output);
    report.check(found == expected, what,
                 found.empty() ? commandLine(Route, arguments) + " printed no interface: " + oneLine(result->output)
                               : "leaves through " + found);
  };
  lookup({"-n", "get", "-inet", std::string(ProbeIPv4)}, tunnel,
         std::string(ProbeIPv4) + " leaves through " + std::string(tunnel));
  // -ifscope binds the lookup to the physical interface: it passes when traffic bound there still
  // leaves through it and not through the tunnel.
  lookup({"-n", "get", "-inet", "-ifscope", std::string(physical), std::string(ProbeIPv4)}, physical,
         std::string(ProbeIPv4) + " scoped to " + std::string(physical) + " still leaves through " +
             std::string(physical));

  auto listed = outputOf(run, Networksetup, {"-listallnetworkservices"});
  if (!report.check(listed.ok(), "read the network services", listed.ok() ? "" : listed.error().text)) {
    return;
  }
  for (const auto& service : listServices(listed.value())) {
    // Unlike takeSnapshot, only enabled services are expected to use the tunnel's DNS.
    if (!service.enabled) continue;
    auto dns = run(Networksetup, {"-getdnsservers", service.name});
    // oneLine normalises the output, so a single server line equals TunnelDNS, while a second
    // server or any extra text fails the check.
    std::string found = dns.ok() ? oneLine(dns->output) : dns.error().text;
    report.check(dns.ok() && dns->status == 0 && found == TunnelDNS,
                 "DNS of \"" + service.name + "\" is " + std::string(TunnelDNS), "found \"" + found + "\"");
  }
}

}  // namespace quorvel::client
