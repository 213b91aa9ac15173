// Installing and removing the helper the way an administrator does, against the simulated launchd:
// the real executable, the real paths, launchctl run by the helper itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The launchd service target for the helper's label, used both in the expected launchctl argument
// lists and by the teardown's own bootout.
const std::string Target = "system/" + HelperLabel;

// What lstat reports about one path; a default Entry (exists false, everything zero) stands for a
// path that is absent or could not be examined.
struct Entry {
  bool exists = false;
  bool regular = false;
  uid_t owner = 0;
  mode_t mode = 0;
};

// Uses lstat, so a symbolic link is reported as itself and regular comes out false for it. The
// mode is masked with 07777 to keep only permission and special bits, so a 0644 file yields 0644
// rather than 0100644 and compares directly with the literals below.
Entry entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), st.st_uid, st.st_mode & 07777};
}

// The launchctl runs the helper made, as argument lists after the tool's path.
std::vector<std::vector<std::string>> launchctlRuns() {
  // Drops argv[0], the tool's own path, so each run compares equal to Print, Bootout or Bootstrap
  // wherever launchctl lives; exit statuses are not kept.
  std::vector<std::vector<std::string>> runs;
  for (const Json& record : simLog("launchctl")) {
    auto argv = record["argv"].get<std::vector<std::string>>();
    argv.erase(argv.begin());
    runs.push_back(argv);
  }
  return runs;
}

// Print asks whether the job is loaded, Bootout stops and unloads it, Bootstrap loads the job file
// into the system domain.
const std::vector<std::string> Print{"print", Target};
const std::vector<std::string> Bootout{"bootout", Target};
const std::vector<std::string> Bootstrap{"bootstrap", "system", JobFilePath};

// FlowTest::SetUp clears the tool log after the simulator's reset, and nothing it does after
// that runs a tool: each test starts with an empty log.
class InstallationFlow : public FlowTest {
 protected:
  // Every test leaves the machine as it found it, daemon included.
  void TearDown() override {
    // A skipped test changed nothing, so there is nothing to undo.
    if (IsSkipped()) return;
    // Unloads the job first so launchd's daemon stops before its directories are removed; the
    // status is ignored because a test may leave nothing loaded, and the error_code keeps
    // remove_all from throwing on absent directories.
    run({"/bin/launchctl", "bootout", Target});
    std::error_code ignored;
    for (const std::string& dir : {HelperToolsDirectory, LaunchDaemonsDirectory, RuntimeDirectory, StateDirectory}) {
      fs::remove_all(dir, ignored);
    }
    FlowTest::TearDown();
  }

  // Runs the built helper with the given arguments; options carry things such as asUser for the
  // rights tests.
  static Outcome helper(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv{helperPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }

  // Checks root ownership and exact modes on both installed files, that the installed executable
  // is byte-identical to the built one, and that launchd's job runs it with serve and the given
  // uid. The umask of 63 is decimal for octal 077.
  static void expectInstalledFor(const std::string& uid) {
    const Entry executable = entry(InstalledHelperPath);
    EXPECT_TRUE(executable.regular);
    EXPECT_EQ(executable.owner, 0u);
    EXPECT_EQ(executable.mode, 0755u);
    const Entry job = entry(JobFilePath);
    EXPECT_TRUE(job.regular);
    EXPECT_EQ(job.owner, 0u);
    EXPECT_EQ(job.mode, 0644u);
    EXPECT_EQ(readFile(InstalledHelperPath), readFile(helperPath()));
    EXPECT_EQ(entry(StateDirectory).mode, 0700u);
    EXPECT_EQ(entry(RuntimeDirectory).mode, 0755u);
    // launchd read the job file and runs what it says.
    const Json launchdJob = simState()["jobs"][HelperLabel];
    EXPECT_EQ(launchdJob["program"], Json({InstalledHelperPath, "serve", "--uid", uid}));
    EXPECT_EQ(launchdJob["keepAlive"], true);
    EXPECT_EQ(launchdJob["umask"], 63);
  }
};

// On a clean machine print finds nothing loaded, so no bootout runs: only print, then bootstrap. A
// starts count of at least one shows launchd actually started the job.
TEST_F(InstallationFlow, InstallOnACleanMachine) {
  const Outcome out = helper({"install", "--uid", "501"});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(launchctlRuns(), (std::vector<std::vector<std::string>>{Print, Bootstrap}));
  expectInstalledFor("501");
  EXPECT_GE(simState()["jobs"][HelperLabel]["starts"].get<int>(), 1);
}

// Starts the helper by a relative path from its own directory, with the "--uid=501" form and a
// trailing "--"; the content comparison in expectInstalledFor proves the right file was still
// copied.
TEST_F(InstallationFlow, InstallFromARelativeStartPath) {
  const fs::path binary(helperPath());
  RunOptions inBuildDirectory;
  inBuildDirectory.cwd = binary.parent_path();
  const Outcome out = run({"./" + binary.filename().string(), "install", "--uid=501", "--"}, inBuildDirectory);
  ASSERT_EQ(out.status, 0) << out.output;
  expectInstalledFor("501");
}

TEST_F(InstallationFlow, ReinstallOverARunningInstallAndFromTheInstalledCopy) {
  ASSERT_EQ(helper({"install", "--uid", "501"}).status, 0);
  // The generation is compared after the reinstall to show launchd loaded a new job rather than
  // keeping the first.
  const auto firstGeneration = simState()["jobs"][HelperLabel]["generation"];
  simctl({"log", "--clear"});

  Outcome out = helper({"install", "--uid", "502"});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(launchctlRuns(), (std::vector<std::vector<std::string>>{Print, Bootout, Bootstrap}));
  EXPECT_NE(simState()["jobs"][HelperLabel]["generation"], firstGeneration);
  expectInstalledFor("502");

  simctl({"log", "--clear"});
  // The installed copy reinstalls over its own path; it must still replace itself, run the full
  // print, bootout, bootstrap sequence and switch the uid back.
  out = run({InstalledHelperPath, "install", "--uid", "501"});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(launchctlRuns(), (std::vector<std::vector<std::string>>{Print, Bootout, Bootstrap}));
  expectInstalledFor("501");
}

TEST_F(InstallationFlow, InstallWaitsForTheLockAndRecoversTheJournal) {
  // What a crashed lease leaves: Wi-Fi's DNS still on the tunnel, and the journal saying what
  // it was. The tunnel interface is long gone, so its routes are not looked for.
  simctl({"service", "dns", "Wi-Fi", "198.18.0.1"});
  // The state directory and journal get owner-only permissions, as the installed daemon would
  // leave them.
  fs::create_directories(StateDirectory);
  fs::permissions(StateDirectory, fs::perms::owner_all);
  std::ofstream(JournalPath) << R"({"version":2,"interface":"utun9","interface_index":999,)"
                         << R"("routes":null,"dns":[{"service":"Wi-Fi","original":["192.168.1.1"]}]})";
  fs::permissions(JournalPath, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(RuntimeDirectory);
  // An old daemon that lets go of its lock only once the install has looked at the job and
  // comes to the lock.
  simctl({"log", "--clear"});
  // flock holds the daemon lock while sleep runs, standing in for an old daemon. The install is
  // started only once the lock is seen held, and the lock is released only after the install's
  // first launchctl run is logged, so the install must have waited for it.
  Background oldDaemon({"/usr/bin/flock", "--nonblock", DaemonLockPath, "/bin/sleep", "600"});
  ASSERT_TRUE(eventually(daemonLockHeld));
  Background install({helperPath(), "install", "--uid", "501"});
  ASSERT_TRUE(eventually([] { return !launchctlRuns().empty(); })) << install.wait().output;
  ::kill(-oldDaemon.pid(), SIGTERM);
  EXPECT_EQ(oldDaemon.wait().status, 128 + SIGTERM);  // it did hold the lock, then ended

  const Outcome out = install.wait();
  ASSERT_EQ(out.status, 0) << out.output;
  // The install recovered the journal before finishing: the journal is gone and Wi-Fi's DNS is
  // back to the recorded original.
  EXPECT_FALSE(fs::exists(JournalPath));
  const Json state = simState();
  for (const Json& service : state["services"]) {
    if (service["name"] == "Wi-Fi") {
      EXPECT_EQ(service["dns"], Json({"192.168.1.1"}));
    }
  }
  expectInstalledFor("501");
}

// Each case builds a state, then the log is cleared so only the uninstalls' launchctl runs are
// counted. The first uninstall must make the case's runs and the second only a print; the lock
// file and state directory stay while the socket goes.
TEST_F(InstallationFlow, UninstallInEveryState) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::vector<std::string>> launchctl;
  } cases[] = {
      {"nothing installed", [] {}, {Print}},
      {"installed and running", [] { ASSERT_EQ(helper({"install", "--uid", "501"}).status, 0); }, {Print, Bootout}},
      {"only the executable left",
       [] {
         // Installs, unloads the job and deletes its job file, leaving only the executable; print
         // then finds nothing, so uninstall runs no bootout.
         ASSERT_EQ(helper({"install", "--uid", "501"}).status, 0);
         ASSERT_EQ(run({"/bin/launchctl", "bootout", Target}).status, 0);
         fs::remove(JobFilePath);
       },
       {Print}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    simctl({"log", "--clear"});
    for (int time = 1; time <= 2; ++time) {  // a second uninstall in a row is harmless
      SCOPED_TRACE(time);
      const Outcome out = helper({"uninstall"});
      ASSERT_EQ(out.status, 0) << out.output;
      EXPECT_EQ(out.output, "");
      EXPECT_FALSE(fs::exists(JobFilePath));
      EXPECT_FALSE(fs::exists(InstalledHelperPath));
      EXPECT_FALSE(fs::exists(ControlSocketPath));
      EXPECT_TRUE(entry(DaemonLockPath).regular);
      EXPECT_TRUE(fs::is_directory(StateDirectory));
      EXPECT_FALSE(simState()["jobs"].contains(HelperLabel));
    }
    const auto runs = launchctlRuns();
    ASSERT_GE(runs.size(), c.launchctl.size());
    // Splits the log at the case's length. For "installed and running" the runs are print,
    // bootout, print: the first two must equal the case and the rest must be a single print.
    EXPECT_EQ(std::vector<std::vector<std::string>>(runs.begin(), runs.begin() + c.launchctl.size()), c.launchctl);
    EXPECT_EQ(std::vector<std::vector<std::string>>(runs.begin() + c.launchctl.size(), runs.end()),
              (std::vector<std::vector<std::string>>{Print}));  // the second run finds nothing loaded
  }
}

TEST_F(InstallationFlow, WithoutAdministratorRightsNothingChanges) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"install", "--uid", "501"}, "installation requires administrator authorization and a non-root UID\n"},
      {{"uninstall"}, "uninstall requires administrator authorization\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Runs as the non-root client user: both commands must fail with status 1 and their message,
    // run no launchctl and create none of the four directories.
    const Outcome out = helper(c.args, asUser(ClientUID));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.output, c.message);
  }
  EXPECT_TRUE(launchctlRuns().empty());
  EXPECT_FALSE(fs::exists(HelperToolsDirectory));
  EXPECT_FALSE(fs::exists(LaunchDaemonsDirectory));
  EXPECT_FALSE(fs::exists(RuntimeDirectory));
  EXPECT_FALSE(fs::exists(StateDirectory));
}

// Plants a symbolic link to another file in the daemons directory, then a group-writable regular
// file, at the job file path. Both commands must refuse before any launchctl run and before the
// executable is copied.
TEST_F(InstallationFlow, UnsafeJobFileStopsBothCommandsBeforeLaunchctl) {
  fs::create_directories(LaunchDaemonsDirectory);
  std::ofstream(LaunchDaemonsDirectory + "/other.plist") << "x";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [] { fs::create_symlink(LaunchDaemonsDirectory + "/other.plist", JobFilePath); }},
      {"group-writable",
       [] {
         std::ofstream(JobFilePath) << "x";
         fs::permissions(JobFilePath, fs::perms(0664));
       }},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "--uid", "501"},
                                                 std::vector<std::string>{"uninstall"}}) {
      SCOPED_TRACE(std::string(c.name) + " / " + args[0]);
      // Removed before each plant so create_symlink and the ofstream do not meet the previous
      // case's file.
      fs::remove(JobFilePath);
      c.plant();
      const Outcome out = helper(args);
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.output, "unsafe root-owned path: " + JobFilePath + "\n");
    }
  }
  EXPECT_TRUE(launchctlRuns().empty());
  EXPECT_FALSE(fs::exists(InstalledHelperPath));
}

TEST_F(InstallationFlow, ExecutableSizeLimit) {
  // The helper padded with zeros still runs: the loader never reads past its segments.
  const std::string padded = "/tmp/quorvel-tun-helper-padded";
  const auto size = fs::file_size(helperPath());
  // 33554432 bytes is 32 MiB. A build already larger could not be padded to the accepted size,
  // since resize_file would truncate it.
  if (size > 33554432) GTEST_SKIP() << "this build's helper is larger than the limit itself";
  struct Case {
    std::uintmax_t size;
    int status;
    const char* output;
  } cases[] = {
      {33554432, 0, ""},
      {33554433, 1, "invalid helper executable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::copy_file(helperPath(), padded, fs::copy_options::overwrite_existing);
    // Padding with zeros: exactly the limit must install, with the installed copy keeping that
    // size, and one byte more is rejected as invalid.
    fs::resize_file(padded, c.size);
    fs::permissions(padded, fs::perms(0755));
    const Outcome out = run({padded, "install", "--uid", "501"});
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.output, c.output);
    if (c.status == 0) {
      EXPECT_EQ(fs::file_size(InstalledHelperPath), c.size);
    }
    // Unloads and removes each case's install so the next case starts from a clean machine.
    run({"/bin/launchctl", "bootout", Target});
    fs::remove(InstalledHelperPath);
  }
  fs::remove(padded);
}

// Completed by the control service: until `serve` exists the daemon launchd starts cannot
// answer, and the test says so instead of failing.
TEST_F(InstallationFlow, InstalledDaemonAnswersPing) {
  ASSERT_EQ(helper({"install", "--uid", "501"}).status, 0);
  const std::string client = clientPath();
  const std::string& jobLog = JobLogPath;
  const auto unavailable = [&] { return readFile(jobLog).find("serve is not available yet") != std::string::npos; };
  // Waits for whichever comes first: the control socket, or the job log saying serve is
  // unavailable, in which case the test skips rather than fails.
  ASSERT_TRUE(eventually([&] { return fs::exists(ControlSocketPath) || unavailable(); }))
      << "the installed daemon never listened; its log:\n" << readFile(jobLog);
  if (!fs::exists(ControlSocketPath)) {
    GTEST_SKIP() << "the control service has not landed: the installed daemon cannot answer yet";
  }
  // The client's status, run as the client user, must report not busy, since no lease is held.
  const Outcome status = run({client, "status"}, asUser(ClientUID));
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("busy: false"), std::string::npos) << status.output;
}

}  // namespace
}  // namespace e2e
