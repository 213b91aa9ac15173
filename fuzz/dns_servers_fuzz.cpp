// Hostile DNS settings ("networksetup -getdnsservers <service>" output) through readDNS.
#include "fuzz_support.hpp"
#include "mactun/ip_address.hpp"
#include "mactun/network_services.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun;
  using namespace mactun::fuzz;
  const Result<std::vector<std::string>> servers = readDNS(toolPrinting(inputText(data, size)), "Wi-Fi");
  if (!servers.ok()) {
    FUZZ_CHECK(servers.error().text() == "unrecognized DNS configuration");
    return 0;
  }
  // Each server is restored later exactly as read, so each must be one whole address.
  for (const std::string& server : *servers) {
    FUZZ_CHECK(isOneField(server));
    FUZZ_CHECK(parseIPAddress(server, /*allowZone=*/true).ok());
  }
  return 0;
}
