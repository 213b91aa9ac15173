// The physical network identity read from a real interface list: a throwaway network namespace
// with a veth end renamed en0, changed with iproute2.
#ifdef __linux__

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "mactun/physical_network.hpp"
#include "mactun/unique_fd.hpp"
#include "probe_fakes.hpp"

namespace mactun {
namespace {

// The child's exit status when it cannot unshare, so the parent skips the test instead of failing
// it; on every other path the child exits with 0.
constexpr int CannotIsolate = 77;

// Returns the first executable ip among the usual locations, or an empty string, which the test
// reads as "not installed".
std::string findIP() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

// Runs `ip` with the arguments; its output goes wherever ours goes.
bool ip(const std::string& path, std::initializer_list<const char*> args) {
  // execv wants a null-terminated array of char*; the const_cast only satisfies that signature,
  // and argv[0] is the path itself.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execv(path.c_str(), argv.data());
    // If execv returns, the forked copy must leave at once without running the test's code or exit
    // handlers; ip() then sees 127 and returns false.
    _exit(127);
  }
  int status = 0;
  // A signal that interrupts waitpid makes it retry, so that status holds the real outcome.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 counts as success; death by a signal is a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only the route table is faked: netstat claims the default goes through the named interface via
// 192.168.1.1. Without an interface source, currentPhysical reads the interfaces of the namespace
// the child is in.
Result<PhysicalNetwork> readWithDefaultOn(const std::string& interface) {
  probefakes::FakeTools tools;
  tools.answer({"/usr/sbin/netstat", "-rn", "-f", "inet"},
               "Internet:\nDestination Gateway Flags Netif Expire\ndefault 192.168.1.1 UGScg " + interface + "\n");
  return currentPhysical(tools.asRunner());
}

// The checks, run inside the namespace; every failed one adds a line to the report.
std::string checkInNamespace(const std::string& ipPath) {
  // An empty report means every check passed; the parent test expects exactly that.
  std::string report;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) report += what + "\n";
  };
  const auto run = [&](std::initializer_list<const char*> args) {
    std::string line = "ip";
    for (const char* a : args) line += std::string(" ") + a;
    check(ip(ipPath, args), "failed: " + line);
  };
  // A veth pair gives a real link that needs no hardware; veth0 is renamed en0 to match the fake
  // route table, and its peer stays unused.
  const auto makeEn0 = [&] {
    run({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    run({"link", "set", "veth0", "name", "en0"});
    // No link-local address of the kernel's own: the test decides every address.
    run({"link", "set", "en0", "addrgenmode", "none"});
  };

  makeEn0();
  // The new link is still down, so the read has to fail with the down error before its addresses
  // matter.
  Result<PhysicalNetwork> down = readWithDefaultOn("en0");
  check(down.error().text() == "physical interface is down", "down interface: " + down.error().text());

  run({"addr", "add", "192.168.1.20/24", "dev", "en0"});
  // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
  // tentative.
  run({"addr", "add", "2001:db8::20/64", "dev", "en0", "nodad"});
  run({"link", "set", "en0", "up"});
  const Result<PhysicalNetwork> first = readWithDefaultOn("en0");
  // Later checks dereference first, so a failed read ends the checks here.
  if (!first) return report + "first read: " + first.error().text() + "\n";
  const PhysicalNetwork want{"en0", if_nametoindex("en0"), "192.168.1.1", "192.168.1.20/24,2001:db8::20/64"};
  check(*first == want, "first read: " + first->interface + " " + std::to_string(first->index) + " " +
                            first->gateway + " [" + first->addresses + "]");
  // Reading an unchanged interface twice has to give an equal record.
  check(*readWithDefaultOn("en0") == *first, "an unchanged interface reads differently");

  run({"addr", "add", "10.0.0.5/8", "dev", "en0"});
  const Result<PhysicalNetwork> added = readWithDefaultOn("en0");
  check(added && added->addresses == "10.0.0.5/8,192.168.1.20/24,2001:db8::20/64",
        "added address: " + (added ? added->addresses : added.error().text()));
  run({"addr", "del", "10.0.0.5/8", "dev", "en0"});
  // Deleting the added address must give back a record equal to the first one.
  check(*readWithDefaultOn("en0") == *first, "removing the added address does not restore the record");

  run({"addr", "del", "2001:db8::20/64", "dev", "en0"});
  const Result<PhysicalNetwork> removed = readWithDefaultOn("en0");
  check(removed && removed->addresses == "192.168.1.20/24",
        "removed IPv6 address: " + (removed ? removed->addresses : removed.error().text()));

  // The same interface made again: same name and addresses, another index.
  run({"link", "del", "en0"});
  makeEn0();
  run({"addr", "add", "192.168.1.20/24", "dev", "en0"});
  run({"addr", "add", "2001:db8::20/64", "dev", "en0", "nodad"});
  run({"link", "set", "en0", "up"});
  const Result<PhysicalNetwork> remade = readWithDefaultOn("en0");
  // A recreated link gets a new ifindex; since the index is part of the record, the records must
  // differ even though the name and addresses match.
  check(remade && remade->addresses == first->addresses && remade->index != first->index && !(*remade == *first),
        "remade interface: " + (remade ? std::to_string(remade->index) : remade.error().text()));

  // en9 does not exist, and the error must name it.
  const Result<PhysicalNetwork> missing = readWithDefaultOn("en9");
  check(!missing && missing.error().text().find("en9") != std::string::npos,
        "missing interface: " + missing.error().text());
  return report;
}

// The checks run in a forked child because unshare(CLONE_NEWNET) moves the calling process into
// the new namespace; the test process stays in its own, and the child sends its report back
// through a pipe.
TEST(CurrentPhysical, RealInterfaceInOwnNetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace and a veth pair";
  const std::string ipPath = findIP();
  if (ipPath.empty()) GTEST_SKIP() << "iproute2's ip is not installed";

  Result<PipeFDs> pipe = makePipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().text();
  UniqueFD& readEnd = pipe->read;
  UniqueFD& writeEnd = pipe->write;
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // The child only writes, so it drops its copy of the read end.
    readEnd = UniqueFD();
    std::string report;
    int status = 0;
    if (unshare(CLONE_NEWNET) != 0) {
      report = std::string("cannot enter a new network namespace: ") + std::strerror(errno);
      status = CannotIsolate;
    } else {
      report = checkInNamespace(ipPath);
    }
    // write may take part of the text, so the loop continues from the offset; on an error it stops
    // and the report arrives cut short.
    for (std::size_t off = 0; off < report.size();) {
      const ssize_t n = write(writeEnd.get(), report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // _exit keeps the forked copy from returning into gtest and running its teardown a second
    // time.
    _exit(status);
  }
  // The parent must close its own write end, or read would never see end of file once the child
  // exits.
  writeEnd = UniqueFD();
  std::string report;
  char buf[4096];
  // read returns 0 only when every write end is closed, which happens when the child exits;
  // interrupted reads retry.
  for (ssize_t n; (n = read(readEnd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal: " << report;
  // A failed unshare is skipped with the child's reason instead of counting as a failure.
  if (WEXITSTATUS(status) == CannotIsolate) GTEST_SKIP() << report;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A non-empty report shows each failed check on its own line.
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace mactun

#endif  // __linux__
