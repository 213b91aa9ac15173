// The daemon end to end: the real `quorvel-tun-helper serve --uid 501` in the sandbox, clients
// connecting as UID 501 (and as others), the simulated Mac's routes and DNS checked before,
// during and after a lease, and the ways the daemon starts, refuses and stops.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "flow_fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

bool hasRoute(const Json& state, const std::string& family, const std::string& destination, const std::string& netif,
              bool scoped = false) {
  for (const auto& r : state["routes"]) {
    if (r["family"] == family && r["destination"] == destination && r["netif"] == netif &&
        (r["flags"].get<std::string>().find('I') != std::string::npos) == scoped) {
      return true;
    }
  }
  return false;
}

// Returns the "dns" of the first service whose name matches; a service that is absent yields a
// null Json, so comparing two states still agrees when both lack it.
Json dnsOf(const Json& state, const std::string& service) {
  for (const auto& s : state["services"])
    if (s["name"] == service) return s["dns"];
  return nullptr;
}

// lstat looks at the path itself rather than what it points to, and 0 stands for "no such path",
// so a changed inode shows the file was removed and created again.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The interface behind a received tunnel descriptor (empty when it is none).
std::string tunnelName(int fd) {
  // TUNGETIFF asks the kernel which tun interface the descriptor is attached to; on any other kind
  // of descriptor the ioctl fails and the name stays empty.
  ifreq req{};
  if (::ioctl(fd, TUNGETIFF, &req) != 0) return "";
  return req.ifr_name;
}

// A client that holds a tunnel, on a raw connection: its connection and its copy of the tunnel
// descriptor.
struct RawLease {
  // The raw control connection; the lease holds as long as it stays open and keeps being used.
  RawConnection connection;
  // The test's own copy of the descriptor passed with "prepare"; the interface exists while any
  // copy of it is open.
  UniqueFD tunnel;
  // The "interface" field of the prepare response, empty when the field is missing.
  std::string interface;
};

// The daemon's flows on raw connections, each response checked byte for byte.
class DaemonFlow : public FlowTest {
 protected:
  // Starts the daemon and waits until it answers.
  void startServing() {
    // ASSERT inside a void helper only leaves the helper, so every caller wraps it in
    // ASSERT_NO_FATAL_FAILURE to stop the test; the daemon's output is collected only when the
    // check fails.
    startDaemon();
    ASSERT_TRUE(daemon_->serving() && waitUntilServing()) << "the daemon does not serve: " << daemon_->wait(5s).output;
  }

  // As UID 501: "prepare" (with the descriptor) and "activate".
  void leaseAndActivate(RawLease& lease) {
    // Order matters: "activate" is sent only after "prepare" answered ok and handed over a
    // descriptor, on the same connection.
    lease.connection = RawConnection::connectAs(ClientUID);
    ASSERT_TRUE(lease.connection.connected()) << std::strerror(lease.connection.connectError());
    Reply prepared = lease.connection.request("prepare");
    ASSERT_TRUE(prepared.line) << "no response to prepare";
    const Json response = prepared.json();
    ASSERT_EQ(response.value("ok", false), true) << *prepared.line;
    ASSERT_TRUE(prepared.descriptor.valid()) << "prepare came without a descriptor";
    lease.interface = response.value("interface", "");
    // Moved out of the reply so the tunnel stays open after `prepared` goes out of scope.
    lease.tunnel = std::move(prepared.descriptor);
    Reply activated = lease.connection.request("activate");
    ASSERT_TRUE(activated.line) << "no response to activate";
    ASSERT_EQ(*activated.line, R"({"version":2,"ok":true,"busy":true})");
  }
};

TEST_F(DaemonFlow, FullLeaseSteersTheNetworkAndGivesEverythingBack) {
  const Json before = networkNow();
  ASSERT_NO_FATAL_FAILURE(startServing());

  RawConnection client = RawConnection::connectAs(ClientUID);
  ASSERT_TRUE(client.connected()) << std::strerror(client.connectError());
  Reply idle = client.request("ping");
  ASSERT_TRUE(idle.line);
  // Without a lease the pong carries no "busy" field at all.
  EXPECT_EQ(*idle.line, R"({"version":2,"ok":true})");

  Reply prepared = client.request("prepare");
  ASSERT_TRUE(prepared.line) << "no response to prepare";
  // The response embeds the kernel's index of en0, which differs between machines, so the expected
  // bytes are built at run time.
  const unsigned en0 = ::if_nametoindex("en0");
  // The whole line is compared, so field order and spacing are part of the protocol under test.
  EXPECT_EQ(*prepared.line, R"({"version":2,"ok":true,"interface":"utun4","mtu":1280,"physical_interface":"en0",)"
                                R"("physical_index":)" + std::to_string(en0) +
                                R"(,"gateway":"192.168.1.1","busy":true})");
  // The descriptor is the live kernel tunnel itself, ready for a packet engine's loop.
  ASSERT_TRUE(prepared.descriptor.valid());
  EXPECT_EQ(tunnelName(prepared.descriptor.get()), "utun4");
  // O_NONBLOCK must already be set on the descriptor as received; the test does not set it.
  EXPECT_TRUE(::fcntl(prepared.descriptor.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_NE(::if_nametoindex("utun4"), 0u);
  Json state = simState();
  EXPECT_EQ(state["interfaces"]["utun4"]["mtu"], 1280);
  const Json withTunnel = networkNow();
  // Only routes on other interfaces are kept, so the comparison with the state before the daemon
  // ignores the route that comes with utun4 itself.
  Json others = Json::array();
  for (const auto& r : withTunnel["routes"])
    if (r["netif"] != "utun4") others.push_back(r);
  EXPECT_EQ(others, before["routes"]) << "prepare adds no route but the interface's own";
  // Preparing alone writes no journal; the journal appears only with activation.
  EXPECT_FALSE(pathExists(JournalPath));

  Reply activated = client.request("activate");
  ASSERT_TRUE(activated.line);
  EXPECT_EQ(*activated.line, R"({"version":2,"ok":true,"busy":true})");
  state = simState();
  for (const auto& [family, prefix] : {std::pair{"inet", "198.18.0.1/32"}, {"inet", "0.0.0.0/1"},
                                       {"inet", "128.0.0.0/1"}, {"inet6", "::/1"}, {"inet6", "8000::/1"}}) {
    EXPECT_TRUE(hasRoute(state, family, prefix, "utun4")) << family << " " << prefix;
  }
  // The scoped ('I' flag) default routes on en0 keep traffic that asks for en0 on the physical
  // link while the /1 routes pull the rest into the tunnel.
  EXPECT_TRUE(hasRoute(state, "inet", "0.0.0.0/0", "en0", /*scoped=*/true)) << "IPv4 egress pinned on en0";
  EXPECT_TRUE(hasRoute(state, "inet6", "::/0", "en0", /*scoped=*/true)) << "IPv6 egress pinned on en0";
  EXPECT_EQ(dnsOf(state, "Wi-Fi"), Json({"198.18.0.1"}));
  EXPECT_EQ(dnsOf(state, "USB 10/100/1000 LAN"), Json({"198.18.0.1"}));
  EXPECT_EQ(dnsOf(state, "Thunderbolt Bridge"), dnsOf(before, "Thunderbolt Bridge")) << "disabled service untouched";
  // What the system's own tools say: traffic into the tunnel, the scoped lookup still physical.
  EXPECT_NE(run({"/sbin/route", "-n", "get", "-inet", "1.1.1.1"}).output.find("interface: utun4\n"), std::string::npos);
  EXPECT_NE(run({"/sbin/route", "-n", "get", "-inet", "-ifscope", "en0", "1.1.1.1"}).output.find("interface: en0\n"),
            std::string::npos);
  EXPECT_TRUE(pathExists(JournalPath)) << "an active lease is journaled";

  for (int i = 0; i < 2; ++i) {
    Reply pong = client.request("ping");
    ASSERT_TRUE(pong.line);
    EXPECT_EQ(*pong.line, R"({"version":2,"ok":true,"busy":true})");
  }

  // The stop response still reports busy, because the claim is released only after the answer is
  // sent.
  Reply stopped = client.request("stop");
  ASSERT_TRUE(stopped.line);
  EXPECT_EQ(*stopped.line, R"({"version":2,"ok":true,"busy":true})") << "the claim is given back after the answer";
  Reply after = client.receive();
  EXPECT_TRUE(after.closed && !after.line) << "the helper closes the connection after stop";
  // Our copy still keeps utun4 (and its own address route): the helper's routes went by "route delete".
  state = simState();
  for (const auto& [family, prefix] : {std::pair{"inet", "198.18.0.1/32"}, {"inet", "0.0.0.0/1"},
                                       {"inet", "128.0.0.0/1"}, {"inet6", "::/1"}, {"inet6", "8000::/1"}}) {
    EXPECT_FALSE(hasRoute(state, family, prefix, "utun4")) << family << " " << prefix;
  }
  EXPECT_FALSE(hasRoute(state, "inet", "0.0.0.0/0", "en0", /*scoped=*/true));
  EXPECT_FALSE(hasRoute(state, "inet6", "::/0", "en0", /*scoped=*/true));
  EXPECT_EQ(state["services"], before["services"]);
  EXPECT_FALSE(pathExists(JournalPath));

  // Closing the test's copy lets the interface go; `eventually` polls because the removal is not
  // seen at once.
  prepared.descriptor.reset();
  EXPECT_TRUE(eventually([] { return ::if_nametoindex("utun4") == 0; })) << "the last copy closed, utun4 goes";
  EXPECT_EQ(unrestored(before), "");

  // A fresh connection checks that the claim was released and that no recovery error is reported
  // to the next client.
  RawConnection next = RawConnection::connectAs(ClientUID);
  Reply free = next.request("ping");
  ASSERT_TRUE(free.line);
  EXPECT_EQ(*free.line, R"({"version":2,"ok":true})") << "nobody holds the tunnel, no recovery error";
  next.close();

  const Outcome out = stopDaemon();
  EXPECT_EQ(out.output, "") << "a clean lease logs nothing";
}

TEST_F(DaemonFlow, ReferenceClientSelfTestPasses) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  const Json before = networkNow();
  const Outcome out = run({clientPath(), "self-test"}, asUser(ClientUID));
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_NE(out.output.find("self-test: PASS\n"), std::string::npos) << out.output;
  EXPECT_EQ(unrestored(before), "");
}

// The socket belongs to UID 501 with mode 0600, so only that user and root can connect; the
// directories and lock stay root's. All four must have group 0.
TEST_F(DaemonFlow, StartUpLaysOutItsFilesForTheAuthorizedUser) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  struct Case {
    std::string path;
    mode_t type;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {ControlSocketPath, S_IFSOCK, 0600, ClientUID},
      {RuntimeDirectory, S_IFDIR, 0755, 0},
      {DaemonLockPath, S_IFREG, 0600, 0},
      {StateDirectory, S_IFDIR, 0700, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    // A missing path stops the whole test, not just this case.
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, 0u);
  }
  EXPECT_TRUE(daemonLockHeld());
}

// Two layers of refusal are checked: the file mode first, then the daemon's own peer check.
TEST_F(DaemonFlow, OtherUsersAreClosedWithoutAByte) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  // The socket's mode already keeps ordinary users out...
  RawConnection refused = RawConnection::connectAs(502);
  EXPECT_FALSE(refused.connected());
  // With mode 0600 and owner 501, UID 502 gets EACCES from connect itself.
  EXPECT_EQ(refused.connectError(), EACCES);

  // ...and the daemon checks the peer itself: root always gets through the mode, and so does 502
  // while the mode is opened up here.
  ASSERT_EQ(::chmod(ControlSocketPath.c_str(), 0666), 0);
  for (uid_t uid : {0u, 502u}) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    RawConnection other = RawConnection::connectAs(uid);
    ASSERT_TRUE(other.connected()) << std::strerror(other.connectError());
    Reply reply = other.request("ping");
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.line) << "sent: " << reply.line.value_or("");
    other.close();
    other = RawConnection::connectAs(uid);
    // Sending nothing must not change the result: the daemon closes before any request arrives.
    reply = other.receive();  // without a request too, closed at once
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.line);
  }
  ASSERT_EQ(::chmod(ControlSocketPath.c_str(), 0600), 0);

  RawConnection client = RawConnection::connectAs(ClientUID);
  Reply pong = client.request("ping");
  ASSERT_TRUE(pong.line);
  EXPECT_EQ(*pong.line, R"({"version":2,"ok":true})");
}

// Sixteen sessions at once is the limit checked here; the seventeenth connection is accepted and
// then closed.
TEST_F(DaemonFlow, SeventeenthConnectionIsClosedUntilASessionEnds) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  std::vector<RawConnection> sessions;
  // Sixteen admitted sessions (a connection closed just before, such as the start-up probe, may
  // take a moment to give its place back).
  for (int i = 0; i < 16; ++i) {
    // Each attempt that is closed is retried, and only a connection that got an answer is kept, so
    // exactly sixteen are held.
    ASSERT_TRUE(eventually([&] {
      RawConnection c = RawConnection::connectAs(ClientUID);
      if (!c.request("ping").line) return false;
      sessions.push_back(std::move(c));
      return true;
    })) << "session " << i << " not admitted";
  }
  RawConnection extra = RawConnection::connectAs(ClientUID);
  ASSERT_TRUE(extra.connected());
  Reply refused = extra.request("ping");
  EXPECT_TRUE(refused.closed);
  EXPECT_FALSE(refused.line) << "sent: " << refused.line.value_or("");

  // The sixteen are still served.
  Reply pong = sessions.front().request("ping");
  EXPECT_TRUE(pong.line);

  // Closing one session frees its place; the replacement is stored in its slot so the vector again
  // holds sixteen live sessions.
  sessions.back().close();
  std::string last;
  EXPECT_TRUE(eventually([&] {
    RawConnection next = RawConnection::connectAs(ClientUID);
    Reply reply = next.request("ping");
    last = reply.line.value_or("(closed)");
    if (!reply.line) return false;
    sessions.back() = std::move(next);
    return true;
  })) << "no connection admitted after a session ended";
  EXPECT_EQ(last, R"({"version":2,"ok":true})");
}

TEST_F(DaemonFlow, SecondClientSeesTheTunnelBusyAndGetsItOnceFree) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  RawLease first;
  ASSERT_NO_FATAL_FAILURE(leaseAndActivate(first));

  RawConnection second = RawConnection::connectAs(ClientUID);
  Reply pong = second.request("ping");
  ASSERT_TRUE(pong.line);
  EXPECT_EQ(*pong.line, R"({"version":2,"ok":true,"busy":true})");
  Reply refused = second.request("prepare");
  ASSERT_TRUE(refused.line);
  EXPECT_EQ(*refused.line,
            R"({"version":2,"ok":false,"error":"another tunnel session is active","reason":"busy","busy":true})");
  EXPECT_FALSE(refused.descriptor.valid());

  // The test's copy of the first tunnel is closed before the stop, so nothing of the first lease
  // outlives it.
  first.tunnel.reset();
  Reply stopped = first.connection.request("stop");
  ASSERT_TRUE(stopped.line);
  EXPECT_TRUE(first.connection.receive().closed);

  // The refused session stayed open and can lease now.
  Reply prepared;
  // Prepare is retried because the claim is given back only after the stop's answer, and the
  // second session's "ok" may lag behind it.
  EXPECT_TRUE(eventually([&] {
    prepared = second.request("prepare");
    return prepared.json().value("ok", false);
  }));
  EXPECT_TRUE(prepared.descriptor.valid());
  Reply done = second.request("stop");
  EXPECT_EQ(done.json().value("ok", false), true) << done.line.value_or("(closed)");
}

// A second daemon, started while a lease is active, must fail on the lock and leave the socket,
// journal and network alone.
TEST_F(DaemonFlow, SecondDaemonFailsAtTheLockAndTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  RawLease lease;
  ASSERT_NO_FATAL_FAILURE(leaseAndActivate(lease));
  const std::string journal = readFile(JournalPath);
  ASSERT_FALSE(journal.empty());
  const ino_t socket = inodeOf(ControlSocketPath);
  const Json during = networkNow();

  // HangBound limits how long the run may take, so a second daemon that blocked on the lock
  // instead of failing ends the run instead of hanging it.
  const Outcome second = run({helperPath(), "serve", "--uid", "501"}, [] {
    RunOptions o;
    o.timeout = HangBound;
    return o;
  }());
  EXPECT_EQ(second.status, 1);
  // The message carries the system text for EWOULDBLOCK, the error a non-blocking lock attempt
  // gets while another process holds the lock.
  EXPECT_NE(second.output.find(std::strerror(EWOULDBLOCK)), std::string::npos) << second.output;
  // Exactly one line of output: the lock error and nothing more.
  EXPECT_EQ(std::count(second.output.begin(), second.output.end(), '\n'), 1) << second.output;
  EXPECT_EQ(sanitizerReport(second.output), "");

  // An unchanged inode shows the socket was neither unlinked nor bound again.
  EXPECT_EQ(inodeOf(ControlSocketPath), socket) << "the running daemon's socket stays";
  EXPECT_EQ(readFile(JournalPath), journal) << "the journal of the running lease stays";
  EXPECT_EQ(networkNow(), during);
  Reply pong = lease.connection.request("ping");
  ASSERT_TRUE(pong.line);
  EXPECT_EQ(*pong.line, R"({"version":2,"ok":true,"busy":true})");
}

TEST_F(DaemonFlow, StaleSocketIsReplaced) {
  // A socket left behind by a killed daemon: bound, never removed.
  fs::create_directories(RuntimeDirectory);
  {
    // The socket is closed at the end of this block, but its file stays on disk, as a killed
    // daemon would leave it.
    UniqueFD stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, ControlSocketPath.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  const ino_t stale = inodeOf(ControlSocketPath);
  ASSERT_NE(stale, 0u);

  startDaemon();
  ASSERT_TRUE(daemon_->serving() && waitUntilServing()) << daemon_->output();
  // A different inode shows the daemon removed the leftover file and bound a new socket.
  EXPECT_NE(inodeOf(ControlSocketPath), stale);
}

// Only a socket at that path may be replaced: a regular file is left unchanged, and the daemon
// exits before taking the lock.
TEST_F(DaemonFlow, RegularFileAtTheSocketPathStopsStartUp) {
  fs::create_directories(RuntimeDirectory);
  std::ofstream(ControlSocketPath) << "not a socket\n";
  const Outcome out = run({helperPath(), "serve", "--uid", "501"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.output, "unexpected helper socket path\n");
  EXPECT_EQ(readFile(ControlSocketPath), "not a socket\n");
  EXPECT_FALSE(daemonLockHeld());
  fs::remove(ControlSocketPath);
}

TEST_F(DaemonFlow, InvalidJournalStopsStartUpBeforeTheSocket) {
  struct Case {
    const char* name;
    std::string journal;
    // An empty `error` accepts any cause, since every output starts with the bare prefix.
    std::string error;  // the start of the cause after the daemon's own prefix
  } cases[] = {
      {"empty file", "", ""},
      {"not a tunnel interface", R"({"version":2,"interface":"en0","interface_index":3,"routes":null,"dns":null})",
       "invalid recovery journal"},
      {"a route of someone else",
       R"({"version":2,"interface":"utun4","interface_index":9,"routes":[{"family":"inet","prefix":"10.0.0.0/8"}],"dns":null})",
       "invalid recovery route"},
  };
  // The same journal path is rewritten for each case, and the log is cleared before each run.
  fs::create_directories(StateDirectory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block closes the stream, so the journal is complete before the helper reads it.
      std::ofstream(JournalPath, std::ios::trunc) << c.journal;
    }
    ::chmod(JournalPath.c_str(), 0600);
    simctl({"log", "--clear"});
    const Outcome out = run({helperPath(), "serve", "--uid", "501"});
    EXPECT_EQ(out.status, 1);
    // rfind at position 0 is a starts-with check: the prefix, then the expected start of the
    // cause.
    EXPECT_EQ(out.output.rfind("previous tunnel recovery failed: " + c.error, 0), 0u) << out.output;
    EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), 1) << out.output;
    EXPECT_FALSE(pathExists(ControlSocketPath));
    EXPECT_EQ(readFile(JournalPath), c.journal) << "an invalid journal is left for a person to look at";
    // An empty simulator log after the run shows the helper ran no network tool on this journal.
    EXPECT_TRUE(simLog().empty()) << "nothing is changed on the strength of an invalid journal";
  }
}

TEST_F(DaemonFlow, CrashLeftoversAreRolledBackBeforeTheDaemonListens) {
  const Json before = networkNow();
  ASSERT_NO_FATAL_FAILURE(startServing());
  {
    RawLease lease;
    ASSERT_NO_FATAL_FAILURE(leaseAndActivate(lease));
    // The daemon dies without a chance to clean up; the client goes with it.
    EXPECT_EQ(daemon_->kill().status, 128 + SIGKILL);
    daemon_.reset();
  }
  // The block has closed the lease's connection and tunnel copy, so utun4 must disappear, while
  // the DNS, egress pin, journal and socket below stay as the crash left them.
  ASSERT_TRUE(eventually([] { return ::if_nametoindex("utun4") == 0; }));
  const Json crashed = simState();
  ASSERT_EQ(dnsOf(crashed, "Wi-Fi"), Json({"198.18.0.1"})) << "the crash left DNS in the tunnel";
  ASSERT_TRUE(hasRoute(crashed, "inet", "0.0.0.0/0", "en0", /*scoped=*/true)) << "and the egress pin";
  ASSERT_TRUE(pathExists(JournalPath));
  ASSERT_TRUE(pathExists(ControlSocketPath)) << "and its socket";

  // Recovery's first read is held until the test has looked: a daemon that listened before its
  // recovery had finished would be seen then.
  simctl({"fault", "--tool", "networksetup", "--match", "-getdnsservers Wi-Fi", "--times", "1", "pause"});
  simctl({"log", "--clear"});
  startDaemon({}, AwaitServing::No);
  const pid_t held = waitForPausedTool();
  ASSERT_GT(held, 0) << "recovery never read the DNS: " << daemon_->output();
  // Listening, whatever the socket's owner and mode are yet (the stale socket refuses).
  EXPECT_FALSE(RawConnection::connectAs(0).connected()) << "the daemon listened before its recovery had finished";
  EXPECT_TRUE(pathExists(JournalPath)) << "the recovery is still under way";
  ::kill(held, SIGUSR1);
  // Any poll that connects while the journal still exists clears the flag, so it stays true only
  // if recovery finished before the daemon listened.
  bool journalGoneFirst = true;
  const bool listening = eventually([&] {
    const bool ready = RawConnection::connectAs(0).connected();
    if (ready && pathExists(JournalPath)) journalGoneFirst = false;
    return ready;
  });
  ASSERT_TRUE(listening) << daemon_->output();
  EXPECT_TRUE(journalGoneFirst) << "the daemon listened before its recovery had finished";
  const auto calls = simLog("networksetup");
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& c) { return c.value("fault", "") == "pause"; }))
      << "recovery read the DNS through the held tool";
  EXPECT_EQ(unrestored(before), "");

  std::string status;
  ASSERT_TRUE(waitUntilIdle(&status)) << status;
  // Recovery at start-up must leave the idle status as a plain pong, with no error for the next
  // client.
  EXPECT_EQ(status, IdlePong) << "a start-up recovery is not a session's to report";
}

TEST_F(DaemonFlow, SigtermDuringALeaseRollsBackThenExitsCleanly) {
  const Json before = networkNow();
  ASSERT_NO_FATAL_FAILURE(startServing());
  RawLease lease;
  ASSERT_NO_FATAL_FAILURE(leaseAndActivate(lease));
  // The test's copy of the tunnel is closed before the signal, so the session's rollback is the
  // only thing left to watch.
  lease.tunnel.reset();

  // The rollback's first read is held until the test has looked, so the order of the stop can be
  // watched.
  simctl({"fault", "--tool", "networksetup", "--match", "-getdnsservers Wi-Fi", "--times", "1", "pause"});
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  const pid_t held = waitForPausedTool();
  ASSERT_GT(held, 0) << "the rollback never read the DNS";
  // The order of the stop: the socket path goes first, while the lock is still held and the
  // journal still exists, and then no new client can connect.
  ASSERT_TRUE(waitForSocket(false)) << "the socket path goes before the rollback ends";
  EXPECT_TRUE(daemonLockHeld()) << "the lock is held while the session rolls back";
  EXPECT_TRUE(pathExists(JournalPath)) << "the rollback is still under way";
  RawConnection late = RawConnection::connectAs(ClientUID);
  EXPECT_FALSE(late.connected()) << "nobody is admitted any more";
  ::kill(held, SIGUSR1);

  // The session is closed without a response once the paused read is let go and the rollback goes
  // on.
  Reply ended = lease.connection.receive();
  EXPECT_TRUE(ended.closed);
  EXPECT_FALSE(ended.line) << "the stop ends the session without a response";

  const Outcome out = daemon_->wait();
  daemon_.reset();
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, "");
  // After a clean exit the lock is released and the socket path is gone, so a new daemon could
  // start.
  EXPECT_FALSE(daemonLockHeld());
  EXPECT_FALSE(pathExists(ControlSocketPath));
  EXPECT_EQ(unrestored(before), "");
}

}  // namespace
}  // namespace e2e
