// The manual page's steps for an installation that stops on a damaged journal, run as they stand
// in docs/quorvel-tun-helper.8: a journal the helper cannot read, and the DNS of the lease it
// describes still in force. After the steps the installation goes ahead, the DNS is as before
// the tunnel, and the damaged journal is kept aside.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of the block that follows `marker` (between .nf and .fi), unescaped from roff.
std::string manualBlock(const std::string& marker) {
  std::ifstream page(std::string(MACTUN_SOURCE_DIR) + "/docs/quorvel-tun-helper.8");
  std::string line;
  std::string block;
  bool found = false;
  bool inside = false;
  while (std::getline(page, line)) {
    if (!found) {
      found = contains(line, marker);
    } else if (!inside) {
      inside = line == ".nf";
    } else if (line == ".fi") {
      return block;
    } else {
      for (const auto& [escape, text] : {std::pair<std::string, std::string>{"\\(aq", "'"}, {"\\-", "-"}, {"\\e", "\\"}}) {
        for (auto at = line.find(escape); at != std::string::npos; at = line.find(escape, at + text.size())) {
          line.replace(at, escape.size(), text);
        }
      }
      block += line + "\n";
    }
  }
  return {};
}

// A service's DNS servers as networksetup prints them, one a line.
std::vector<std::string> dnsOf(const std::string& service) {
  std::istringstream lines(run({"/usr/sbin/networksetup", "-getdnsservers", service}).output);
  std::vector<std::string> servers;
  for (std::string line; std::getline(lines, line);) servers.push_back(line);
  return servers;
}

class DamagedJournalSteps : public FlowTest {};

TEST_F(DamagedJournalSteps, TheManualPagesStepsLetTheInstallationGoAhead) {
  const std::string steps = manualBlock("damaged_journal_steps_test.cpp runs the lines of the next block");
  ASSERT_FALSE(steps.empty()) << "no step list in the manual page";
  ASSERT_TRUE(contains(steps, "quorvel-tun-helper install --uid 501")) << steps;

  const std::vector<std::string> original = dnsOf("Wi-Fi");
  ASSERT_EQ(original, (std::vector<std::string>{"192.168.1.1", "2001:db8:1234::1"}))
      << "the page's example values are the sandbox's Wi-Fi";
  // A lease's DNS change in force, and its journal of a version no helper writes.
  simctl({"service", "dns", "Wi-Fi", "198.18.0.1"});
  ASSERT_EQ(::mkdir(StateDirectory.c_str(), 0700), 0);
  const std::string damaged =
      R"({"version":3,"interface":"utun4","interface_index":9,"routes":[],)"
      R"("dns":[{"service":"Wi-Fi","original":["192.168.1.1","2001:db8:1234::1"]}],"egress":[]})";
  std::ofstream(JournalPath) << damaged << "\n";
  ASSERT_EQ(::chmod(JournalPath.c_str(), 0600), 0);

  const Outcome refused = run({helperPath(), "install", "--uid", "501"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.output, "invalid recovery journal")) << refused.output;
  EXPECT_EQ(dnsOf("Wi-Fi"), std::vector<std::string>{"198.18.0.1"}) << "nothing changed";

  // The steps, as an administrator pastes them into a root shell; quorvel-tun-helper by name.
  const Outcome followed = run({"/bin/bash", "-e", "-c", steps},
                               withEnvironment({"PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"}));
  EXPECT_EQ(followed.status, 0) << steps << "\n---\n" << followed.output;
  EXPECT_TRUE(contains(followed.output, "Wi-Fi: 198.18.0.1")) << "the list shows the service still on the tunnel:\n"
                                                               << followed.output;
  EXPECT_EQ(dnsOf("Wi-Fi"), original);
  EXPECT_FALSE(pathExists(JournalPath));
  EXPECT_EQ(readFile(JournalPath + ".damaged"), damaged + "\n") << "the damaged journal stays aside, unchanged";
  EXPECT_TRUE(waitUntilServing());
  EXPECT_EQ(run({helperPath(), "uninstall"}).status, 0);
}

}  // namespace
}  // namespace e2e
