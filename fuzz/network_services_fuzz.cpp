// Hostile service lists ("networksetup -listallnetworkservices" output) through enabledServices.
#include "fuzz_support.hpp"
#include "mactun/network_services.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun;
  using namespace mactun::fuzz;
  const Result<std::vector<std::string>> services = enabledServices(toolPrinting(inputText(data, size)));
  if (!services.ok()) {
    FUZZ_CHECK(services.error().text() == "unsupported network service list" ||
               services.error().text() == "no enabled network services");
    return 0;
  }
  // Every name later goes to the tool as one argument and into the journal, within its limits.
  FUZZ_CHECK(!services->empty() && services->size() <= MaxNetworkServices);
  for (const std::string& name : *services) {
    FUZZ_CHECK(!name.empty() && name.size() <= MaxServiceNameBytes);
    FUZZ_CHECK(name.front() != '*');
    FUZZ_CHECK(name.find('\n') == std::string::npos);
  }
  return 0;
}
