/*
 * Tests the utun helpers: the control-info and control-address byte records, reading the control
 * ID and interface name back out of raw bytes, finishTunnel's name check and descriptor handling,
 * and createUTUN against a real kernel device. The record tests compare exact bytes. finishTunnel
 * is given a pipe's write end, so a refusal shows up as end of file on the read end. The
 * createUTUN test skips unless it has root and /dev/net/tun.
 */
#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/constants.hpp"
#include "mactun/tunnel_interface.hpp"

namespace mactun {
namespace {

TEST(UtunRecords, ControlInfoIsZeroedWithTheControlName) {
  const ControlInfoRecord info = utunControlInfoRecord();
  const std::string name = "com.apple.net.utun_control";
  for (std::size_t i = 0; i < info.size(); ++i) {
    SCOPED_TRACE(i);
    // The name starts at offset 4, after the four-byte control ID; every other byte, including
    // those after the name, must be zero.
    const bool inName = i >= 4 && i < 4 + name.size();
    EXPECT_EQ(info[i], inName ? static_cast<std::uint8_t>(name[i - 4]) : 0);
  }
}

TEST(UtunRecords, ControlAddressLayoutInHostOrder) {
  // x86-64 and arm64 Macs are little-endian; so is this host.
  const ControlAddressRecord address = utunControlAddress(0x0A0B0C0D);
  ControlAddressRecord want{};
  // 0x0A0B0C0D is stored low byte first, as 0D 0C 0B 0A, in bytes 4 to 7; the rest of want stays
  // zero.
  const std::uint8_t head[] = {32, 32, 2, 0, 0x0D, 0x0C, 0x0B, 0x0A};
  std::copy(std::begin(head), std::end(head), want.begin());
  EXPECT_EQ(address, want);  // unit 0 and the five reserved words stay zero
}

TEST(UtunRecords, ControlIDIsReadFromTheFirstWord) {
  ControlInfoRecord info = utunControlInfoRecord();
  // Bytes 0x2A then 0x01, read low byte first, give 0x012A.
  info[0] = 0x2A;
  info[1] = 0x01;
  EXPECT_EQ(controlIDOf(info), 0x012Au);
}

TEST(UtunRecords, NameOptionEndsAtTheFirstZero) {
  const char withZero[] = {'u', 't', 'u', 'n', '3', 0, 'x', 'y'};
  // Bytes after the first zero ("xy") are dropped; with no zero, all five bytes make the name.
  EXPECT_EQ(interfaceNameFromOption(withZero, sizeof withZero), "utun3");
  const char full[] = {'u', 't', 'u', 'n', '4'};
  EXPECT_EQ(interfaceNameFromOption(full, sizeof full), "utun4");
}

// The write end of a pipe stands in for the tunnel descriptor: when finishTunnel closes it, the
// read end sees the end of the file.
TEST(FinishTunnel, NameCheckClosesTheDescriptorOnRefusal) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // The table bounds the unit number: six digits pass and seven fail, as do a missing or
  // non-numeric unit and a prefix other than utun.
  const Case cases[] = {
      {"utun0", true}, {"utun999999", true}, {"utun1234567", false}, {"utunx", false}, {"utun", false}, {"en0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = makePipe();
    ASSERT_TRUE(pipe.ok());
    auto tunnel = finishTunnel(std::move(pipe->write), c.name);
    ASSERT_EQ(tunnel.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(tunnel->name, c.name);
      EXPECT_NE(::fcntl(tunnel->file.get(), F_GETFL) & O_NONBLOCK, 0);
      continue;
    }
    EXPECT_EQ(tunnel.error().text(), "invalid kernel tunnel name");
    char byte;
    // A read of 0 means no write end is open any more, so finishTunnel closed the descriptor it
    // was given.
    EXPECT_EQ(::read(pipe->read.get(), &byte, 1), 0) << "descriptor left open";
  }
}

TEST(CreateUTUN, KernelPicksDistinctNonBlockingCloseOnExecInterfaces) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  auto first = createUTUN();
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = createUTUN();
  ASSERT_TRUE(second.ok()) << second.error().text();

  EXPECT_NE(first->name, second->name);
  for (const TunnelFile* tunnel : {&*first, &*second}) {
    SCOPED_TRACE(tunnel->name);
    EXPECT_TRUE(isKernelTunnelName(tunnel->name));
    EXPECT_NE(::if_nametoindex(tunnel->name.c_str()), 0u);
    EXPECT_NE(::fcntl(tunnel->file.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(tunnel->file.get(), F_GETFD) & FD_CLOEXEC, 0);
  }

  // The interface lives exactly as long as its descriptor.
  const std::string name = first->name;
  // Closing the descriptor removes the interface, so its name no longer resolves to an index.
  first->file.reset();
  EXPECT_EQ(::if_nametoindex(name.c_str()), 0u);
}

}  // namespace
}  // namespace mactun
