// The client library as an application team ships it: installed with `cmake --install`, found
// with pkg-config and with CMake's find_package from the installed tree alone (moved elsewhere
// after the install, as a package manager or an app's vendored copy does), linked by the C
// compiler, leasing a tunnel from a real helper. And the packet helpers on the Linux stand-in's
// tunnel descriptor, which carries bare IP packets.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "flow_fixture.hpp"
#include "quorvel_tun_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A directory of the sandbox's own /tmp, which UID 501 may enter and read.
std::string sharedDirectory(const std::string& pattern) {
  std::string path = "/tmp/" + pattern + "-XXXXXX";
  EXPECT_NE(::mkdtemp(path.data()), nullptr);
  ::chmod(path.c_str(), 0755);
  return path;
}

Outcome shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

class ClientLibraryTest : public FlowTest {
 protected:
  void TearDown() override {
    FlowTest::TearDown();
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::string work_;
};

TEST_F(ClientLibraryTest, TheInstalledTreeBuildsTheExampleWithPkgConfigAndFindPackageAndItLeases) {
  work_ = sharedDirectory("client-library");
  const std::string staged = work_ + "/staged";
  const std::string prefix = work_ + "/prefix";
  const Outcome installed = run({MACTUN_CMAKE_COMMAND, "--install", MACTUN_BUILD_DIR, "--component",
                                 "quorvel_tun_client", "--prefix", staged});
  ASSERT_EQ(installed.status, 0) << installed.output;
  // Moved after the install: nothing may point back at the install's place or at the build.
  fs::rename(staged, prefix);
  for (const char* file : {"include/quorvel_tun_client/quorvel_tun_client.h",
                           "include/quorvel_tun_client/module.modulemap", "lib/libquorvel_tun_client.a",
                           "lib/pkgconfig/quorvel-tun-client.pc", "lib/cmake/QuorvelTunClient/QuorvelTunClientConfig.cmake",
                           "lib/cmake/QuorvelTunClient/QuorvelTunClientConfigVersion.cmake",
                           "share/quorvel_tun_client/example/lease.c", "share/quorvel_tun_client/example/CMakeLists.txt"}) {
    EXPECT_TRUE(pathExists(prefix + "/" + file)) << file << " is not installed:\n" << installed.output;
  }

  // nm: only the header's quorvel_tun_* functions are global, and no C++ runtime is needed.
  const Outcome symbols = run({std::string(MACTUN_SOURCE_DIR) + "/tools/client/tests/check-symbols.sh",
                               prefix + "/lib/libquorvel_tun_client.a",
                               prefix + "/include/quorvel_tun_client/quorvel_tun_client.h"});
  EXPECT_EQ(symbols.status, 0) << symbols.output;

  // pkg-config, with nothing but the installed tree on its path; the C compiler links.
  const std::string example = prefix + "/share/quorvel_tun_client/example";
  const Outcome withPkgConfig = shell(
      "export PKG_CONFIG_LIBDIR=" + prefix + "/lib/pkgconfig PKG_CONFIG_PATH= && "
      "cc -std=c11 -pedantic -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L " + example + "/lease.c "
      "$(pkg-config --cflags --libs quorvel-tun-client) -o " + work_ + "/lease-pkg-config");
  ASSERT_EQ(withPkgConfig.status, 0) << withPkgConfig.output;

  // find_package, through the example's own CMakeLists.txt.
  const std::string build = work_ + "/build";
  const Outcome configured = run({MACTUN_CMAKE_COMMAND, "-S", example, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                                  "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror", "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"});
  ASSERT_EQ(configured.status, 0) << configured.output;
  const Outcome built = run({MACTUN_CMAKE_COMMAND, "--build", build});
  ASSERT_EQ(built.status, 0) << built.output;
  // The compile and link lines name the installed tree, never the source or the build tree.
  const Outcome commands = shell("cat " + build + "/CMakeFiles/lease.dir/flags.make " + build +
                                 "/CMakeFiles/lease.dir/link.txt");
  EXPECT_TRUE(contains(commands.output, prefix)) << commands.output;
  EXPECT_FALSE(contains(commands.output, MACTUN_SOURCE_DIR)) << commands.output;
  EXPECT_FALSE(contains(commands.output, MACTUN_BUILD_DIR)) << commands.output;

  ASSERT_TRUE(startDaemon().serving());
  for (const std::string& program : {work_ + "/lease-pkg-config", build + "/lease"}) {
    SCOPED_TRACE(program);
    const Outcome needed = run({"/usr/bin/readelf", "-d", program});
    EXPECT_FALSE(contains(needed.output, "libstdc++")) << "a C program needs no C++ runtime:\n" << needed.output;
    const Outcome leased = run({program}, asUser(ClientUID));
    EXPECT_EQ(leased.status, 0) << leased.output;
    EXPECT_TRUE(contains(leased.output, "prepare: {\"version\":2,\"ok\":true,\"interface\":\"utun")) << leased.output;
    EXPECT_TRUE(contains(leased.output, "the helper closed the connection\n")) << leased.output;
    ASSERT_TRUE(waitUntilIdle());
  }
}

// An ICMP echo request from the tunnel's peer to the tunnel's address, checksum included.
std::vector<unsigned char> echoRequest() {
  std::vector<unsigned char> packet = {0x45, 0x00, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00,
                                       198,  18,   0,    1,    198,  18,   0,    2,
                                       0x08, 0x00, 0xf7, 0xfe, 0x00, 0x01, 0x00, 0x00};
  unsigned long sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (unsigned long)(packet[i] << 8 | packet[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = static_cast<unsigned char>(~sum >> 8);
  packet[11] = static_cast<unsigned char>(~sum & 0xff);
  return packet;
}

// The stand-in's interface stays down (its ifconfig only records addresses): root brings it up
// and gives the kernel the addresses a Mac's ifconfig would, so that the kernel answers a ping.
TEST_F(ClientLibraryTest, PacketsCrossTheStandInsDescriptorBareAndTheKernelAnswers) {
  ASSERT_TRUE(startDaemon().serving());
  Lease lease = Lease::open();
  auto prepared = lease.prepare();
  ASSERT_TRUE(prepared.ok() && prepared->ok) << failureText(prepared);
  const int tunnel = lease.tunnel.get();
  ASSERT_GE(tunnel, 0);
  const std::string interface = prepared->interface;
  ASSERT_EQ(shell("ip link set " + interface + " up && ip addr add 198.18.0.2 peer 198.18.0.1 dev " + interface).status, 0);

  EXPECT_EQ(quorvel_tun_packet_header_size(), 0u);
  // What a packet engine written for macOS's framing does here: the header reads as a broken
  // IP packet.
  std::vector<unsigned char> framed = {0, 0, 0, AF_INET};
  const std::vector<unsigned char> request = echoRequest();
  framed.insert(framed.end(), request.begin(), request.end());
  errno = 0;
  EXPECT_EQ(::write(tunnel, framed.data(), framed.size()), -1);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(quorvel_tun_write_packet(tunnel, request.data(), request.size()), QUORVEL_TUN_OK) << std::strerror(errno);
  // The reply comes back through the tunnel; the kernel may send other packets first (router
  // solicitations of the fresh interface, ...): the echo reply is the one asked about.
  bool replied = false;
  while (!replied) {
    pollfd wait{tunnel, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, int(std::chrono::milliseconds(HangBound).count())), 1) << "no reply";
    unsigned char packet[1500];
    size_t length = 0;
    int family = -1;
    ASSERT_EQ(quorvel_tun_read_packet(tunnel, packet, sizeof packet, &length, &family), QUORVEL_TUN_OK);
    if (family == AF_INET && length == request.size() && packet[9] == 1 && packet[20] == 0) {
      EXPECT_EQ(std::memcmp(packet + 12, request.data() + 16, 4), 0) << "from the tunnel's address";
      replied = true;
    }
  }
  auto stopped = lease.stop();
  EXPECT_TRUE(stopped.ok() && stopped->ok) << failureText(stopped);
  lease.close();
  EXPECT_TRUE(waitUntilIdle());
}

}  // namespace
}  // namespace e2e
