// What a lease changes on the simulated Mac, and the one test of whether it was given back.
#pragma once

#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

// The network as a lease changes it: both routing tables, in a stable order, and every network
// service with its DNS servers. Left out are the tunnel interface's own address route, which
// lives as long as the interface (a client may keep it open after its lease), and routes a tool
// added through a tunnel interface that no longer exists: macOS drops them with the interface,
// the simulator only at its next tool run.
Json networkNow();

// Whether the client still holds its tunnel descriptor, and so the interface, when it is asked.
enum class TunnelKept { No, Yes };

// The network is restored when it is as `before`, no recovery journal is left and no tunnel
// interface of ours remains (beside the one the client keeps, when it keeps one). Returns what
// is not restored, one line each; empty when all is. Waits for the interfaces to go: the kernel
// drops one once the last descriptor of it is closed.
std::string unrestored(const Json& before, TunnelKept kept = TunnelKept::No);

// Tunnel interfaces beyond the system's own utun0-utun3.
std::vector<std::string> ourTunnelInterfaces();
// Waits until the kernel has dropped the interface (the last descriptor of a utun closed).
bool interfaceGone(const std::string& name);

// The journal's bytes; empty when there is none.
std::string journalText();
bool journalExists();
// Names of temporary files of atomic writes in the state directory.
std::vector<std::string> temporaryFiles();

// Adds services beside the default Wi-Fi (with DNS), USB LAN (none) and a disabled bridge, so
// that every way a service's DNS can look is restored: several servers, none, IPv6, a name
// with blanks.
void addVariedServices();

}  // namespace e2e
