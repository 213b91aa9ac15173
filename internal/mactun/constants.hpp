// Every fixed value of the helper in one place: labels, paths, the tunnel address plan,
// protocol limits and time-outs. Nothing here is configurable at run time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace mactun {

using namespace std::chrono_literals;

// Labels fixed at build time.
inline constexpr std::string_view TunnelLabel = "com.quorvel.vpn.tunnel";
inline constexpr std::string_view HelperLabel = "com.quorvel.vpn.tunnel-helper";

// Paths.
inline constexpr std::string_view RuntimeDirectory = "/var/run/com.quorvel.vpn.tunnel";
inline constexpr std::string_view ControlSocketPath = "/var/run/com.quorvel.vpn.tunnel/control.sock";
inline constexpr std::string_view DaemonLockPath = "/var/run/com.quorvel.vpn.tunnel/daemon.lock";
inline constexpr std::string_view StateDirectory = "/Library/Application Support/QuorvelVPN-Tunnel";
inline constexpr std::string_view JournalPath = "/Library/Application Support/QuorvelVPN-Tunnel/recovery.json";
inline constexpr std::string_view PrivilegedHelperToolsDirectory = "/Library/PrivilegedHelperTools";
inline constexpr std::string_view LaunchDaemonsDirectory = "/Library/LaunchDaemons";
inline constexpr std::string_view InstalledHelperPath = "/Library/PrivilegedHelperTools/com.quorvel.vpn.tunnel-helper";
inline constexpr std::string_view JobFilePath = "/Library/LaunchDaemons/com.quorvel.vpn.tunnel-helper.plist";
inline constexpr std::string_view LaunchdServiceTarget = "system/com.quorvel.vpn.tunnel-helper";
inline constexpr std::string_view TempFilePrefix = ".quorvel-tun-";

// System tools, always run by absolute path.
inline constexpr std::string_view IfconfigTool = "/sbin/ifconfig";
inline constexpr std::string_view RouteTool = "/sbin/route";
inline constexpr std::string_view NetstatTool = "/usr/sbin/netstat";
inline constexpr std::string_view NetworksetupTool = "/usr/sbin/networksetup";
inline constexpr std::string_view LaunchctlTool = "/bin/launchctl";

// Tunnel address plan.
inline constexpr std::string_view TunnelIPv4 = "198.18.0.2";
inline constexpr std::string_view TunnelIPv4Netmask = "255.255.255.255";
inline constexpr std::string_view TunnelIPv6 = "fd00:198:18::2";
inline constexpr std::string_view TunnelIPv6PrefixLen = "128";
inline constexpr std::string_view TunnelDNS = "198.18.0.1";
inline constexpr int TunnelMTU = 1280;
inline constexpr std::string_view TunnelMTUText = "1280";

struct TunnelRoute {
  std::string_view family;
  std::string_view prefix;
};
inline constexpr std::array<TunnelRoute, 5> TunnelRoutes{{
    {"inet", "198.18.0.1/32"},
    {"inet", "0.0.0.0/1"},
    {"inet", "128.0.0.0/1"},
    {"inet6", "::/1"},
    {"inet6", "8000::/1"},
}};
inline constexpr std::string_view ProbeIPv4 = "1.1.1.1";
inline constexpr std::string_view ProbeIPv6 = "2606:4700:4700::1111";

// Control protocol.
inline constexpr int ProtocolVersion = 2;
inline constexpr std::size_t MaxRequestLine = 4095;  // bytes before the line feed
inline constexpr auto ResponseWriteTimeout = 5s;
inline constexpr auto LeaseReadTimeout = 30s;
inline constexpr auto ActivationReadTimeout = 90s;
inline constexpr std::size_t MaxSessions = 16;

// Tools, watch, locks, files.
inline constexpr auto ToolTimeout = 5s;
inline constexpr auto PhysicalWatchPeriod = 2s;
inline constexpr auto DaemonLockWait = 15s;
inline constexpr auto DaemonLockRetry = 100ms;
inline constexpr std::size_t MaxJournalBytes = 65536;
inline constexpr std::size_t MaxHelperExecutableBytes = 33554432;

// The two name patterns. Hand-written matchers instead of regular expressions: they cannot fail
// to compile and are safe to call from any thread.
// "^utun[0-9]{1,6}$"
bool isKernelTunnelName(std::string_view name);
// "^[a-zA-Z][a-zA-Z0-9]{0,14}$"
bool isPhysicalInterfaceName(std::string_view name);

}  // namespace mactun
