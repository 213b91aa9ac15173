// The sandbox itself: the helper runs, the five tools answer as the captures show, the kernel
// pieces the helper relies on are real, and the client account exists.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

TEST_F(FlowTest, HelperReportsItsVersion) {
  const Outcome out = run({helperPath(), "version"});
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(out.output.empty());
  EXPECT_EQ(out.output.find('\n'), out.output.size() - 1) << "one line: " << out.output;
}

TEST_F(FlowTest, LooksLikeAMac) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::is_directory("/Library/Application Support"));
  EXPECT_TRUE(fs::is_empty("/var/run"));
  EXPECT_FALSE(fs::exists(LaunchDaemonsDirectory));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/net/tun", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_NE(::if_nametoindex("en0"), 0u);
  for (const char* name : {"utun0", "utun1", "utun2", "utun3"}) EXPECT_NE(::if_nametoindex(name), 0u) << name;
  EXPECT_EQ(::if_nametoindex("utun4"), 0u);
  const Outcome client = run({"/usr/bin/id", "-u"}, asUser(ClientUID));
  EXPECT_EQ(client.status, 0);
  EXPECT_EQ(client.output, "501\n");
}

TEST_F(FlowTest, ToolsAnswerWithTheCapturedShapes) {
  struct Case {
    std::vector<std::string> argv;
    const char* file;
    int status;
  } cases[] = {
      {{"/usr/sbin/netstat", "-rn", "-f", "inet"}, "netstat-inet.txt", 0},
      {{"/usr/sbin/netstat", "-rn", "-f", "inet6"}, "netstat-inet6.txt", 0},
      {{"/sbin/route", "-n", "get", "-inet", "1.1.1.1"}, "route-get-inet.txt", 0},
      {{"/sbin/route", "-n", "get", "-inet6", "2606:4700:4700::1111"}, "route-get-inet6.txt", 0},
      {{"/usr/sbin/networksetup", "-listallnetworkservices"}, "networksetup-services.txt", 0},
      {{"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}, "networksetup-dns.txt", 0},
      {{"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fo"}, "networksetup-unknown-service.txt", 4},
  };
  // The helper's runner: absolute path, exactly this environment.
  const RunOptions helperLike = withEnvironment({"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "LANG=C"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    const Outcome out = run(c.argv, helperLike);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.output, fixture(c.file));
  }
  const auto records = simLog();
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records[0]["argv"], Json({"/usr/sbin/netstat", "-rn", "-f", "inet"}));
  EXPECT_EQ(records[0]["env"], Json({"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "LANG=C"}));
  EXPECT_EQ(records[0]["uid"], 0);
}

// A tunnel made the way the helper makes one on Linux: the kernel picks utun4.
class Tunnel {
 public:
  Tunnel() : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(req.ifr_name, IFNAMSIZ, "utun%%d");
    if (fd_.valid() && ::ioctl(fd_.get(), TUNSETIFF, &req) == 0) name_ = req.ifr_name;
  }
  void close() { fd_.reset(); }
  const std::string& name() const { return name_; }

 private:
  UniqueFD fd_;
  std::string name_;
};

TEST_F(FlowTest, TunnelConfigurationAndRoutesLiveAsLongAsTheInterface) {
  const Outcome missing = run({"/sbin/ifconfig", "utun4", "inet", "198.18.0.2", "198.18.0.2", "netmask",
                               "255.255.255.255", "mtu", "1280", "up"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "ifconfig: interface utun4 does not exist\n");

  Tunnel tunnel;
  ASSERT_EQ(tunnel.name(), "utun4");
  EXPECT_EQ(run({"/sbin/ifconfig", "utun4", "inet", "198.18.0.2", "198.18.0.2", "netmask", "255.255.255.255",
                 "mtu", "1280", "up"}).status, 0);
  EXPECT_EQ(run({"/sbin/ifconfig", "utun4", "inet6", "fd00:198:18::2", "prefixlen", "128", "up"}).status, 0);
  EXPECT_EQ(run({"/sbin/route", "-n", "add", "-inet", "-net", "0.0.0.0/1", "-interface", "utun4"}).output,
            "add net 0.0.0.0: gateway utun4\n");
  Json state = simState();
  EXPECT_EQ(state["interfaces"]["utun4"]["mtu"], 1280);
  EXPECT_EQ(state["interfaces"]["utun4"]["inet6"][0]["address"], "fd00:198:18::2");
  EXPECT_NE(run({"/usr/sbin/netstat", "-rn", "-f", "inet"}).output.find("\n0/1 "), std::string::npos);

  // The client account reads the tables but cannot change them.
  EXPECT_NE(run({"/sbin/route", "-n", "get", "-inet", "1.1.1.1"}, asUser(ClientUID)).output.find("  interface: utun4\n"),
            std::string::npos);
  EXPECT_EQ(run({"/sbin/route", "-n", "delete", "-inet", "-net", "0.0.0.0/1", "-interface", "utun4"}, asUser(ClientUID)).status, 1);

  tunnel.close();  // the kernel destroys utun4, and its routes with it
  ASSERT_TRUE(eventually([] { return ::if_nametoindex("utun4") == 0; }));
  EXPECT_EQ(run({"/usr/sbin/netstat", "-rn", "-f", "inet"}).output, fixture("netstat-inet.txt"));
  EXPECT_FALSE(simState()["interfaces"].contains("utun4"));
}

TEST_F(FlowTest, LaunchctlRunsAJobAsADetachedDaemon) {
  const std::string& label = HelperLabel;
  const std::string& plist = JobFilePath;
  Outcome out = run({"/bin/launchctl", "print", "system/" + label});
  EXPECT_EQ(out.status, 113);
  EXPECT_EQ(out.output, "Could not find service \"" + label + "\" in domain for system\n");

  std::filesystem::create_directories(LaunchDaemonsDirectory);
  std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                       << "<key>Label</key><string>" << label << "</string>\n"
                       << "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>600</string></array>\n"
                       << "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
                       << "<key>ThrottleInterval</key><integer>5</integer><key>ExitTimeOut</key><integer>15</integer>\n"
                       << "</dict></plist>\n";
  out = run({"/bin/launchctl", "bootstrap", "system", plist});
  ASSERT_EQ(out.status, 0) << out.output;
  out = run({"/bin/launchctl", "print", "system/" + label});
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.output.find("\tstate = running\n"), std::string::npos) << out.output;
  const long pid = simState()["jobs"][label]["pid"].get<long>();
  ASSERT_GT(pid, 0);
  // Detached: its own session, no descriptor of ours.
  EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
  EXPECT_EQ(run({"/bin/launchctl", "bootstrap", "system", plist}).status, 5);

  EXPECT_EQ(run({"/bin/launchctl", "bootout", "system/" + label}).status, 0);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(run({"/bin/launchctl", "bootout", "system/" + label}).output, "Boot-out failed: 3: No such process\n");
}

}  // namespace
}  // namespace e2e
