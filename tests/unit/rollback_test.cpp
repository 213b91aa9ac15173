#include <algorithm>

#include <gtest/gtest.h>

#include "transaction_fixture.hpp"

namespace mactun {
namespace {

using RollbackTest = TransactionTest;

FakeService* serviceNamed(FakeNetwork& net, const std::string& name) {
  auto found = std::find_if(net.services.begin(), net.services.end(), [&](const FakeService& s) { return s.name == name; });
  return found == net.services.end() ? nullptr : &*found;
}

TEST_F(RollbackTest, VanishedTunnelSkipsItsRoutesButNotTheEgress) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> index;  // the interface named utun6 now, if any
  };
  for (const Case& c : {Case{"closed", std::nullopt}, Case{"name reused", 23}}) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    std::erase_if(net_.routes, [](const FakeRoute& r) { return r.interface == "utun6"; });
    net_.interfaces.erase("utun6");
    if (c.index) net_.interfaces["utun6"] = *c.index;

    ASSERT_FALSE(tx.rollback(net_.run()));
    EXPECT_EQ(since({Route, "-n", "delete"}),
              (std::vector<Command>{{Route, "-n", "delete", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"},
                                    {Route, "-n", "delete", "-inet", "-ifscope", "en0", "default", "192.168.1.1"}}));
    // Only the scoped-gateway reads of the egress phase looked at the table.
    EXPECT_EQ(since({Netstat}).size(), 2u);
    EXPECT_FALSE(disk_.has_value());
  }
}

TEST_F(RollbackTest, TunnelRouteNowOnAnotherInterfaceIsLeftInPlace) {
  NetworkTransaction tx = activated();
  net_.interfaces["utun4"] = 14;
  std::erase(net_.routes, FakeRoute::net("inet", "0.0.0.0/1", "utun6"));
  net_.routes.insert(net_.routes.begin(), FakeRoute::net("inet", "0.0.0.0/1", "utun4"));

  ASSERT_FALSE(tx.rollback(net_.run()));
  EXPECT_TRUE(since({Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1"}).empty());
  EXPECT_EQ(since({Route, "-n", "delete", "-inet", "-net"}).size(), 2u);
  EXPECT_NE(std::find(net_.routes.begin(), net_.routes.end(), FakeRoute::net("inet", "0.0.0.0/1", "utun4")), net_.routes.end());
  EXPECT_FALSE(disk_.has_value());
}

TEST_F(RollbackTest, DNSIsRestoredOnlyWhileItIsExactlyTheTunnels) {
  struct Case {
    const char* what;
    std::vector<std::string> current;
    bool restored;
  };
  const Case cases[] = {
      {"tunnel only", {"198.18.0.1"}, true},
      {"tunnel and another", {"198.18.0.1", "9.9.9.9"}, false},
      {"another", {"9.9.9.9"}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    serviceNamed(net_, "Wi-Fi")->dns = c.current;

    ASSERT_FALSE(tx.rollback(net_.run()));
    EXPECT_EQ(serviceNamed(net_, "Wi-Fi")->dns, c.restored ? std::vector<std::string>{"192.168.1.1"} : c.current);
    EXPECT_EQ(since({Networksetup, "-setdnsservers", "Wi-Fi"}).size(), c.restored ? 1u : 0u);
    EXPECT_FALSE(disk_.has_value());
  }
}

TEST_F(RollbackTest, ServiceListedTwiceIsRestoredFromItsFirstEntry) {
  serviceNamed(net_, "Wi-Fi")->dns = {"198.18.0.1"};
  Journal state = freshJournal();
  state.dns = {{"Wi-Fi", {"192.168.1.1"}}, {"Wi-Fi", {"8.8.8.8"}}};
  NetworkTransaction tx = transaction(state);
  ASSERT_FALSE(tx.rollback(net_.run()));
  EXPECT_EQ(serviceNamed(net_, "Wi-Fi")->dns, std::vector<std::string>{"192.168.1.1"});
}

TEST_F(RollbackTest, ScopedDefaultWithAnotherGatewayIsLeftAlone) {
  NetworkTransaction tx = activated();
  auto pinned = std::find(net_.routes.begin(), net_.routes.end(), FakeRoute::defaultVia("inet", "192.168.1.1", "en0", true));
  ASSERT_NE(pinned, net_.routes.end());
  pinned->gateway = "192.168.1.254";

  ASSERT_FALSE(tx.rollback(net_.run()));
  EXPECT_TRUE(since({Route, "-n", "delete", "-inet", "-ifscope"}).empty());
  EXPECT_EQ(since({Route, "-n", "delete", "-inet6", "-ifscope"}).size(), 1u);
  EXPECT_FALSE(disk_.has_value());
}

TEST_F(RollbackTest, VanishedPhysicalInterfaceSkipsItsEgressRoutes) {
  for (const std::optional<std::int64_t> index : {std::optional<std::int64_t>(), std::optional<std::int64_t>(8)}) {
    SCOPED_TRACE(index ? "re-created" : "gone");
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    net_.interfaces.erase("en0");
    if (index) net_.interfaces["en0"] = *index;
    ASSERT_FALSE(tx.rollback(net_.run()));
    EXPECT_TRUE(since({Route, "-n", "delete", "-inet", "-ifscope"}).empty());
    EXPECT_TRUE(since({Route, "-n", "delete", "-inet6", "-ifscope"}).empty());
    EXPECT_EQ(since({Route, "-n", "delete"}).size(), 5u);
    EXPECT_FALSE(disk_.has_value());
  }
}

TEST_F(RollbackTest, FailuresKeepTheJournalForTheNextAttempt) {
  struct Case {
    const char* what;
    Command failing;
    bool egressTouched;
  };
  const Case cases[] = {
      {"DNS restore", {Networksetup, "-setdnsservers", "Office VPN"}, false},
      {"tunnel route lookup", {Netstat, "-rn", "-f", "inet6"}, false},
      {"tunnel route delete", {Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1"}, false},
      {"egress delete", {Route, "-n", "delete", "-inet6", "-ifscope"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    const Journal before = tx.state;
    net_.failNth(c.failing, 1);

    const Error err = tx.rollback(net_.run());
    EXPECT_NE(err.text().find("injected failure"), std::string::npos) << err.text();
    EXPECT_EQ(tx.state, before);
    EXPECT_EQ(disk_, before);
    // The other steps of the phase went on regardless.
    EXPECT_EQ(since({Networksetup, "-getdnsservers"}).size(), 3u);
    EXPECT_EQ(since({Route, "-n", "delete", "-inet", "-ifscope"}).size(), c.egressTouched ? 1u : 0u);

    ASSERT_FALSE(tx.rollback(net_.run()));
    EXPECT_EQ(net_.snapshot(), original_);
    EXPECT_FALSE(disk_.has_value());
  }
}

// route exits 0 when it refuses a delete: the refusal must fail the rollback and keep the
// journal while the route may still be in force.
TEST_F(RollbackTest, RefusedDeleteKeepsTheJournal) {
  struct Case {
    const char* what;
    Command refused;
    std::string reason;
    bool egressTouched;
    std::size_t rereads;  // table reads made because of the answer
  };
  const Case cases[] = {
      {"tunnel route in use", {Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1"}, "entry in use", false, 0},
      // "not in table" although the route is still there (under other arguments): a second
      // read finds it on the tunnel.
      {"tunnel route still there", {Route, "-n", "delete", "-inet6", "-net", "::/1"}, "not in table", false, 1},
      {"egress route in use", {Route, "-n", "delete", "-inet", "-ifscope"}, "entry in use", true, 0},
      {"egress route still there", {Route, "-n", "delete", "-inet6", "-ifscope"}, "not in table", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    const Journal before = tx.state;
    net_.refuseNth(c.refused, 1, c.reason);

    const Error err = tx.rollback(net_.run());
    EXPECT_NE(err.text().find("/sbin/route failed: refused by the routing socket: "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(": " + c.reason + "\n"), std::string::npos) << err.text();
    EXPECT_EQ(tx.state, before);
    EXPECT_EQ(disk_, before);
    EXPECT_EQ(since({Route, "-n", "delete", "-inet", "-ifscope"}).size(), c.egressTouched ? 1u : 0u);
    const std::size_t tableReads = 5 + (c.egressTouched ? 2 : 0);
    EXPECT_EQ(since({Netstat}).size(), tableReads + c.rereads);

    ASSERT_FALSE(tx.rollback(net_.run()));
    EXPECT_EQ(net_.snapshot(), original_);
    EXPECT_FALSE(disk_.has_value());
  }
}

// The client may close its tunnel, or someone delete a route, between the rollback's read and
// its delete: route then answers "not in table", which is what the rollback wants.
TEST_F(RollbackTest, RouteThatVanishedBeforeItsDeleteIsNoFailure) {
  struct Case {
    const char* what;
    Command vanishing;        // the delete before which the route goes
    bool tunnelClosed;        // the whole tunnel interface goes with its routes
    std::size_t rereads;
  };
  const Case cases[] = {
      {"tunnel route deleted by someone", {Route, "-n", "delete", "-inet", "-net", "128.0.0.0/1"}, false, 1},
      {"tunnel closed by the client", {Route, "-n", "delete", "-inet6", "-net", "8000::/1"}, true, 0},
      {"egress route deleted by someone", {Route, "-n", "delete", "-inet6", "-ifscope"}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    const Runner real = net_.run();
    const Runner vanishing([&](std::string_view path, const std::vector<std::string>& args) {
      Command cmd{std::string(path)};
      cmd.insert(cmd.end(), args.begin(), args.end());
      if (cmd.size() >= c.vanishing.size() && std::equal(c.vanishing.begin(), c.vanishing.end(), cmd.begin())) {
        if (c.tunnelClosed) {
          std::erase_if(net_.routes, [](const FakeRoute& r) { return r.interface == FakeNetwork::Tunnel; });
          net_.interfaces.erase(FakeNetwork::Tunnel);
        } else if (cmd[4] == "-net") {
          std::erase(net_.routes, FakeRoute::net(cmd[3].substr(1), cmd[5], cmd[7]));
        } else {
          std::erase(net_.routes, FakeRoute::defaultVia(cmd[3].substr(1), cmd[7], cmd[5], true));
        }
      }
      return real.run(path, args);
    });

    const Error err = tx.rollback(vanishing);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(disk_.has_value());
    // Only this answer made the rollback read the table again, once.
    EXPECT_EQ(since({Netstat}).size(), 5 + 2 + c.rereads);
    std::erase_if(net_.routes, [](const FakeRoute& r) { return r.interface == FakeNetwork::Tunnel; });
    NetworkSnapshot want = original_;
    std::erase_if(want.routes, [](const FakeRoute& r) { return r.interface == FakeNetwork::Tunnel; });
    EXPECT_EQ(net_.snapshot(), want);
  }
}

// The tunnel interface goes between the owner read and the delete: route (as on macOS) cannot
// resolve "-interface utun6" any more and fails with exit status 68 (IPv4) or 1 (IPv6) without
// reaching the routing socket. The routes went with the interface, so the delete counts as done;
// the interface is checked once per failed delete and never after a successful one.
TEST_F(RollbackTest, FailedDeleteOfAVanishedTunnelsRouteCountsAsDone) {
  struct Case {
    const char* what;
    Command closingBefore;  // the delete before which the client closes the tunnel
    std::string answer;     // what route says for it
  };
  const Case cases[] = {
      {"IPv6", {Route, "-n", "delete", "-inet6", "-net", "8000::/1"},
       "/sbin/route failed: exit status 1: utun6: nodename nor servname provided, or not known\n"},
      {"IPv4", {Route, "-n", "delete", "-inet", "-net", "128.0.0.0/1"},
       "/sbin/route failed: exit status 68: route: bad address: utun6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_ = FakeNetwork::typical();
    NetworkTransaction tx = activated();
    int ownershipChecks = 0;
    tx.ownsInterface = [&](const std::string& name, std::int64_t index) {
      ++ownershipChecks;
      return net_.owns(name, index);
    };
    const Runner real = net_.run();
    std::vector<std::string> answers;
    const Runner closing([&](std::string_view path, const std::vector<std::string>& args) {
      Command cmd{std::string(path)};
      cmd.insert(cmd.end(), args.begin(), args.end());
      const bool hit = cmd == c.closingBefore || (cmd.size() > c.closingBefore.size() &&
                                                   std::equal(c.closingBefore.begin(), c.closingBefore.end(), cmd.begin()));
      if (hit) {
        std::erase_if(net_.routes, [](const FakeRoute& r) { return r.interface == FakeNetwork::Tunnel; });
        net_.interfaces.erase(FakeNetwork::Tunnel);
      }
      auto result = real.run(path, args);
      if (hit) answers.push_back(result.ok() ? std::string("ok") : result.error().text());
      return result;
    });

    const Error err = tx.rollback(closing);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    EXPECT_FALSE(disk_.has_value());
    // The routes after it are deleted as before: read, owner gone, skipped; no more deletes of
    // tunnel routes. Checks: the phase's own one, the failed delete's one, and one per egress route.
    EXPECT_EQ(since({Route, "-n", "delete", "-inet", "-net"}).size() + since({Route, "-n", "delete", "-inet6", "-net"}).size(),
              c.closingBefore[3] == "-inet6" ? 1u : 3u);
    EXPECT_EQ(ownershipChecks, 1 + 1 + 2);
    NetworkSnapshot want = original_;
    std::erase_if(want.routes, [](const FakeRoute& r) { return r.interface == FakeNetwork::Tunnel; });
    EXPECT_EQ(net_.snapshot(), want);
  }
}

// While the tunnel is still there, a failed delete stays a failure: only its interface's end
// makes it done.
TEST_F(RollbackTest, FailedDeleteWhileTheTunnelStaysIsAFailure) {
  NetworkTransaction tx = activated();
  net_.failNth({Route, "-n", "delete", "-inet", "-net", "128.0.0.0/1"}, 1);
  const Error err = tx.rollback(net_.run());
  EXPECT_EQ(err.text(), "/sbin/route failed: exit status 1: injected failure\n");
  EXPECT_TRUE(disk_.has_value());
}

TEST_F(RollbackTest, FailedClearStillEmptiesTheLists) {
  NetworkTransaction tx = activated();
  tx.clear = [] { return Error::msg("clear failed"); };
  EXPECT_EQ(tx.rollback(net_.run()).text(), "clear failed");
  EXPECT_TRUE(tx.state.routes.empty() && tx.state.dns.empty() && tx.state.egress.empty());
  EXPECT_EQ(net_.snapshot(), original_);
}

}  // namespace
}  // namespace mactun
