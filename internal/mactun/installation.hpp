// Installing the helper as a root launchd daemon for one user, and removing it again.
//
// Both commands first stop a loaded job with launchctl, take the daemon lock (waiting for the
// stopping daemon to let go) and roll back any network changes left in the recovery journal;
// only then do they replace or remove files. Nothing done half-way is undone: each command can
// simply be run again, and a second run in a row is harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "mactun/command_runner.hpp"
#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

// Everything the two commands touch outside their own logic. Production uses
// productionInstallation(); tests point the paths into a scratch tree and fake the rest.
struct InstallationEnvironment {
  std::string helperToolsDirectory;
  std::string launchDaemonsDirectory;
  std::string runtimeDirectory;
  std::string stateDirectory;
  std::string installedHelperPath;
  std::string jobFilePath;
  std::string serviceTarget;  // "system/" + the job's label
  std::string lockPath;
  std::string socketPath;

  Runner launchctl;  // runs /bin/launchctl; never cancelled, each run bounded by the tool time-out
  std::function<uid_t()> effectiveUID;
  std::function<Result<std::string>()> executablePath;  // the file to install
  std::function<Error()> recover;                        // rolls back a left-over journal
  // The daemon-lock wait and its retry interval; the waits on launchd's "not yet" answers
  // share both.
  std::chrono::steady_clock::duration lockWait;
  std::chrono::steady_clock::duration lockRetry;
};

// The fixed paths, systemRunner, geteuid, the running executable, recoverNetwork, 15 s / 100 ms.
InstallationEnvironment productionInstallation();

// The launchd job definition running `executable` as "serve --uid <uid>" as root: ten lines of
// XML property list, each ended by a line feed, nothing escaped.
std::string jobDefinition(std::uint32_t uid, std::string_view executable);

// launchctl's exit statuses that mean "not yet" rather than "no" (errno values of macOS): a
// bootout whose job has not exited yet, and a bootstrap while launchd still holds the label of
// a job that was just booted out.
inline constexpr int LaunchctlIOError = 5;             // EIO, "Input/output error"
inline constexpr int LaunchctlInProgress = 36;         // EINPROGRESS, "Operation now in progress"
inline constexpr int LaunchctlAlreadyInProgress = 37;  // EALREADY, "Operation already in progress"

// The exit status of a tool run that failed by exiting non-zero (the runner's "exit status N"
// cause); -1 for any other failure or for success.
int toolExitStatus(const Error& failure);

// Stops the daemon if launchd has the job loaded. A job file that is present must be a safe
// root-owned regular file, otherwise nothing is run. A failing "print" means nothing to stop.
// A bootout that exits 36 is waited out: "print" is polled (as long and as often as the lock
// wait) until the job is gone; if it never goes, the bootout's failure is returned.
Error stopInstalled(const InstallationEnvironment& env);

// Takes the daemon lock, retrying on any failure until the wait is over; then fails with
// "old tunnel helper did not stop: <last failure>", the last failure kept as the cause.
Result<UniqueFD> waitDaemonLock(const InstallationEnvironment& env);

// Install's last step, "bootstrap", is retried only while it answers 5 or 37 and only once
// "print" no longer finds the old job, within the same bound.
Error installWith(const InstallationEnvironment& env, std::uint32_t uid);
Error uninstallWith(const InstallationEnvironment& env);

// The entry operations of the command line, on productionInstallation(). Each checks for
// administrator rights itself; a failure becomes exit status 1.
// Installs the helper executable and its launchd job for the authorized user `uid`.
Error install(std::uint32_t uid);
// Stops the daemon and removes what install put in place.
Error uninstall();

}  // namespace mactun
