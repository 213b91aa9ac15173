#include "mactun/installation.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mactun/constants.hpp"
#include "mactun/executable_path.hpp"
#include "mactun/recovery.hpp"
#include "mactun/root_files.hpp"
#include "mactun/system_calls.hpp"
#include "mactun/tool_records.hpp"

namespace mactun {
namespace {

// The whole file, read through one descriptor that stays open until the bytes are in memory:
// installing from the installed copy replaces the very file being read, so nothing may be
// streamed into the new file.
Result<std::string> readHelperExecutable(const std::string& path) {
  // Follows links on purpose: the administrator may start the helper through one.
  const UniqueFD file = MACTUN_TRY(sys::open(path, O_RDONLY));

  const struct stat st = MACTUN_TRY(sys::fstat(file.get(), "stat " + path));
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > MaxHelperExecutableBytes) {
    return Error::msg("invalid helper executable");
  }
  // The file may still have grown since fstat: the read itself is bounded too.
  return readBounded(file.get(), MaxHelperExecutableBytes, "helper executable too large", "read " + path);
}

// Removes one installed file if it is there and safe; a missing file is not an error.
Error removeInstalledFile(const std::string& path) {
  if (Error checked = rootFile(path, /*wantDirectory=*/false)) {
    if (checked.notFound()) return Error();
    return checked;
  }
  return sys::unlink(path);
}

bool jobLoaded(const InstallationEnvironment& env) {
  return env.launchctl.run(LaunchctlTool, {"print", env.serviceTarget}).ok();
}

// Polls "print" until launchd no longer knows the job, for as long as the daemon-lock wait and
// as often; false when it is still there at the end.
bool waitUntilUnloaded(const InstallationEnvironment& env) {
  const auto deadline = std::chrono::steady_clock::now() + env.lockWait;
  for (;;) {
    if (!jobLoaded(env)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(env.lockRetry);
  }
}

bool labelStillHeld(const Error& bootstrap) {
  const int status = toolExitStatus(bootstrap);
  return status == LaunchctlIOError || status == LaunchctlAlreadyInProgress;
}

// Loads and starts the job. Right after a bootout launchd may still hold the label for a
// moment and refuse with 5 or 37: then, within the daemon-lock wait, bootstrap again each time
// "print" no longer finds the old job, until one succeeds or refuses for another reason.
Error bootstrapJob(const InstallationEnvironment& env) {
  const std::vector<std::string> args{"bootstrap", "system", env.jobFilePath};
  Error last = env.launchctl.run(LaunchctlTool, args).error();
  if (!last || !labelStillHeld(last)) return last;
  const auto deadline = std::chrono::steady_clock::now() + env.lockWait;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return last;
    std::this_thread::sleep_for(env.lockRetry);
    if (jobLoaded(env)) continue;
    last = env.launchctl.run(LaunchctlTool, args).error();
    if (!last || !labelStillHeld(last)) return last;
  }
}

}  // namespace

int toolExitStatus(const Error& failure) {
  // The runner's failure wraps exactly one cause, whose text is "exit status N" when the tool
  // ran to its end; a kill, a time-out or a start failure reads otherwise.
  constexpr std::string_view Prefix = "exit status ";
  if (failure.causes().size() != 1) return -1;
  const std::string& cause = failure.causes().front().text();
  if (cause.size() <= Prefix.size() || cause.compare(0, Prefix.size(), Prefix) != 0) return -1;
  int status = 0;
  for (std::size_t i = Prefix.size(); i < cause.size(); ++i) {
    if (cause[i] < '0' || cause[i] > '9' || status > 255) return -1;
    status = status * 10 + (cause[i] - '0');
  }
  return status <= 255 ? status : -1;
}

InstallationEnvironment productionInstallation() {
  return InstallationEnvironment{
      .helperToolsDirectory = std::string(PrivilegedHelperToolsDirectory),
      .launchDaemonsDirectory = std::string(LaunchDaemonsDirectory),
      .runtimeDirectory = std::string(RuntimeDirectory),
      .stateDirectory = std::string(StateDirectory),
      .installedHelperPath = std::string(InstalledHelperPath),
      .jobFilePath = std::string(JobFilePath),
      .serviceTarget = std::string(LaunchdServiceTarget),
      .lockPath = std::string(DaemonLockPath),
      .socketPath = std::string(ControlSocketPath),
      .launchctl = systemRunner(),
      .effectiveUID = [] { return ::geteuid(); },
      .executablePath = [] { return executablePath(); },
      .recover = [] { return recoverNetwork(); },
      .lockWait = DaemonLockWait,
      .lockRetry = DaemonLockRetry,
  };
}

std::string jobDefinition(std::uint32_t uid, std::string_view executable) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\"><dict>\n";
  text += "<key>Label</key><string>";
  text += HelperLabel;
  text += "</string>\n";
  text += "<key>ProgramArguments</key><array><string>";
  text += executable;
  text += "</string><string>serve</string><string>--uid</string><string>";
  text += std::to_string(uid);
  text += "</string></array>\n";
  text += "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>\n";
  text += "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n";
  text += "<key>ThrottleInterval</key><integer>5</integer><key>ExitTimeOut</key><integer>15</integer>\n";
  text += "<key>Umask</key><integer>63</integer>\n";
  text += "</dict></plist>\n";
  return text;
}

Error stopInstalled(const InstallationEnvironment& env) {
  if (const auto st = sys::lstat(env.jobFilePath); st.ok()) {
    // A planted or loosened job file stops us before launchctl acts on whatever it names.
    MACTUN_TRY(rootFile(env.jobFilePath, /*wantDirectory=*/false));
  } else if (!st.error().is(ENOENT)) {
    return st.error();
  }
  // Any failure of "print" (not loaded, or launchctl itself failing) means nothing to stop.
  if (!jobLoaded(env)) return Error();
  Error bootout = env.launchctl.run(LaunchctlTool, {"bootout", env.serviceTarget}).error();
  if (!bootout || toolExitStatus(bootout) != LaunchctlInProgress) return bootout;
  // launchctl stopped waiting, launchd did not: the daemon is still rolling a lease back on
  // SIGTERM and the job goes once it has exited.
  return waitUntilUnloaded(env) ? Error() : bootout;
}

Result<UniqueFD> waitDaemonLock(const InstallationEnvironment& env) {
  const auto deadline = std::chrono::steady_clock::now() + env.lockWait;
  for (;;) {
    auto lock = daemonLock(env.lockPath);
    if (lock.ok()) return lock;
    // Any failure is retried, not only a lock held elsewhere: launchd may still be tearing the
    // old daemon down while its files settle.
    if (std::chrono::steady_clock::now() > deadline) {
      return Error::wrap("old tunnel helper did not stop: ", lock.error());
    }
    std::this_thread::sleep_for(env.lockRetry);
  }
}

Error installWith(const InstallationEnvironment& env, std::uint32_t uid) {
  if (env.effectiveUID() != 0 || uid == 0) {
    return Error::msg("installation requires administrator authorization and a non-root UID");
  }
  for (const std::string* dir :
       {&env.helperToolsDirectory, &env.launchDaemonsDirectory, &env.runtimeDirectory, &env.stateDirectory}) {
    MACTUN_TRY(ensureRootDirectory(*dir));
  }
  MACTUN_TRY(sys::chmod(env.stateDirectory, 0700));
  MACTUN_TRY(sys::chmod(env.runtimeDirectory, 0755));
  MACTUN_TRY(stopInstalled(env));

  UniqueFD lock = MACTUN_TRY(waitDaemonLock(env));
  {
    // Tools are recorded only while the lock is held: the daemon started below ends whatever
    // is recorded.
    MACTUN_TRY(endEarlierTools(toolRecordDirectory(env.runtimeDirectory)));
    const ToolRecording recording(toolRecordDirectory(env.runtimeDirectory));
    MACTUN_TRY(env.recover());

    const std::string self = MACTUN_TRY(env.executablePath());
    const std::string bytes = MACTUN_TRY(readHelperExecutable(self));
    MACTUN_TRY(atomicRootWrite(env.installedHelperPath, bytes, 0755));
    MACTUN_TRY(atomicRootWrite(env.jobFilePath, jobDefinition(uid, env.installedHelperPath), 0644));
    MACTUN_TRY(removeOwnedSocket(env.socketPath));
  }

  // The new daemon takes the lock without waiting, so it must be free before launchd starts it.
  MACTUN_TRY(lock.close());
  return bootstrapJob(env);
}

Error uninstallWith(const InstallationEnvironment& env) {
  if (env.effectiveUID() != 0) return Error::msg("uninstall requires administrator authorization");
  MACTUN_TRY(ensureRootDirectory(env.runtimeDirectory));
  MACTUN_TRY(ensureRootDirectory(env.stateDirectory));
  MACTUN_TRY(stopInstalled(env));

  const UniqueFD lock = MACTUN_TRY(waitDaemonLock(env));
  // A tool that a killed helper left running could still change the network after recovery.
  MACTUN_TRY(endEarlierTools(toolRecordDirectory(env.runtimeDirectory)));
  const ToolRecording recording(toolRecordDirectory(env.runtimeDirectory));  // ends before the lock
  MACTUN_TRY(env.recover());
  MACTUN_TRY(removeOwnedSocket(env.socketPath));
  MACTUN_TRY(removeInstalledFile(env.jobFilePath));
  MACTUN_TRY(removeInstalledFile(env.installedHelperPath));
  return Error();  // the lock is released as `lock` goes
}

Error install(std::uint32_t uid) { return installWith(productionInstallation(), uid); }
Error uninstall() { return uninstallWith(productionInstallation()); }

}  // namespace mactun
