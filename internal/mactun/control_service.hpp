// The daemon: `serve` prepares the runtime and state directories, takes the daemon lock, undoes
// what an earlier run left in the recovery journal, listens on the control socket, admits only
// the authorized user, runs each admitted connection as a tunnel session (at most 16 at once),
// and on SIGINT or SIGTERM stops after every session has rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mactun/error.hpp"
#include "mactun/tunnel_session.hpp"

namespace mactun {

// Where the daemon keeps its files and what it calls; production uses the fixed paths and the
// real operations. Tests point it at a temporary tree.
struct ServiceEnvironment {
  std::string runtimeDirectory;
  std::string stateDirectory;
  std::string socketPath;
  std::string lockPath;
  std::function<Error()> recoverNetwork;
  SessionSystem sessions;
  bool requireRoot = true;
};

ServiceEnvironment productionServiceEnvironment();

// Runs the daemon for `allowedUID`. No error when it stopped because of SIGINT or SIGTERM.
Error serveWith(std::uint32_t allowedUID, const ServiceEnvironment& environment);

// The entry operation of the command line: serveWith on productionServiceEnvironment().
Error serve(std::uint32_t allowedUID);

}  // namespace mactun
