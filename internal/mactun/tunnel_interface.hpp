// The kernel tunnel interface the client's packet engine reads and writes.
//
// createUTUN asks the kernel for a new utun interface and returns its descriptor and name. The
// kernel picks the unit, never the program, so interfaces created at the same time by different
// callers or processes are distinct. The descriptor is close-on-exec and non-blocking; it belongs
// to the caller (the tunnel session), which keeps it open for the lease.
//
// On macOS the interface comes from the utun kernel control (an AF_SYSTEM socket connected with
// unit 0); on Linux from /dev/net/tun with the name pattern "utun%d". The two kernel records of the
// macOS path are built by the pure functions below so that their bytes are checked on any host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

struct TunnelFile {
  UniqueFD file;     // the open tunnel descriptor
  std::string name;  // the interface name the kernel chose, such as utun4
};

Result<TunnelFile> createUTUN();

// The last common steps of every creation: the name check ("invalid kernel tunnel name") and
// non-blocking mode. On failure the descriptor is closed and the error returned unchanged.
Result<TunnelFile> finishTunnel(UniqueFD file, std::string name);

// macOS kernel-control constants (public layouts of the platform).
inline constexpr int AFSystem = 32;           // AF_SYSTEM
inline constexpr int SysprotoControl = 2;     // SYSPROTO_CONTROL, also the socket option level
inline constexpr int AFSysControl = 2;        // AF_SYS_CONTROL
inline constexpr unsigned long CtlIocGInfo = 0xC0644E03UL;  // CTLIOCGINFO: read-write, 100 bytes
inline constexpr int UtunOptIfname = 2;       // UTUN_OPT_IFNAME
inline constexpr std::string_view UtunControlName = "com.apple.net.utun_control";
inline constexpr std::size_t ControlInfoSize = 100;    // struct ctl_info
inline constexpr std::size_t ControlAddressSize = 32;  // struct sockaddr_ctl
inline constexpr std::size_t InterfaceNameOptionSize = 256;

using ControlInfoRecord = std::array<std::uint8_t, ControlInfoSize>;
using ControlAddressRecord = std::array<std::uint8_t, ControlAddressSize>;

// ctl_info with ctl_id 0 and ctl_name "com.apple.net.utun_control", zero-filled behind it.
ControlInfoRecord utunControlInfoRecord();
// The ctl_id the kernel wrote into the record (host byte order).
std::uint32_t controlIDOf(const ControlInfoRecord& info);
// sockaddr_ctl: sc_len 32, sc_family AF_SYSTEM, ss_sysaddr AF_SYS_CONTROL, sc_id = id,
// sc_unit 0 (the kernel attaches the first free unit), reserved words zero; host byte order.
ControlAddressRecord utunControlAddress(std::uint32_t controlID);
// The text of a name option buffer up to its first zero byte (or its end).
std::string interfaceNameFromOption(const char* buffer, std::size_t length);

}  // namespace mactun
