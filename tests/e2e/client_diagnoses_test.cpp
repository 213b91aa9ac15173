// What a client-app developer and an administrator see from the client side: the C interface
// leases a tunnel from a C program, and the reference client names each way of not being
// served in one sentence on standard error, with an exit status of its own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The client's exit statuses, as its --help lists them.
constexpr int NoHelper = 3;
constexpr int NotListening = 4;
constexpr int NotPermitted = 5;
constexpr int ConnectionLimit = 6;
constexpr int Busy = 7;
constexpr int ClosedWithoutAnswer = 8;

std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// The client's two streams apart: what a script piping its standard output gets, and what a
// person sees on standard error.
struct Streams {
  std::string out;
  std::string err;
  int status = -1;
};

Streams runClient(const std::vector<std::string>& args, uid_t uid = ClientUID) {
  // One run, its standard error into a file the client's user may write: a second run could
  // meet another state of the daemon.
  char errPath[] = "/tmp/client-stderr-XXXXXX";
  {
    const UniqueFD errFile(::mkostemp(errPath, O_CLOEXEC));
    EXPECT_TRUE(errFile.valid());
    EXPECT_EQ(::fchown(errFile.get(), uid, uid), 0);
  }
  std::string command = "exec " + quoted(clientPath());
  for (const auto& arg : args) command += " " + quoted(arg);
  const Outcome out = run({"/bin/sh", "-c", command + " 2>" + quoted(errPath)}, asUser(uid));
  Streams streams;
  streams.out = out.output;
  streams.err = readFile(errPath);
  streams.status = out.status;
  ::unlink(errPath);
  return streams;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ClientDiagnosesTest : public FlowTest {
 protected:
  void startServing() {
    startDaemon();
    ASSERT_TRUE(daemon_->serving()) << "the daemon did not start";
  }
};

TEST_F(ClientDiagnosesTest, TheCExampleAndTheClientLeaseThroughTheCInterface) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  const Json before = networkNow();

  const Outcome example = run({reachableCopy(MACTUN_LEASE_EXAMPLE_BINARY)}, asUser(ClientUID));
  EXPECT_EQ(example.status, 0) << example.output;
  EXPECT_TRUE(contains(example.output, "prepare: {\"version\":2,\"ok\":true,\"interface\":\"utun")) << example.output;
  EXPECT_TRUE(contains(example.output, "tunnel descriptor: ")) << example.output;
  EXPECT_TRUE(contains(example.output, "the helper closed the connection\n")) << example.output;
  ASSERT_TRUE(waitUntilIdle());

  const Streams lease = runClient({"lease", "--activate", "--seconds", "1"});
  EXPECT_EQ(lease.status, 0) << lease.out << lease.err;
  EXPECT_EQ(lease.err, "");
  EXPECT_TRUE(contains(lease.out, "  descriptor ")) << lease.out;
  EXPECT_TRUE(contains(lease.out, "the lease is given back\n")) << lease.out;
  EXPECT_FALSE(contains(lease.out, "> {")) << "the protocol trace only with --verbose";
  ASSERT_TRUE(waitUntilIdle());
  EXPECT_EQ(unrestored(before), "");

  // The trace goes to standard error: standard output keeps the results alone.
  const Streams traced = runClient({"--verbose", "status"});
  EXPECT_EQ(traced.status, 0);
  EXPECT_EQ(traced.out, "busy: false\nrecovery_error: none\n");
  EXPECT_TRUE(contains(traced.err, "> {\"version\":2,\"command\":\"ping\"}\n< {\"version\":2,\"ok\":true}\n")) << traced.err;
}

TEST_F(ClientDiagnosesTest, NoDaemonIsNamedOnStandardErrorOnly) {
  // Nothing at the socket path: never installed, or stopped cleanly.
  const Streams missing = runClient({"status"});
  EXPECT_EQ(missing.status, NoHelper);
  EXPECT_EQ(missing.out, "") << "a script reading standard output gets nothing";
  EXPECT_TRUE(contains(missing.err, "no tunnel helper at " + ControlSocketPath)) << missing.err;
  EXPECT_TRUE(contains(missing.err, "launchctl print system/com.quorvel.vpn.tunnel-helper")) << missing.err;

  // A daemon that crashed leaves its socket behind until the next start replaces it: refused.
  ASSERT_NO_FATAL_FAILURE(startServing());
  daemon_->kill();
  ASSERT_TRUE(pathExists(ControlSocketPath));
  for (const char* command : {"status", "lease", "self-test"}) {
    SCOPED_TRACE(command);
    const Streams refused = runClient({command});
    EXPECT_EQ(refused.status, NotListening);
    EXPECT_TRUE(contains(refused.err, "not listening")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "quorvel-tun-helper(8)")) << refused.err;
    EXPECT_FALSE(contains(refused.out, "> {"));
  }
  fs::remove(ControlSocketPath);
}

TEST_F(ClientDiagnosesTest, AnotherUserIsToldWhomTheHelperServes) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  struct Case {
    const char* name;
    uid_t uid;
  } cases[] = {
      {"root: connects, and the helper closes at once", 0},
      {"another user: the socket's mode refuses the connect", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Streams refused = runClient({"status"}, c.uid);
    EXPECT_EQ(refused.status, NotPermitted);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err, "serves only UID 501, and this client runs as UID " + std::to_string(c.uid)))
        << refused.err;
    EXPECT_FALSE(contains(refused.err, "Broken pipe")) << refused.err;
  }
}

TEST_F(ClientDiagnosesTest, TheSeventeenthConnectionIsToldAboutTheLimit) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  std::vector<RawConnection> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(RawConnection::connectAs(ClientUID));
    // Answered: admitted, so the next one counts against the limit.
    ASSERT_TRUE(open.back().request("ping").line) << "connection " << i;
  }
  const Streams refused = runClient({"status"});
  EXPECT_EQ(refused.status, ConnectionLimit) << refused.err;
  EXPECT_TRUE(contains(refused.err, "16 connections")) << refused.err;
  EXPECT_FALSE(contains(refused.err, "Connection reset by peer")) << refused.err;

  open.pop_back();
  EXPECT_TRUE(eventually([] { return runClient({"status"}).status == 0; }))
      << "served again once a connection has ended";
}

TEST_F(ClientDiagnosesTest, ABusyTunnelIsNamedAndTheSelfTestReportsOnlyWhatItRan) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  Lease holder = Lease::open();
  auto prepared = holder.prepare();
  ASSERT_TRUE(prepared.ok() && prepared->ok) << (prepared.ok() ? prepared->error : prepared.error().text);

  const Streams lease = runClient({"lease", "--activate"});
  EXPECT_EQ(lease.status, Busy);
  EXPECT_EQ(lease.out, "");
  EXPECT_TRUE(contains(lease.err, "another client holds the tunnel")) << lease.err;

  const Streams selfTest = runClient({"self-test"});
  EXPECT_EQ(selfTest.status, Busy);
  EXPECT_TRUE(contains(selfTest.out, "  FAIL  prepare a tunnel")) << selfTest.out;
  EXPECT_FALSE(contains(selfTest.out, "stop the lease")) << "it held no lease: " << selfTest.out;
  EXPECT_FALSE(contains(selfTest.out, "activate")) << selfTest.out;
  EXPECT_TRUE(contains(selfTest.err, "another client holds the tunnel")) << selfTest.err;

  // Status is no failure while busy: it reports it.
  const Streams status = runClient({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "busy: true\nrecovery_error: none\n");
  holder.close();
  EXPECT_TRUE(waitUntilIdle());
}

TEST_F(ClientDiagnosesTest, ASilentCloseAfterARequestSaysWhatTheHelperDoesNotAnswer) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"another protocol version", R"({"version":3,"command":"ping"})"},
      {"not JSON", "ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Streams closed = runClient({"raw", c.line});
    EXPECT_EQ(closed.status, ClosedWithoutAnswer);
    EXPECT_EQ(closed.out, "");
    EXPECT_TRUE(contains(closed.err, "closed the connection without answering")) << closed.err;
    EXPECT_TRUE(contains(closed.err, "quorvel-tun-helper version")) << closed.err;
  }
  const Streams answered = runClient({"raw", R"({"version":2,"command":"ping"})"});
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(answered.out, "{\"version\":2,\"ok\":true}\n") << "the answer itself, ready for a JSON tool";
}

// A journal that cannot be undone at start-up: the daemon exits, launchd starts it again every
// 5 s, and clients are refused. The way out is the manual page's: boot the job out, remove the
// cause, bootstrap it again.
TEST_F(ClientDiagnosesTest, ARestartLoopIsRefusedToClientsAndLeftAsTheManualPageSays) {
  const Json before = networkNow();
  ASSERT_EQ(run({helperPath(), "install", "--uid", "501"}).status, 0);
  ASSERT_TRUE(waitUntilServing());
  Lease lease = Lease::open();
  auto prepared = lease.prepare();
  ASSERT_TRUE(prepared.ok() && prepared->ok);
  auto activated = lease.activate();
  ASSERT_TRUE(activated.ok() && activated->ok);

  // The DNS can no longer be given back; the daemon dies with the lease in force.
  simctl({"fault", "--tool", "networksetup", "--match", "-setdnsservers", "--times", "0", "fail", "--status", "4",
          "--output", "** Error: The parameters were not valid.\\n"});
  const pid_t first = simState()["jobs"][HelperLabel]["pid"].get<pid_t>();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([] { return occurrences(readFile(JobLogPath), "exited with status 1") >= 2; }, 60s))
      << readFile(JobLogPath);

  const Streams refused = runClient({"status"});
  EXPECT_EQ(refused.status, NotListening) << refused.err;
  // Each failed start writes its message once (its text ends with the tool's own line feed).
  const std::string log = readFile(JobLogPath);
  EXPECT_EQ(occurrences(log, "previous tunnel recovery failed: "), occurrences(log, "exited with status 1")) << log;
  EXPECT_EQ(occurrences(log, "** Error: The parameters were not valid."), 2 * occurrences(log, "exited with status 1"))
      << "one line per service whose DNS could not be restored: " << log;

  // The way out.
  ASSERT_EQ(run({"/bin/launchctl", "bootout", "system/" + HelperLabel}).status, 0);
  const Outcome byHand = run({InstalledHelperPath, "serve", "--uid", "501"});
  EXPECT_EQ(byHand.status, 1);
  EXPECT_EQ(byHand.output.rfind("previous tunnel recovery failed: /usr/sbin/networksetup failed: ", 0), 0u)
      << byHand.output;
  simctl({"faults", "clear"});
  lease.close();
  ASSERT_EQ(run({"/bin/launchctl", "bootstrap", "system", JobFilePath}).status, 0);
  EXPECT_TRUE(waitUntilServing());
  EXPECT_EQ(runClient({"status"}).out, "busy: false\nrecovery_error: none\n");
  EXPECT_EQ(unrestored(before), "");
  EXPECT_EQ(run({helperPath(), "uninstall"}).status, 0);
}

}  // namespace
}  // namespace e2e
