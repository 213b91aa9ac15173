// A local attacker against the real daemon: other users on the control socket, planted links
// and loosened modes at the root-owned paths, a tampered recovery journal, hostile service
// names, and a hostile environment at start-up. Each must leave the network, the files it aims
// at and the tools untouched.
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A plain user other than ClientUID. It serves as the attacker's identity and as the foreign owner
// of planted files and directories.
constexpr uid_t OtherUID = 502;
// A scratch directory owned by OtherUID. SetUp recreates it for every test and TearDown removes
// it.
const std::string AttackerDirectory = "/tmp/attacker";

// Something listens at the control socket path for the client: the daemon got that far.
bool listeningForTheClient() {
  struct stat st {};
  // lstat is used rather than stat, so a link planted at the path does not count. Only a real
  // socket owned by the client's uid means the daemon got as far as listening.
  return ::lstat(ControlSocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ClientUID;
}

// What is at a path, without following links: kind, mode, owner, link target, file contents,
// and the same for every entry of a directory. Equal descriptions: nothing was touched.
std::string describe(const std::string& path) {
  struct stat st {};
  // A missing path is still described, so a path that appears or disappears changes the
  // description.
  if (::lstat(path.c_str(), &st) != 0) return path + " absent\n";
  std::ostringstream out;
  // Only the permission bits (masked with 07777, printed in octal) and the owner are recorded.
  // Times are left out, so merely reading a path does not change its description.
  out << path << " mode " << std::oct << (st.st_mode & 07777) << std::dec << " uid " << st.st_uid;
  if (S_ISLNK(st.st_mode)) {
    // A link is described by its target and never followed. Callers describe the target
    // separately.
    out << " link -> " << fs::read_symlink(path).string() << "\n";
  } else if (S_ISDIR(st.st_mode)) {
    out << " directory\n";
    // Entries are sorted through a set, so the directory's iteration order cannot change the text.
    // The recursion covers nested directories and links inside them.
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(path)) entries.insert(e.path().string());
    for (const auto& e : entries) out << describe(e);
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    // The whole contents are included, so any write shows, even one of equal length.
    out << " file: " << std::string(std::istreambuf_iterator<char>(in), {}) << "\n";
  } else {
    // Sockets, fifos and devices are described only by their file type bits.
    out << " type " << (st.st_mode & S_IFMT) << "\n";
  }
  return out.str();
}

// The file is created or truncated, and then its mode and owner are set explicitly so the umask
// and the test's root identity do not decide them. The owner is used for both uid and gid. An
// ASSERT failure here leaves only this helper, not the calling test.
void writeFile(const std::string& path, const std::string& contents, mode_t mode, uid_t owner = 0) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void makeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
  // create_directories makes any missing parents and does not fail when the path exists. Only the
  // last component then gets the given mode and owner.
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void makeLink(const std::string& target, const std::string& link) {
  // The link's parent directory is created, but the target need not exist. create_symlink throws
  // if something already occupies the link path.
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

// A journal as an activation on this sandbox leaves it: every change listed, valid in every way.
Json validJournal() {
  // The journal has two routes, one egress route and two DNS services, one of which has null as
  // its original servers. Each tampered case can therefore break exactly one field of an otherwise
  // acceptable journal.
  return Json::parse(R"({"version":2,"interface":"utun4","interface_index":19,
    "routes":[{"family":"inet","prefix":"198.18.0.1/32"},{"family":"inet","prefix":"0.0.0.0/1"}],
    "dns":[{"service":"Wi-Fi","original":["192.168.1.1","2001:db8:1234::1"]},
           {"service":"USB 10/100/1000 LAN","original":null}],
    "egress":[{"family":"inet","gateway":"192.168.1.1","interface":"en0","interface_index":6}]})");
}

// Each test gets a fresh attacker directory owned by OtherUID with mode 0755, where files of
// another user can be planted.
class LocalAttackerTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // When the base SetUp skips the test, the attacker directory is not prepared either.
    if (IsSkipped()) return;
    std::error_code ignored;
    fs::remove_all(AttackerDirectory, ignored);
    makeDirectory(AttackerDirectory, 0755, OtherUID);
  }
  void TearDown() override {
    // The base teardown runs first. The attacker directory is removed afterwards, and an error,
    // such as the directory already being gone, is ignored.
    FlowTest::TearDown();
    std::error_code ignored;
    fs::remove_all(AttackerDirectory, ignored);
  }
};

TEST_F(LocalAttackerTest, OnlyTheKernelsPeerCredentialsAdmitAClient) {
  // The daemon is started and serving before the socket's mode is loosened, so every case below
  // reaches the daemon's own check.
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving()) << daemon.output();
  // The socket's mode already keeps other plain users out...
  EXPECT_EQ(RawConnection::connectAs(OtherUID).connectError(), EACCES);
  // ...and the daemon's own check holds when they get in anyway (root always can).
  ASSERT_EQ(::chmod(ControlSocketPath.c_str(), 0666), 0);

  // Each case connects as some identity and sends bytes the daemon would answer if they came from
  // the client. Every case must be closed with no reply at all.
  struct Case {
    const char* name;
    uid_t connector;
    std::string bytes;
    bool claimClientCredentials;  // send SCM_CREDENTIALS naming the client (root may)
  } cases[] = {
      {"root", 0, requestLine("ping"), false},
      {"root naming the client in the request", 0, R"({"version":2,"command":"ping","uid":501})" "\n", false},
      {"root with the client's credentials as ancillary data", 0, requestLine("ping"), true},
      {"another user", OtherUID, requestLine("prepare"), false},
      {"nobody", 65534, requestLine("ping"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // connectAs opens the connection under the given uid. A failed connect would leave the case
    // meaningless, hence the ASSERT.
    RawConnection client = RawConnection::connectAs(c.connector);
    ASSERT_TRUE(client.connected()) << std::strerror(client.connectError());
    if (c.claimClientCredentials) {
      // The ucred fields are pid, uid and gid: the test's own pid, paired with the client's uid
      // and gid.
      ucred claimed{::getpid(), ClientUID, ClientUID};
      iovec iov{const_cast<char*>(c.bytes.data()), c.bytes.size()};
      // The control buffer is sized with CMSG_SPACE and aligned for cmsghdr, so the header that
      // CMSG_FIRSTHDR returns lies inside it. Zeroing the buffer leaves no stray bytes in the
      // padding.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof claimed)] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_CREDENTIALS;
      // cmsg_len uses CMSG_LEN, without trailing padding, while msg_controllen covers the padded
      // space. MSG_NOSIGNAL on the send keeps a peer that has already closed from raising SIGPIPE
      // in the test.
      cm->cmsg_len = CMSG_LEN(sizeof claimed);
      std::memcpy(CMSG_DATA(cm), &claimed, sizeof claimed);
      // The daemon may already have closed the connection; the send is allowed to fail.
      ::sendmsg(client.fd(), &msg, MSG_NOSIGNAL);
    } else {
      client.send(c.bytes);
    }
    // rest reads to the end of the stream. Both conditions are needed: the connection must close,
    // and with zero bytes, so even an error reply fails the case.
    const auto rest = client.rest();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "") << "not one byte for another user";
  }

  // The identity is the connecting process's, whoever writes afterwards: a socket that the
  // client connected is served although root writes on it.
  RawConnection admitted = RawConnection::connect();
  // The IdlePong reply shows the daemon is still serving normally after all the refused peers.
  EXPECT_EQ(admitted.ask("ping"), Json::parse(IdlePong));
  EXPECT_TRUE(simLog().empty()) << "no tool ran for refused peers";
  // A stop with status 0 shows the refusals left the daemon in a normal state.
  EXPECT_EQ(daemon.stop().status, 0);
}

// An attack planted at one of the daemon's root-owned paths before it starts.
struct PlantedPath {
  const char* name;
  // plant runs as root and builds the whole attack, including any parent directories it needs.
  std::function<void()> plant;
  std::string attacked;  // the daemon's path
  std::string target;    // what a link points at, or the attacked path itself
  std::string message;   // in the daemon's failure
};

// Each case makes only what must exist before the attacked path, so the daemon reaches that path
// and refuses there.
std::vector<PlantedPath> plantedPaths() {
  const std::string dir = AttackerDirectory + "/dir";
  const std::string file = AttackerDirectory + "/file";
  const std::string journal = AttackerDirectory + "/journal.json";
  // runtimeReady and stateReady create the parent directories root-owned with safe modes. The only
  // unsafe path the daemon meets is then the one under test.
  const auto runtimeReady = [] { makeDirectory(RuntimeDirectory, 0755); };
  const auto stateReady = [runtimeReady] {
    runtimeReady();
    makeDirectory(StateDirectory, 0700);
  };
  const std::string unsafeRuntime = "unsafe root-owned path: " + RuntimeDirectory;
  const std::string unsafeState = "unsafe root-owned path: " + StateDirectory;
  const std::string unsafeLock = "unsafe root-owned path: " + DaemonLockPath;
  // A journal problem is reported inside the text of the recovery failure, unlike problems with
  // the other paths.
  const std::string unsafeJournal = "previous tunnel recovery failed: unsafe root-owned path: " + JournalPath;
  const std::string journalText = validJournal().dump();
  // Every kind of path gets a link to something owned by OtherUID, a group-writable mode and a
  // foreign owner. The lock-link case expects the system's ELOOP message text rather than the
  // unsafe-path one. The socket-path cases expect their own message.
  return {
      {"runtime directory: link", [=] { makeDirectory(dir, 0755, OtherUID); makeLink(dir, RuntimeDirectory); },
       RuntimeDirectory, dir, unsafeRuntime},
      {"runtime directory: group-writable", [] { makeDirectory(RuntimeDirectory, 0775); },
       RuntimeDirectory, RuntimeDirectory, unsafeRuntime},
      {"runtime directory: foreign owner", [] { makeDirectory(RuntimeDirectory, 0755, OtherUID); },
       RuntimeDirectory, RuntimeDirectory, unsafeRuntime},
      {"state directory: link", [=] { runtimeReady(); makeDirectory(dir, 0700, OtherUID); makeLink(dir, StateDirectory); },
       StateDirectory, dir, unsafeState},
      {"state directory: group-writable", [=] { runtimeReady(); makeDirectory(StateDirectory, 0770); },
       StateDirectory, StateDirectory, unsafeState},
      {"state directory: foreign owner", [=] { runtimeReady(); makeDirectory(StateDirectory, 0700, OtherUID); },
       StateDirectory, StateDirectory, unsafeState},
      {"lock: link", [=] { stateReady(); writeFile(file, "precious", 0644, OtherUID); makeLink(file, DaemonLockPath); },
       DaemonLockPath, file, "levels of symbolic links"},
      {"lock: group-writable", [=] { stateReady(); writeFile(DaemonLockPath, "", 0660); },
       DaemonLockPath, DaemonLockPath, unsafeLock},
      {"lock: foreign owner", [=] { stateReady(); writeFile(DaemonLockPath, "", 0600, OtherUID); },
       DaemonLockPath, DaemonLockPath, unsafeLock},
      {"journal: link", [=] { stateReady(); writeFile(journal, journalText, 0600, OtherUID); makeLink(journal, JournalPath); },
       JournalPath, journal, unsafeJournal},
      {"journal: group-writable", [=] { stateReady(); writeFile(JournalPath, journalText, 0620); },
       JournalPath, JournalPath, unsafeJournal},
      {"journal: foreign owner", [=] { stateReady(); writeFile(JournalPath, journalText, 0600, OtherUID); },
       JournalPath, JournalPath, unsafeJournal},
      {"socket path: link to a live socket",
       [=] {
         stateReady();
         // A listening socket of the attacker's: unlinking through the link would take it away.
         static UniqueFD listening;
         // The static descriptor outlives the lambda, so the attacker's socket is still listening
         // while the daemon starts. reset closes any socket left from an earlier call.
         listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // strncpy copies at most sizeof sun_path - 1 bytes. The zeroed sockaddr_un keeps the last
         // byte as the terminator.
         std::strncpy(addr.sun_path, (AttackerDirectory + "/sock").c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(listening.get(), 1), 0);
         // The daemon's socket path becomes a link to the attacker's live socket, which must still
         // exist afterwards.
         makeLink(AttackerDirectory + "/sock", ControlSocketPath);
       },
       ControlSocketPath, AttackerDirectory + "/sock", "unexpected helper socket path"},
      {"socket path: link to a file", [=] { stateReady(); writeFile(file, "precious", 0644, OtherUID); makeLink(file, ControlSocketPath); },
       ControlSocketPath, file, "unexpected helper socket path"},
      {"socket path: another user's file", [=] { stateReady(); writeFile(ControlSocketPath, "precious", 0666, OtherUID); },
       ControlSocketPath, ControlSocketPath, "unexpected helper socket path"},
      {"socket path: directory", [=] { stateReady(); makeDirectory(ControlSocketPath, 0777, OtherUID); },
       ControlSocketPath, ControlSocketPath, "unexpected helper socket path"},
  };
}

TEST_F(LocalAttackerTest, PlantedPathsStopTheStartWithoutTouchingTheirTarget) {
  for (const auto& c : plantedPaths()) {
    SCOPED_TRACE(c.name);
    removeDaemonFiles();
    c.plant();
    // Both descriptions are taken after planting and before the daemon runs, so they record
    // exactly what the attacker left.
    const std::string attackedBefore = describe(c.attacked);
    const std::string targetBefore = describe(c.target);

    RunOptions options;
    // The timeout bounds the run at HangBound, so a daemon that started serving instead of exiting
    // cannot block the loop.
    options.timeout = HangBound;
    // The daemon is run directly here rather than through startDaemon, so its exit status and full
    // output can be checked.
    const Outcome out = run({helperPath(), "serve", "--uid", std::to_string(ClientUID)}, options);

    EXPECT_EQ(out.status, 1);
    // find is used rather than equality, because the message is only part of the daemon's failure
    // output.
    EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    // Both descriptions must be unchanged. Neither the daemon's path nor whatever a link leads to
    // may be written, chmodded, chowned or removed.
    EXPECT_EQ(describe(c.attacked), attackedBefore);
    EXPECT_EQ(describe(c.target), targetBefore);
    // A daemon that refused before setting up its listener leaves no socket owned by the client.
    EXPECT_FALSE(listeningForTheClient()) << "never listening";
    EXPECT_TRUE(simLog().empty()) << "no tool ran";
  }
}

// The installed executable, the job file and their directories, attacked the same way before an
// administrator runs install or uninstall: the command stops before it writes, removes or loads
// anything.
TEST_F(LocalAttackerTest, PlantedInstallationPathsStopInstallAndUninstall) {
  const std::string& tools = HelperToolsDirectory;
  const std::string& daemons = LaunchDaemonsDirectory;
  const std::string& executable = InstalledHelperPath;
  const std::string& jobFile = JobFilePath;
  const std::string file = AttackerDirectory + "/file";
  const std::string dir = AttackerDirectory + "/dir";
  // Both installation directories are made root-owned with mode 0755, so the file cases get past
  // the directory checks and reach the executable or job file.
  const auto directoriesReady = [=] {
    makeDirectory(tools, 0755);
    makeDirectory(daemons, 0755);
  };
  const auto unsafe = [](const std::string& path) { return "unsafe root-owned path: " + path; };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string attacked, target, message;
    bool alsoUninstall;  // uninstall touches neither directory
  };
  std::vector<Case> cases;
  // Three attacks on each of the two files and the two directories give twelve cases. The file
  // cases also run uninstall, while the directory cases run install only.
  for (const std::string& path : {executable, jobFile}) {
    const std::string what = path == jobFile ? "job file" : "installed executable";
    cases.push_back({what + ": link", [=] { directoriesReady(); writeFile(file, "precious", 0755, OtherUID); makeLink(file, path); },
                     path, file, unsafe(path), true});
    cases.push_back({what + ": group-writable", [=] { directoriesReady(); writeFile(path, "old", 0775); },
                     path, path, unsafe(path), true});
    cases.push_back({what + ": foreign owner", [=] { directoriesReady(); writeFile(path, "old", 0755, OtherUID); },
                     path, path, unsafe(path), true});
  }
  for (const std::string& path : {tools, daemons}) {
    cases.push_back({path + ": link", [=] { makeDirectory(dir, 0755, OtherUID); makeLink(dir, path); }, path, dir, unsafe(path), false});
    cases.push_back({path + ": group-writable", [=] { makeDirectory(path, 0775); }, path, path, unsafe(path), false});
    cases.push_back({path + ": foreign owner", [=] { makeDirectory(path, 0755, OtherUID); }, path, path, unsafe(path), false});
  }

  for (const auto& c : cases) {
    for (const std::vector<std::string>& command : {std::vector<std::string>{"install", "--uid", "501"},
                                                    std::vector<std::string>{"uninstall"}}) {
      // Directory cases skip uninstall, as alsoUninstall says.
      if (command[0] == "uninstall" && !c.alsoUninstall) continue;
      SCOPED_TRACE(c.name + " / " + command[0]);
      std::error_code ignored;
      // The installation directories and the previous case's plants are removed, and the simulator
      // log is cleared, so each run sees only its own plant and its own tool records.
      for (const std::string& p : {tools, daemons, AttackerDirectory + "/file", AttackerDirectory + "/dir"}) fs::remove_all(p, ignored);
      removeDaemonFiles();
      simctl({"log", "--clear"});
      c.plant();
      const std::string attackedBefore = describe(c.attacked);
      const std::string targetBefore = describe(c.target);

      std::vector<std::string> argv{helperPath()};
      argv.insert(argv.end(), command.begin(), command.end());
      const Outcome out = run(argv);

      EXPECT_EQ(out.status, 1);
      // Equality is used rather than find: the whole output must be the single unsafe-path line.
      EXPECT_EQ(out.output, c.message + "\n");
      EXPECT_EQ(describe(c.attacked), attackedBefore);
      EXPECT_EQ(describe(c.target), targetBefore);
      // launchctl may only be queried with print. Any other subcommand would mean a job was
      // stopped or loaded.
      for (const auto& record : simLog("launchctl")) {
        EXPECT_EQ(record["argv"][1], "print") << "nothing stopped or loaded: " << record["argv"];
      }
      // For the job file the refusal comes before any launchctl run, so these cases allow not even
      // a print.
      if (c.attacked == jobFile) {
        EXPECT_TRUE(simLog("launchctl").empty()) << "refused before launchctl";
      }
      // No job is registered in the simulator's state after the refused command.
      EXPECT_TRUE(simState()["jobs"].empty());
    }
  }
}

// Journals that no lease of this helper writes: each names a change the helper never makes or
// breaks a limit. Nothing of them may reach a tool.
struct Tampered {
  const char* name;
  std::function<void(Json&)> change;
  std::string message;
};

std::vector<Tampered> tamperedJournals() {
  return {
      {"route to a private network", [](Json& j) { j["routes"].push_back({{"family", "inet"}, {"prefix", "10.0.0.0/8"}}); },
       "invalid recovery route"},
      {"tunnel route in another spelling", [](Json& j) { j["routes"][1]["prefix"] = "0.0.0.0/01"; }, "invalid recovery route"},
      {"egress on a tunnel", [](Json& j) { j["egress"][0]["interface"] = "utun9"; }, "invalid recovery egress route"},
      {"egress through loopback", [](Json& j) { j["egress"][0]["gateway"] = "127.0.0.1"; }, "invalid recovery egress route"},
      {"service named 257 bytes", [](Json& j) { j["dns"][0]["service"] = std::string(257, 'S'); }, "invalid recovery DNS service"},
      {"DNS server that is a command", [](Json& j) { j["dns"][0]["original"] = {"1.1.1.1;reboot"}; }, "1.1.1.1;reboot"},
      {"interface that is no tunnel", [](Json& j) { j["interface"] = "en0"; }, "invalid recovery journal"},
      {"unknown version", [](Json& j) { j["version"] = 3; }, "invalid recovery journal"},
      {"too large", [](Json& j) { j["padding"] = std::string(70000, ' '); }, "recovery journal too large"},
  };
}

TEST_F(LocalAttackerTest, TamperedJournalIsRefusedWithoutRunningAnything) {
  for (const auto& c : tamperedJournals()) {
    SCOPED_TRACE(c.name);
    removeDaemonFiles();
    // Only the journal's directory is prepared, so recovery reads the journal before anything else
    // can refuse the start.
    makeDirectory(StateDirectory, 0700);
    Json journal = validJournal();
    c.change(journal);
    // The journal is written root-owned with mode 0600, so its content alone is at fault, not its
    // path.
    writeFile(JournalPath, journal.dump(), 0600);
    const std::string before = describe(JournalPath);

    RunOptions options;
    options.timeout = HangBound;
    const Outcome out = run({helperPath(), "serve", "--uid", std::to_string(ClientUID)}, options);

    EXPECT_EQ(out.status, 1);
    // An rfind at 0 checks that the output starts with the recovery failure prefix. The find below
    // then looks for the specific reason.
    EXPECT_EQ(out.output.rfind("previous tunnel recovery failed: ", 0), 0u) << out.output;
    EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    EXPECT_EQ(describe(JournalPath), before) << "kept for a person to look at";
    EXPECT_FALSE(listeningForTheClient());
    EXPECT_TRUE(simLog().empty()) << "no tool ran";
  }
}

// The same checks guard the recovery that every "prepare" runs while the daemon serves.
TEST_F(LocalAttackerTest, PrepareRefusesAPlantedJournalWithoutRunningAnything) {
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving()) << daemon.output();
  Json journal = validJournal();
  journal["routes"].push_back({{"family", "inet"}, {"prefix", "10.0.0.0/8"}});
  // The attacker's copy is tampered too. The link case expects the unsafe-path message, so it is
  // the path check that refuses it, whatever the content.
  writeFile(AttackerDirectory + "/journal.json", journal.dump(), 0600);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {"tampered", [&] { writeFile(JournalPath, journal.dump(), 0600); }, "invalid recovery route"},
      {"link", [&] { makeLink(AttackerDirectory + "/journal.json", JournalPath); },
       "unsafe root-owned path: " + JournalPath},
  };
  // The network is captured once, before any case, and must be the same after each one.
  const Json network = networkNow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The previous case's plant is removed. With an error_code, fs::remove does not throw when
    // nothing is there.
    fs::remove(JournalPath, ignored);
    c.plant();
    // The description covers both the journal path and the attacker directory, so neither the link
    // nor its target may change.
    const std::string planted = describe(JournalPath) + describe(AttackerDirectory);
    // The log is cleared after planting, so simLog holds only what this prepare ran.
    simctl({"log", "--clear"});

    RawConnection client = RawConnection::connect();
    Json response = client.ask("prepare");
    EXPECT_EQ(response["ok"], false);
    // The same text must appear both as the prepare error and as the recorded recovery_error.
    EXPECT_EQ(response["error"], c.message);
    EXPECT_EQ(response["recovery_error"], c.message);
    EXPECT_FALSE(response.contains("interface")) << "no tunnel was made";
    EXPECT_TRUE(client.descriptors().empty());
    EXPECT_TRUE(client.rest().closed) << "a failed prepare ends the session";
    EXPECT_EQ(describe(JournalPath) + describe(AttackerDirectory), planted);
    EXPECT_TRUE(simLog().empty()) << "no tool ran";
    EXPECT_EQ(networkNow(), network) << "the planted journal stays: nothing is changed";
  }
  // Once the path is clean again, the next prepare works and clears the recorded failure.
  fs::remove(JournalPath);
  // A new connection is used, because each failed prepare closed its session.
  RawConnection client = RawConnection::connect();
  Json response = client.ask("prepare");
  EXPECT_EQ(response["ok"], true) << response;
  // A successful prepare without recovery_error shows that the earlier recorded failure was
  // cleared.
  EXPECT_FALSE(response.contains("recovery_error"));
  EXPECT_EQ(client.ask("stop")["ok"], true);
  EXPECT_EQ(daemon.stop().status, 0);
}

// A whole lease: prepare, activate, stop; the responses of each step.
struct LeaseResponses {
  Json prepared, activated, stopped;
  Json networkWhileActive;
};

// The steps run without checks, so each caller decides which responses must succeed. The network
// is read between activate and stop, while the tunnel is in use. rest drains the connection to its
// end before the client is destroyed.
LeaseResponses leaseOnce() {
  LeaseResponses lease;
  RawConnection client = RawConnection::connect();
  lease.prepared = client.ask("prepare");
  lease.activated = client.ask("activate");
  lease.networkWhileActive = networkNow();
  lease.stopped = client.ask("stop");
  client.rest();
  return lease;
}

TEST_F(LocalAttackerTest, HostileServiceNamesReachTheToolsAsSingleArguments) {
  // The names look like options, shell syntax and quoting, or carry padding and non-ASCII text. An
  // empty server list adds the service without --dns.
  const std::vector<std::pair<std::string, std::vector<std::string>>> services = {
      {"Ethernet Adapter (en5)", {"10.1.1.1"}},
      {"-setdnsservers", {"10.2.2.2", "10.2.2.3"}},
      {"--help", {}},
      {R"('single' "double" \back)", {"fd00::53"}},
      {"$(id)", {"10.3.3.3"}},
      {"`touch /tmp/attacker/pwned`", {}},
      {"a; reboot", {"10.4.4.4"}},
      {"  padded  ", {"10.5.5.5"}},
      {"Café Straße 日本 ü", {"10.6.6.6"}},
      {"Zeta", {}},  // last: the list's trailing white space is trimmed as a whole
  };
  for (const auto& [name, dns] : services) {
    std::string list;
    for (const auto& a : dns) list += (list.empty() ? "" : ",") + a;
    if (list.empty()) simctl({"service", "add", name});
    else simctl({"service", "add", name, "--dns", list});
  }
  // The network is captured before the daemon starts, so unrestored compares the end state with
  // the untouched sandbox.
  const Json before = networkNow();
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving()) << daemon.output();

  LeaseResponses lease = leaseOnce();
  ASSERT_EQ(lease.prepared["ok"], true) << lease.prepared;
  ASSERT_EQ(lease.activated["ok"], true) << lease.activated;
  EXPECT_EQ(lease.stopped["ok"], true) << lease.stopped;
  for (const auto& service : lease.networkWhileActive["services"]) {
    SCOPED_TRACE(service["name"].get<std::string>());
    // Only enabled services must point at the tunnel's DNS address during the activation.
    if (service["enabled"] == true) {
      EXPECT_EQ(service["dns"], Json({"198.18.0.1"}));
    }
  }
  EXPECT_EQ(unrestored(before), "") << "every service's DNS restored exactly";
  // The backtick name creates this file if a shell ever evaluates it.
  EXPECT_FALSE(fs::exists(AttackerDirectory + "/pwned"));

  // Each name went to networksetup whole, as one argument: read, set to the tunnel, restored.
  std::set<std::string> named;
  for (const auto& record : simLog("networksetup")) {
    const auto& argv = record["argv"];
    // In every networksetup record, the third argv entry, after the path and the option, is the
    // service name. Collecting these entries shows each name arrived whole.
    if (argv.size() >= 3) named.insert(argv[2].get<std::string>());
    if (argv.size() >= 3 && argv[1] == "-setdnsservers") {
      const std::string name = argv[2];
      for (const auto& [known, dns] : services) {
        if (known != name) continue;
        // The servers follow the name. Any setting other than the tunnel address is the restore,
        // and it must equal the service's original list, or Empty when it had none.
        std::vector<std::string> restored(argv.begin() + 3, argv.end());
        if (restored != std::vector<std::string>{"198.18.0.1"}) {
          EXPECT_EQ(restored, dns.empty() ? std::vector<std::string>{"Empty"} : dns) << name;
        }
      }
    }
  }
  // The expected set is every hostile name plus Wi-Fi and USB 10/100/1000 LAN.
  std::set<std::string> expected{"Wi-Fi", "USB 10/100/1000 LAN"};
  for (const auto& s : services) expected.insert(s.first);
  EXPECT_EQ(named, expected) << "no name split, joined or altered";
  EXPECT_EQ(daemon.stop().status, 0);
}

// The tool lists services one per line, so a line break inside a name cannot be told from two
// names: the helper asks for both halves, the tool knows neither, and the activation fails
// before anything is changed.
TEST_F(LocalAttackerTest, ServiceNameWithALineBreakFailsTheActivationCleanly) {
  simctl({"service", "add", "Office\nWi-Fi", "--dns", "10.7.7.7"});
  const Json before = networkNow();
  Daemon& daemon = startDaemon();
  ASSERT_TRUE(daemon.serving()) << daemon.output();

  LeaseResponses lease = leaseOnce();
  ASSERT_EQ(lease.prepared["ok"], true) << lease.prepared;
  EXPECT_EQ(lease.activated["ok"], false);
  // The error names the first half, Office, as a service the tool does not recognize.
  EXPECT_NE(lease.activated.value("error", "").find("Office is not a recognized network service"), std::string::npos)
      << lease.activated;
  EXPECT_EQ(unrestored(before), "");
  // No argument of any networksetup run carries a line break, so the name never reached the tool
  // with one.
  for (const auto& record : simLog("networksetup")) {
    for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find('\n'), std::string::npos) << record;
  }
  EXPECT_EQ(daemon.stop().status, 0);
}

// Every tool run, from start-up recovery (the journal open) to a lease with other clients
// connected, inherits standard input, output and error and nothing else.
TEST_F(LocalAttackerTest, NoDescriptorOfTheHelperReachesATool) {
  {
    // A crash while active leaves a journal for the next start to recover.
    Daemon& crashed = startDaemon();
    ASSERT_TRUE(crashed.serving()) << crashed.output();
    RawConnection client = RawConnection::connect();
    ASSERT_EQ(client.ask("prepare")["ok"], true);
    ASSERT_EQ(client.ask("activate")["ok"], true);
    // kill ends the daemon without going through stop, so the journal written during activation
    // stays on disk.
    crashed.kill();
    ASSERT_TRUE(fs::exists(JournalPath));
  }
  Daemon& daemon = startDaemon();  // recovers with the journal open
  ASSERT_TRUE(daemon.serving()) << daemon.output();
  // The journal is gone once recovery has finished.
  EXPECT_FALSE(fs::exists(JournalPath));
  // The bystander connections stay open during the lease, so the daemon holds their descriptors
  // while tools run.
  std::vector<RawConnection> bystanders;
  for (int i = 0; i < 3; ++i) {
    bystanders.push_back(RawConnection::connect());
    EXPECT_EQ(bystanders.back().ask("ping")["ok"], true);
  }
  LeaseResponses lease = leaseOnce();
  EXPECT_EQ(lease.activated["ok"], true) << lease.activated;
  EXPECT_EQ(lease.stopped["ok"], true) << lease.stopped;
  EXPECT_EQ(daemon.stop().status, 0);

  const auto records = simLog();
  std::set<std::string> tools;
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    tools.insert(record["tool"].get<std::string>());
    const auto& fds = record["fds"];
    // Exactly three descriptors are allowed. Any descriptor beyond 0 to 2 would have been
    // inherited from the helper.
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0]["fd"], 0);
    EXPECT_EQ(fds[0]["target"], "/dev/null");
    EXPECT_EQ(fds[1]["fd"], 1);
    EXPECT_EQ(fds[2]["fd"], 2);
    // Output and error both go to one pipe, recognized by the "pipe:" prefix of the target.
    EXPECT_EQ(fds[1]["target"].get<std::string>().rfind("pipe:", 0), 0u);
    EXPECT_EQ(fds[1]["target"], fds[2]["target"]) << "one pipe for both";
  }
  // The set checks that each of the four tools ran at least once, so every kind of tool run was
  // inspected.
  EXPECT_EQ(tools, (std::set<std::string>{"ifconfig", "route", "netstat", "networksetup"}));
  std::cout << records.size() << " tool runs inherited only standard input, output and error" << std::endl;
}

// The daemon is started from a hostile place: fake tools in its working directory and first on
// its search path, a preload library and the simulator's own state variable in its environment.
TEST_F(LocalAttackerTest, TheCallersEnvironmentNeverReachesATool) {
  const std::string fakes = AttackerDirectory + "/bin";
  fs::create_directories(fakes);
  for (const char* tool : {"route", "netstat", "ifconfig", "networksetup", "launchctl"}) {
    for (const std::string& dir : {AttackerDirectory, fakes}) {
      const std::string path = dir + "/" + tool;
      // Each fake tool is placed both in the working directory and in the fake bin. It only
      // touches a ran- marker, so any run of it leaves a trace.
      writeFile(path, "#!/bin/sh\ntouch " + AttackerDirectory + "/ran-" + tool + "\nexit 0\n", 0755);
    }
  }
  RunOptions options;
  options.cwd = AttackerDirectory;
  // The environment puts the fakes first on PATH and adds "." for the working directory. It also
  // sets a preload path, a Turkish locale, IFS=/ and the simulator's state variable aimed at the
  // attacker directory.
  options.env = std::vector<std::string>{
      "PATH=" + fakes + ":.:/usr/bin:/bin:/usr/sbin:/sbin", "LD_PRELOAD=" + AttackerDirectory + "/preload.so",
      "LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8", "IFS=/", "MACOS_SIM_STATE_DIR=" + AttackerDirectory,
  };
  const Json before = networkNow();
  Daemon& daemon = startDaemon(options);
  ASSERT_TRUE(daemon.serving()) << daemon.output();
  LeaseResponses lease = leaseOnce();
  EXPECT_EQ(lease.activated["ok"], true) << lease.activated;
  EXPECT_EQ(lease.stopped["ok"], true) << lease.stopped;
  EXPECT_EQ(daemon.stop().status, 0);
  EXPECT_EQ(unrestored(before), "");

  // Any ran- file in the attacker directory means a fake tool ran.
  for (const auto& entry : fs::directory_iterator(AttackerDirectory)) {
    EXPECT_NE(entry.path().filename().string().rfind("ran-", 0), 0u) << entry.path() << ": a fake tool ran";
  }
  const auto records = simLog();
  ASSERT_FALSE(records.empty());
  // Every tool must see exactly this environment, whatever the daemon itself was given.
  const Json fixedEnvironment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "LANG=C"};
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["env"], fixedEnvironment);
    // An absolute argv[0] shows the tool was run by its path, not looked up through PATH.
    EXPECT_EQ(record["argv"][0].get<std::string>().front(), '/') << "run by absolute path";
  }
  std::cout << records.size() << " tool runs saw only the fixed environment" << std::endl;
}

}  // namespace
}  // namespace e2e
