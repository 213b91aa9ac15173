// A failed self-test ends with the next step to take, chosen by where it failed. The steps that
// need a helper run end to end (tests/e2e/client_diagnoses_test.cpp); these fail before one.
#include <cerrno>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands.hpp"

namespace quorvel::client {
namespace {

std::string lastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The system's tools answer as an idle Mac's would, or cannot be started at all.
Result<ToolOutput> idleMac(const std::string& path, const std::vector<std::string>& arguments) {
  if (path.find("networksetup") != std::string::npos) {
    if (arguments.front() == "-listallnetworkservices") {
      return ToolOutput{0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"};
    }
    return ToolOutput{0, "192.168.1.1\n"};
  }
  return ToolOutput{0, "Routing tables\n\nInternet:\nDestination        Gateway            Flags           Netif Expire\n"};
}

Result<ToolOutput> noTools(const std::string& path, const std::vector<std::string>&) {
  return Error::system("start " + path, ENOENT);
}

TEST(SelfTest, AFailureEndsWithTheNextStep) {
  struct Case {
    const char* name;
    ToolRunner run;
    std::string nextStep;
    int status;
  } cases[] = {
      {"the tools do not run", noTools, "next step: the system's tools must run for this user", 1},
      {"no helper at the socket", idleMac, "next step: do what the sentence on standard error says", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    const Output output{out, err, false};
    EXPECT_EQ(runSelfTest("/nonexistent/control.sock", c.run, output), c.status);
    EXPECT_EQ(lastLine(out.str()).rfind(c.nextStep, 0), 0u) << out.str();
    EXPECT_NE(out.str().find("self-test: FAIL"), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace quorvel::client
