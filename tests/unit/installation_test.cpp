/*
 * Tests for installing and removing the privileged helper. The first part checks the launchd job
 * definition byte for byte, then passes it through Python's plistlib, and checks the start-path
 * rule and executablePath. InstallationTest runs installWith and uninstallWith inside a scratch
 * root-owned tree from RootTreeTest. A FakeLaunchctl runner stands in for launchctl and records
 * every call, and a recover hook records whether the daemon lock is held while it runs. The tests
 * then compare exact launchctl call sequences, file owners and modes, file contents and recovery
 * counts. The last group scripts launchd's busy answers to check that the commands wait and retry
 * only within lockWait.
 */
#include "mactun/installation.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mactun/constants.hpp"
#include "mactun/executable_path.hpp"
#include "mactun/json.hpp"
#include "mactun/root_files.hpp"
#include "mactun/system_calls.hpp"
#include "process_view.hpp"
#include "root_tree_fixture.hpp"

namespace mactun {
namespace {

using testing::RootTreeTest;
using Argv = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The job definition

TEST(JobDefinition, TextForUID501IsExact) {
  // The UID appears only as the last program argument. Every other byte is fixed.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>com.quorvel.vpn.tunnel-helper</string>\n"
      "<key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/com.quorvel.vpn.tunnel-helper"
      "</string><string>serve</string><string>--uid</string><string>501</string></array>\n"
      "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
      "<key>ThrottleInterval</key><integer>5</integer><key>ExitTimeOut</key><integer>15</integer>\n"
      "<key>Umask</key><integer>63</integer>\n"
      "</dict></plist>\n";
  EXPECT_EQ(jobDefinition(501, InstalledHelperPath), expected);
}

// Runs a real property-list reader over the texts (one python start for all, python starts
// slowly), so a malformed document, or one that only looks right to our own eyes, fails here
// rather than in launchd. The result is a JSON list of the parsed documents.
Result<Json> parsedByPlistlib(const std::vector<std::string>& texts) {
  // mkdtemp fills in the X's of this writable array, so dir then names the new directory.
  char dir[] = "/tmp/quorvel-plist-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return Error::sys(errno, "mkdtemp");
  std::string command = "python3 -c 'import json,plistlib,sys; "
                        "print(json.dumps([plistlib.load(open(p, \"rb\")) for p in sys.argv[1:]]))'";
  std::vector<std::string> files;
  for (const std::string& text : texts) {
    // Files are named by their index, so the argv order, and therefore the JSON list order,
    // matches the order of texts.
    files.push_back(std::string(dir) + "/" + std::to_string(files.size()) + ".plist");
    // The temporary stream is flushed and closed at the end of this statement, before python reads
    // the file.
    std::ofstream(files.back(), std::ios::binary) << text;
    command += " " + files.back();
  }
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // A nonzero exit, such as a plistlib exception, drops the output, so partial text is reported
    // as a failure instead of being parsed.
    if (::pclose(pipe) != 0) output.clear();
  }
  // The plist files and the directory are removed whether or not python succeeded.
  for (const std::string& file : files) ::unlink(file.c_str());
  ::rmdir(dir);
  if (output.empty()) return Error::msg("plistlib could not read the job definitions");
  return parseJson(output);
}

TEST(JobDefinition, RealPlistReaderSeesEveryKey) {
  // Includes 4294967295, the largest uint32_t, so a sign or width error in the written UID would
  // show.
  const std::vector<std::uint32_t> uids{1, 501, 4294967295};
  std::vector<std::string> texts;
  for (const std::uint32_t uid : uids) texts.push_back(jobDefinition(uid, InstalledHelperPath));
  auto parsed = parsedByPlistlib(texts);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    SCOPED_TRACE(uids[i]);
    // plistlib returns native types, so the integers compare as JSON numbers and the UID as a
    // string argument.
    const Json expected = {
        {"Label", "com.quorvel.vpn.tunnel-helper"},
        {"ProgramArguments",
         {"/Library/PrivilegedHelperTools/com.quorvel.vpn.tunnel-helper", "serve", "--uid", std::to_string(uids[i])}},
        {"UserName", "root"},
        {"GroupName", "wheel"},
        {"RunAtLoad", true},
        {"KeepAlive", true},
        {"ThrottleInterval", 5},
        {"ExitTimeOut", 15},
        {"Umask", 63},
    };
    EXPECT_EQ((*parsed)[i], expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The start path rule

TEST(ExecutablePath, RelativeStartPathsJoinTheStartDirectory) {
  // The directory is consulted only for relative paths, so an absolute path succeeds even when the
  // current directory is lost. One leading "./" is removed, and only from paths longer than two
  // characters. Nothing is normalized, and an empty start path is an error.
  const Result<std::string> home = std::string("/home/admin");
  const Result<std::string> lost = Error::sys(ENOENT, "getcwd");
  struct Case {
    const char* start;
    // A reference to home or lost, both of which outlive cases.
    const Result<std::string>& directory;
    const char* want;  // the path, or the error text
  } cases[] = {
      {"", home, "cannot find executable path"},
      {"/usr/sbin/helper", home, "/usr/sbin/helper"},
      {"/usr/sbin/helper", lost, "/usr/sbin/helper"},  // an absolute path needs no directory
      {"helper", home, "/home/admin/helper"},
      {"bin/helper", home, "/home/admin/bin/helper"},
      {"./helper", home, "/home/admin/helper"},
      {"././helper", home, "/home/admin/./helper"},  // only one "./" goes
      {"./", home, "/home/admin/./"},                 // not longer than two characters: kept
      {".", home, "/home/admin/."},
      {".helper", home, "/home/admin/.helper"},
      {"../helper", home, "/home/admin/../helper"},  // nothing is resolved or cleaned
      {"helper", lost, "getcwd: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto path = absoluteStartPath(c.start, c.directory);
    // Compares either the path or the error text with want.
    EXPECT_EQ(path.ok() ? *path : path.error().text(), c.want);
  }
}

TEST(ExecutablePath, NamesTheRunningFile) {
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().text();
  ASSERT_EQ(path->front(), '/');
  struct stat named {}, running {};
  ASSERT_EQ(::stat(path->c_str(), &named), 0) << *path;
  const std::string runningFile = testing::runningExecutable();
  ASSERT_EQ(::stat(runningFile.c_str(), &running), 0) << runningFile;
  EXPECT_EQ(named.st_dev, running.st_dev);
  // Compared by device and inode, so a different spelling of the same running file still matches.
  EXPECT_EQ(named.st_ino, running.st_ino);
}

// ---------------------------------------------------------------------------------------------
// Install and uninstall against a scratch root-owned tree

// Stands in for /bin/launchctl: records every call; "print" answers as told, "bootout" and
// "bootstrap" succeed unless told otherwise, and each call can look at the tree as it runs.
// A failure as the runner reports a launchctl that exited with `status` after printing `output`.
Error launchctlExit(int status, const std::string& output) {
  // Gives the same text shape as a failed real run: "/bin/launchctl failed: exit status N:
  // <output>".
  return Error::wrap("/bin/launchctl failed: ", Error::msg("exit status " + std::to_string(status)), ": " + output);
}

struct FakeLaunchctl {
  // Each recorded argv starts with the tool path, so it can be compared with the fixture's
  // print(), bootout() and bootstrap().
  std::vector<Argv> calls;
  // Whether a job is bootstrapped. Only a successful bootstrap sets it, and every bootout that
  // does not return bootoutFailure clears it.
  bool loaded = false;
  // While set, every bootout returns this at once and leaves loaded unchanged.
  Error bootoutFailure;
  // While set, every bootstrap returns this before the busy counter is looked at, so
  // busyBootstraps is not consumed.
  Error bootstrapFailure;
  std::function<void(const Argv&)> onCall;
  // launchd's "not yet": a bootout that answers bootoutExit (36: the job goes on stopping) and,
  // whatever it answered, leaves the label held for the next lingeringPrints "print" calls; the
  // next busyBootstraps bootstraps are refused with busyExit (5 or 37).
  int bootoutExit = 0;
  int lingeringPrints = 0;
  int busyBootstraps = 0;
  int busyExit = 5;
  // The live count of prints that still find the label after a bootout, reset from lingeringPrints
  // on each bootout. With lingeringPrints = 3, the three prints after a bootout succeed and the
  // fourth reports the service missing.
  int lingering = 0;

  Runner asRunner() {
    // The lambda captures this, so the runner is valid only while the FakeLaunchctl lives. In the
    // fixture both are members.
    return Runner([this](std::string_view path, const std::vector<std::string>& args) -> Result<std::string> {
      Argv argv{std::string(path)};
      argv.insert(argv.end(), args.begin(), args.end());
      calls.push_back(argv);
      if (onCall) onCall(argv);
      if (args.at(0) == "print") {
        // The same failure a real print gives for an absent service.
        if (!loaded && lingering == 0) return Error::msg("/bin/launchctl failed: exit status 113: Could not find service");
        if (!loaded) --lingering;
        return std::string("system/com.quorvel.vpn.tunnel-helper = {\n}\n");
      }
      if (args.at(0) == "bootout") {
        if (bootoutFailure) return bootoutFailure;
        loaded = false;
        lingering = lingeringPrints;
        // The job is already marked unloaded and lingering is set before the in-progress exit is
        // returned.
        if (bootoutExit != 0) return launchctlExit(bootoutExit, "Boot-out failed: 36: Operation now in progress\n");
        return std::string();
      }
      // Any verb other than print or bootout is treated as bootstrap.
      if (bootstrapFailure) return bootstrapFailure;
      if (busyBootstraps > 0) {
        --busyBootstraps;
        return launchctlExit(busyExit, "Bootstrap failed: " + std::to_string(busyExit) + ": ...\n");
      }
      loaded = true;
      return std::string();
    });
  }
};

class InstallationTest : public RootTreeTest {
 protected:
  // Every path lies inside the scratch tree. The effective UID reports root, so the administrator
  // checks pass unless a test overrides them.
  void SetUp() override {
    RootTreeTest::SetUp();
    // Nothing further is set up when the base fixture skipped or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = InstallationEnvironment{
        .helperToolsDirectory = path("PrivilegedHelperTools"),
        .launchDaemonsDirectory = path("LaunchDaemons"),
        .runtimeDirectory = path("run"),
        .stateDirectory = path("state"),
        .installedHelperPath = path("PrivilegedHelperTools/helper"),
        .jobFilePath = path("LaunchDaemons/helper.plist"),
        .serviceTarget = "system/com.quorvel.vpn.tunnel-helper",
        .lockPath = path("run/daemon.lock"),
        .socketPath = path("run/control.sock"),
        .launchctl = launchctl_.asRunner(),
        .effectiveUID = [] { return uid_t{0}; },
        .executablePath = [this] { return Result<std::string>(source_); },
        .recover =
            [this] {
              ++recoveries_;
              // Recovery must run under the lock, or a starting daemon could race it.
              auto second = daemonLock(env_.lockPath);
              // A second daemonLock fails with EWOULDBLOCK only while another descriptor holds the
              // lock, which shows the command held it during recovery.
              lockHeldDuringRecovery_ = !second.ok() && second.error().is(EWOULDBLOCK);
              // Returns the injected failure, which is empty unless a test sets it.
              return recoveryFailure_;
            },
        // No wait at all: an install that does not get the lock at its first attempt fails.
        .lockWait = std::chrono::steady_clock::duration::zero(),
        .lockRetry = std::chrono::milliseconds(10),
    };
    // Set after env_ is built. The executablePath lambda reads source_ at call time, so tests can
    // change it later.
    source_ = path("source-helper");
    writeFile(source_, "helper build one", 0755);
  }

  Argv launchctl(std::initializer_list<std::string> args) const {
    Argv argv{"/bin/launchctl"};
    argv.insert(argv.end(), args);
    return argv;
  }
  Argv print() const { return launchctl({"print", "system/com.quorvel.vpn.tunnel-helper"}); }
  Argv bootout() const { return launchctl({"bootout", "system/com.quorvel.vpn.tunnel-helper"}); }
  Argv bootstrap() const { return launchctl({"bootstrap", "system", env_.jobFilePath}); }

  // Uses lstat, so a symbolic link reports its own mode, not its target's. Only the permission,
  // setuid, setgid and sticky bits are kept.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Requires a regular file owned by UID 0 with exactly the given mode.
  static void expectRootFile(const std::string& p, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
  }

  // Binding creates a socket file at p. The descriptor closes on return, but the file stays, so
  // tests can check that install or uninstall removes it.
  static void makeSocket(const std::string& p) {
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less than the array size, which leaves room for the terminating NUL from the zeroed
    // address.
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, p.data(), p.size());
    ASSERT_EQ(::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }

  FakeLaunchctl launchctl_;
  InstallationEnvironment env_;
  std::string source_;
  int recoveries_ = 0;
  bool lockHeldDuringRecovery_ = false;
  Error recoveryFailure_;
};

TEST_F(InstallationTest, InstallOnACleanMachine) {
  // Existing directories with other modes: install sets the state and runtime ones.
  ASSERT_EQ(::mkdir(env_.stateDirectory.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(env_.runtimeDirectory.c_str(), 0700), 0);
  makeSocket(env_.socketPath);
  bool lockFreeAtBootstrap = false;
  launchctl_.onCall = [&](const Argv& argv) {
    // Succeeding here means install had released the lock by the time of bootstrap, so the new
    // daemon can take it.
    if (argv.at(1) == "bootstrap") lockFreeAtBootstrap = daemonLock(env_.lockPath).ok();
  };

  ASSERT_FALSE(installWith(env_, 501));

  // print finds no job, so there is no bootout before the bootstrap.
  EXPECT_EQ(launchctl_.calls, (std::vector<Argv>{print(), bootstrap()}));
  EXPECT_EQ(recoveries_, 1);
  EXPECT_TRUE(lockHeldDuringRecovery_);
  EXPECT_TRUE(lockFreeAtBootstrap);
  expectRootFile(env_.installedHelperPath, 0755);
  expectRootFile(env_.jobFilePath, 0644);
  EXPECT_EQ(readFile(env_.installedHelperPath), "helper build one");
  EXPECT_EQ(readFile(env_.jobFilePath), jobDefinition(501, env_.installedHelperPath));
  EXPECT_EQ(modeOf(env_.stateDirectory), 0700u);
  EXPECT_EQ(modeOf(env_.runtimeDirectory), 0755u);
  // The stale control socket is removed and no temporary copies are left behind.
  EXPECT_FALSE(exists(env_.socketPath));
  EXPECT_TRUE(leftoverTempFiles().empty());
}

TEST_F(InstallationTest, InstallOverARunningInstallReplacesEverything) {
  ASSERT_FALSE(installWith(env_, 501));
  writeFile(source_, "helper build two", 0755);
  launchctl_.calls.clear();

  ASSERT_FALSE(installWith(env_, 502));

  // print now finds the running job, so a bootout comes between print and bootstrap.
  EXPECT_EQ(launchctl_.calls, (std::vector<Argv>{print(), bootout(), bootstrap()}));
  // One recovery for each install.
  EXPECT_EQ(recoveries_, 2);
  EXPECT_EQ(readFile(env_.installedHelperPath), "helper build two");
  EXPECT_EQ(readFile(env_.jobFilePath), jobDefinition(502, env_.installedHelperPath));
  EXPECT_TRUE(launchctl_.loaded);
}

TEST_F(InstallationTest, InstallFromTheInstalledCopy) {
  ASSERT_FALSE(installWith(env_, 501));
  source_ = env_.installedHelperPath;
  ASSERT_FALSE(installWith(env_, 501));
  // Copying the installed file onto itself keeps its contents.
  EXPECT_EQ(readFile(env_.installedHelperPath), "helper build one");
}

TEST_F(InstallationTest, FailuresBeforeTheFilesLeaveThemAlone) {
  ASSERT_FALSE(installWith(env_, 501));
  writeFile(source_, "helper build two", 0755);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    int recoveries;  // recoveries expected by this second install
  } cases[] = {
      {"bootout fails", [&] { launchctl_.bootoutFailure = Error::msg("/bin/launchctl failed: exit status 5: "); },
       "/bin/launchctl failed: exit status 5: ", 0},
      {"recovery fails", [&] { recoveryFailure_ = Error::msg("route failed"); }, "route failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a loaded job and clean failure hooks, so print always reports a
    // running job.
    launchctl_.loaded = true;
    launchctl_.bootoutFailure = Error();
    recoveryFailure_ = Error();
    recoveries_ = 0;
    c.arrange();
    launchctl_.calls.clear();
    // UID 777 differs from the first install's 501, so any rewrite of the job file would fail the
    // comparison below.
    EXPECT_EQ(installWith(env_, 777).text(), c.want);
    // A failed bootout stops before recovery. A failed recovery returns its own error unwrapped.
    EXPECT_EQ(recoveries_, c.recoveries);
    EXPECT_EQ(readFile(env_.installedHelperPath), "helper build one");
    EXPECT_EQ(readFile(env_.jobFilePath), jobDefinition(501, env_.installedHelperPath));
    EXPECT_NE(launchctl_.calls.back(), bootstrap());
  }
}

// A bootstrap failure is returned, but the helper and job file stay in place with root modes.
TEST_F(InstallationTest, BootstrapFailureIsReturnedAfterTheFilesAreInPlace) {
  launchctl_.bootstrapFailure = Error::msg("/bin/launchctl failed: exit status 5: Bootstrap failed");
  EXPECT_EQ(installWith(env_, 501).text(), "/bin/launchctl failed: exit status 5: Bootstrap failed");
  expectRootFile(env_.installedHelperPath, 0755);
  expectRootFile(env_.jobFilePath, 0644);
}

TEST_F(InstallationTest, UnsafeJobFileStopsBothCommandsBeforeLaunchctl) {
  const std::string safeTarget = path("elsewhere.plist");
  writeFile(safeTarget, "x", 0644);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(safeTarget.c_str(), env_.jobFilePath.c_str()), 0); }},
      {"group-writable", [&] { writeFile(env_.jobFilePath, "x", 0664); }},
      {"writable by others", [&] { writeFile(env_.jobFilePath, "x", 0646); }},
  };
  // The directory is made root-owned and safe first, so only the planted job file is unsafe.
  ASSERT_FALSE(ensureRootDirectory(env_.launchDaemonsDirectory));
  for (const Case& c : cases) {
    for (const bool install : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (install ? " / install" : " / uninstall"));
      ::unlink(env_.jobFilePath.c_str());
      // The previous case's plant is unlinked just before, and for the symbolic link only the link
      // is removed, not safeTarget.
      c.plant();
      launchctl_.calls.clear();
      recoveries_ = 0;
      const Error err = install ? installWith(env_, 501) : uninstallWith(env_);
      // Both commands refuse with the exact path before any launchctl call or recovery, and the
      // helper is never copied.
      EXPECT_EQ(err.text(), "unsafe root-owned path: " + env_.jobFilePath);
      EXPECT_TRUE(launchctl_.calls.empty());
      EXPECT_EQ(recoveries_, 0);
      EXPECT_FALSE(exists(env_.installedHelperPath));
    }
  }
}

TEST_F(InstallationTest, ExecutableSizeLimit) {
  const std::string sparse = path("sparse-helper");
  const std::string directory = path("a-directory");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string source;
    off_t size;  // -1: leave the source as it is
    const char* want;  // empty for success
  } cases[] = {
      {"exactly 32 MiB", sparse, off_t{33554432}, ""},
      {"one byte more", sparse, off_t{33554433}, "invalid helper executable"},
      {"a directory", directory, -1, "invalid helper executable"},
      {"missing", path("no-such-helper"), -1, "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(env_.installedHelperPath.c_str());
    if (c.size >= 0) {
      // ftruncate produces a sparse file of the wanted size without writing any data.
      UniqueFD fd(::open(sparse.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0755));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::ftruncate(fd.get(), c.size), 0);
    }
    source_ = c.source;
    // With no job loaded, print is the only launchctl call before the helper is checked.
    launchctl_.loaded = false;
    launchctl_.calls.clear();
    const Error err = installWith(env_, 501);
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(err) << err.text();
      struct stat st {};
      ASSERT_EQ(::stat(env_.installedHelperPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
    } else {
      EXPECT_TRUE(err.text().starts_with(c.want)) << err.text();
      EXPECT_FALSE(exists(env_.installedHelperPath));
      // A refused source stops install after print: no bootout, no bootstrap, and no helper file.
      EXPECT_EQ(launchctl_.calls, (std::vector<Argv>{print()}));
    }
  }
}

TEST_F(InstallationTest, LockHeldElsewhereStopsBothCommands) {
  // The installer runs as root and its daemon lock is an flock: a second open file description
  // conflicts exactly as another process's would.
  ASSERT_FALSE(ensureRootDirectory(env_.runtimeDirectory));
  // Taken in this process through its own open file description, which conflicts with the
  // command's attempt.
  auto held = daemonLock(env_.lockPath);
  ASSERT_TRUE(held.ok()) << held.error().text();
  // The commands retry for 250 ms and then give up.
  env_.lockWait = std::chrono::milliseconds(250);

  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "uninstall");
    const Error err = install ? installWith(env_, 501) : uninstallWith(env_);
    // The lock failure is prefixed, ends in the EWOULDBLOCK text, and still reports the errno
    // through is().
    EXPECT_TRUE(err.text().starts_with("old tunnel helper did not stop: ")) << err.text();
    EXPECT_TRUE(err.text().ends_with(std::strerror(EWOULDBLOCK))) << err.text();
    EXPECT_TRUE(err.is(EWOULDBLOCK));
    EXPECT_EQ(recoveries_, 0);
    EXPECT_FALSE(exists(env_.installedHelperPath));
  }
}

TEST_F(InstallationTest, WithoutAdministratorRightsNothingChanges) {
  struct Case {
    const char* name;
    uid_t euid;
    std::function<Error()> command;
    const char* want;
  } cases[] = {
      {"install as a user", 501, [&] { return installWith(env_, 501); },
       "installation requires administrator authorization and a non-root UID"},
      {"install for root", 0, [&] { return installWith(env_, 0); },
       "installation requires administrator authorization and a non-root UID"},
      {"uninstall as a user", 501, [&] { return uninstallWith(env_); }, "uninstall requires administrator authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the effective UID the commands see.
    env_.effectiveUID = [euid = c.euid] { return euid; };
    EXPECT_EQ(c.command().text(), c.want);
    EXPECT_TRUE(launchctl_.calls.empty());
    EXPECT_EQ(recoveries_, 0);
    // A refused command does not even create the tree's directories.
    for (const auto& dir : {env_.helperToolsDirectory, env_.launchDaemonsDirectory, env_.runtimeDirectory,
                            env_.stateDirectory}) {
      EXPECT_FALSE(exists(dir)) << dir;
    }
  }
}

TEST_F(InstallationTest, UninstallAfterInstallRemovesTheFilesOnly) {
  ASSERT_FALSE(installWith(env_, 501));
  makeSocket(env_.socketPath);
  launchctl_.calls.clear();

  ASSERT_FALSE(uninstallWith(env_));

  // print finds the job, so bootout follows. Uninstall never bootstraps.
  EXPECT_EQ(launchctl_.calls, (std::vector<Argv>{print(), bootout()}));
  EXPECT_EQ(recoveries_, 2);
  EXPECT_TRUE(lockHeldDuringRecovery_);
  EXPECT_FALSE(exists(env_.jobFilePath));
  EXPECT_FALSE(exists(env_.installedHelperPath));
  EXPECT_FALSE(exists(env_.socketPath));
  // The lock file and the state directory survive uninstall, while the job file, helper and socket
  // do not.
  EXPECT_TRUE(exists(env_.lockPath));
  EXPECT_TRUE(exists(env_.stateDirectory));
}

TEST_F(InstallationTest, UninstallWithNothingOrOnlyTheExecutableLeft) {
  for (const bool executableLeft : {false, true}) {
    SCOPED_TRACE(executableLeft ? "only the executable" : "nothing installed");
    if (executableLeft) {
      ASSERT_FALSE(ensureRootDirectory(env_.helperToolsDirectory));
      writeFile(env_.installedHelperPath, "old helper", 0755);
    }
    launchctl_.calls.clear();
    ASSERT_FALSE(uninstallWith(env_));
    // print finds no job, so no bootout is attempted. A leftover executable is still removed.
    EXPECT_EQ(launchctl_.calls, (std::vector<Argv>{print()}));
    EXPECT_FALSE(exists(env_.installedHelperPath));
    EXPECT_TRUE(exists(env_.lockPath));
    EXPECT_TRUE(exists(env_.stateDirectory));
  }
}

// ---------------------------------------------------------------------------------------------
// launchd's "not yet" answers: bootout 36 while the job still stops, bootstrap 5 or 37 while
// launchd still holds the label. Waited out within the lock wait; the happy path's commands are
// the ones the tests above compare.

TEST(ToolExitStatus, ReadsTheRunnersOwnFailure) {
  // toolExitStatus reads the exit status of a real runner failure. A death by signal and a success
  // both give -1.
  struct Case {
    const char* script;
    int want;
  } cases[] = {
      {"exit 36", 36}, {"echo busy; exit 5", 5}, {"exit 255", 255}, {"kill -9 $$", -1}, {"exit 0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = systemRunner().run("/bin/sh", {"-c", c.script});
    EXPECT_EQ(toolExitStatus(result.error()), c.want) << result.error().text();
  }
  EXPECT_EQ(toolExitStatus(Error::msg("/bin/launchctl failed: exit status 36: ")), -1);  // no cause kept
}

TEST_F(InstallationTest, BootoutInProgressIsWaitedOutBeforeTheLock) {
  // A long wait and a fast retry let the scripted busy answers run out within the wait.
  env_.lockWait = std::chrono::seconds(15);
  env_.lockRetry = std::chrono::milliseconds(1);
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "reinstall" : "uninstall");
    ASSERT_FALSE(installWith(env_, 501));
    launchctl_.calls.clear();
    launchctl_.bootoutExit = LaunchctlInProgress;
    launchctl_.lingeringPrints = 3;
    const int recoveriesBefore = recoveries_;
    int recoveriesAtLastPrint = -1;
    launchctl_.onCall = [&](const Argv& argv) {
      // Records the recovery count each time print runs, to show recovery has not started while
      // prints continue.
      if (argv.at(1) == "print") recoveriesAtLastPrint = recoveries_;
    };

    ASSERT_FALSE(install ? installWith(env_, 501) : uninstallWith(env_));

    // The bootout answers "in progress" and three prints still find the label, so the fourth print
    // is the first to see it gone. Only then is the lock taken and recovery run. Install adds the
    // bootstrap at the end.
    std::vector<Argv> want{print(), bootout(), print(), print(), print(), print()};
    if (install) want.push_back(bootstrap());
    EXPECT_EQ(launchctl_.calls, want);
    EXPECT_EQ(recoveriesAtLastPrint, recoveriesBefore);  // nothing touched until the job was gone
    EXPECT_EQ(recoveries_, recoveriesBefore + 1);
    // Uninstall removes the job file, while reinstall rewrites it.
    EXPECT_EQ(exists(env_.jobFilePath), install);
    // The scripted answers are reset so the next iteration's first install runs the plain path.
    launchctl_.bootoutExit = 0;
    launchctl_.lingeringPrints = 0;
    launchctl_.onCall = nullptr;
  }
}

TEST_F(InstallationTest, BootoutInProgressThatNeverEndsFailsBeforeAnyChange) {
  ASSERT_FALSE(installWith(env_, 501));
  writeFile(source_, "helper build two", 0755);
  env_.lockWait = std::chrono::milliseconds(50);
  env_.lockRetry = std::chrono::milliseconds(1);
  launchctl_.bootoutExit = LaunchctlInProgress;
  // A label that never goes away, so the 50 ms wait always runs out.
  launchctl_.lingeringPrints = 1 << 30;
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "reinstall" : "uninstall");
    launchctl_.loaded = true;
    launchctl_.calls.clear();
    const Error err = install ? installWith(env_, 501) : uninstallWith(env_);
    // When the wait ends, the bootout's own in-progress failure is returned.
    EXPECT_EQ(err.text(), "/bin/launchctl failed: exit status 36: Boot-out failed: 36: Operation now in progress\n");
    EXPECT_EQ(recoveries_, 1);  // the first install's only
    EXPECT_EQ(readFile(env_.installedHelperPath), "helper build one");
    // More than print, bootout and one print show the polling repeated until the wait ran out. The
    // last call is a print because nothing after the wait reaches bootstrap.
    EXPECT_GT(launchctl_.calls.size(), 3u);
    EXPECT_EQ(launchctl_.calls.back(), print());
  }
}

TEST_F(InstallationTest, BootstrapWhileTheLabelIsHeldIsRepeatedOnceItIsGone) {
  env_.lockWait = std::chrono::seconds(15);
  env_.lockRetry = std::chrono::milliseconds(1);
  // Both busy exits are retried the same way.
  for (const int status : {LaunchctlIOError, LaunchctlAlreadyInProgress}) {
    SCOPED_TRACE(status);
    ASSERT_FALSE(installWith(env_, 501));
    launchctl_.calls.clear();
    // The bootout succeeds, but launchd keeps the label through the next print; the first two
    // bootstraps are refused.
    launchctl_.lingeringPrints = 1;
    // The first two bootstraps are refused with the status under test.
    launchctl_.busyBootstraps = 2;
    launchctl_.busyExit = status;

    // Expected sequence: print, then bootout (which leaves one lingering print), then bootstrap
    // (refused, one busy answer left). Next a print still finds the label and a second print finds
    // it gone. A second bootstrap is refused, the next print finds it gone, and the third
    // bootstrap succeeds. After each refusal the command polls print until the label is gone and
    // tries again.
    ASSERT_FALSE(installWith(env_, 501));

    EXPECT_EQ(launchctl_.calls,
              (std::vector<Argv>{print(), bootout(), bootstrap(), print(), print(), bootstrap(), print(), bootstrap()}));
    EXPECT_TRUE(launchctl_.loaded);
    launchctl_.lingeringPrints = 0;
  }
}

TEST_F(InstallationTest, BootstrapRefusalsThatAreNotBusyOrNeverEndAreReturned) {
  struct Case {
    const char* name;
    // While set, every bootstrap returns it, and busy answers are never reached.
    Error refusal;  // as bootstrapFailure: every bootstrap
    int busy;       // busy bootstraps (exit 5)
    std::chrono::milliseconds wait;
    std::string want;
    // Two calls means print followed by a single bootstrap, with no retry.
    std::size_t calls;  // launchctl calls of the install, 0 = more than three
  } cases[] = {
      {"exit 1", launchctlExit(1, "Bootstrap failed: 1: Operation not permitted\n"), 0, std::chrono::seconds(15),
       "/bin/launchctl failed: exit status 1: Bootstrap failed: 1: Operation not permitted\n", 2},
      {"killed", Error::wrap("/bin/launchctl failed: ", Error::msg("signal: killed"), ": "), 0,
       std::chrono::seconds(15), "/bin/launchctl failed: signal: killed: ", 2},
      {"busy for ever", Error(), 1 << 30, std::chrono::milliseconds(50),
       "/bin/launchctl failed: exit status 5: Bootstrap failed: 5: ...\n", 0},
  };
  // A fresh fixture has no job loaded, so print never leads to a bootout in these cases.
  env_.lockRetry = std::chrono::milliseconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launchctl_.calls.clear();
    launchctl_.bootstrapFailure = c.refusal;
    launchctl_.busyBootstraps = c.busy;
    env_.lockWait = c.wait;
    EXPECT_EQ(installWith(env_, 501).text(), c.want);
    if (c.calls != 0) {
      // Exit 1 and a signal death are returned at once, after one bootstrap.
      EXPECT_EQ(launchctl_.calls.size(), c.calls);
    } else {
      // A busy answer that never ends is retried until lockWait runs out, and then the last
      // refusal is returned.
      EXPECT_GT(launchctl_.calls.size(), 3u);
    }
    EXPECT_FALSE(launchctl_.loaded);
    // The job file stays installed even though no bootstrap succeeded.
    expectRootFile(env_.jobFilePath, 0644);
  }
}

}  // namespace
}  // namespace mactun
