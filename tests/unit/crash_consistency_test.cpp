// Whatever point of an activation a crash interrupts, the journal it last persisted is enough to
// put the network back as it was. Exhaustive over every command and every save of an activation.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "fake_network.hpp"
#include "mactun/network_transaction.hpp"

namespace mactun {
namespace {

// The activating process. It dies at its event number `crashAt` (a command or a save): that event
// and every later one never happen, and a dead process neither persists nor removes anything.
class DyingProcess {
 public:
  DyingProcess(FakeNetwork& net, std::optional<Journal>& disk, std::size_t crashAt)
      : net_(net), disk_(disk), crashAt_(crashAt) {}

  // Its tools: each one the process lives to start runs on the network.
  Runner run() {
    return Runner([this, inner = net_.run()](std::string_view path, const std::vector<std::string>& args)
                      -> Result<std::string> {
      if (!survives()) return Error::msg(std::string(path) + " failed: signal: killed: ");
      return inner.run(path, args);
    });
  }

  NetworkTransaction transaction() {
    NetworkTransaction tx;
    tx.state.version = 2;
    tx.state.interface = FakeNetwork::Tunnel;
    tx.state.interfaceIndex = FakeNetwork::TunnelIndex;
    tx.physical = FakeNetwork::typicalPhysical();
    tx.save = [this](const Journal& j) {
      if (!survives()) return Error::msg("killed");
      disk_ = j;
      return Error();
    };
    tx.clear = [this] {
      if (dead_) return Error::msg("killed");
      disk_.reset();
      return Error();
    };
    tx.ownsInterface = [this](const std::string& name, std::int64_t index) { return net_.owns(name, index); };
    return tx;
  }

  std::size_t events() const { return events_; }

 private:
  bool survives() {
    if (events_++ >= crashAt_) dead_ = true;
    return !dead_;
  }

  FakeNetwork& net_;
  std::optional<Journal>& disk_;
  std::size_t crashAt_;
  std::size_t events_ = 0;
  bool dead_ = false;
};

// What recoverNetwork does with the file the dead process left: decode, validate, roll back
// through a fresh transaction.
Error recover(FakeNetwork& net, std::optional<Journal>& disk) {
  if (!disk) return Error();
  auto decoded = decodeJournal(encodeJournal(*disk));
  if (!decoded.ok()) return decoded.error();
  MACTUN_TRY(validateJournal(*decoded));
  NetworkTransaction tx;
  tx.state = *decoded;
  tx.save = [](const Journal&) { return Error::msg("recovery must not save"); };
  tx.clear = [&disk] {
    disk.reset();
    return Error();
  };
  tx.ownsInterface = [&net](const std::string& name, std::int64_t index) { return net.owns(name, index); };
  return tx.rollback(net.run());
}

// The kernel destroys a utun and its routes when the dead process's descriptor closes.
void closeTunnel(FakeNetwork& net) {
  net.interfaces.erase(FakeNetwork::Tunnel);
  std::erase_if(net.routes, [](const FakeRoute& r) { return r.interface == FakeNetwork::Tunnel; });
}

TEST(CrashConsistency, LastSavedJournalRestoresTheNetworkAfterACrashAtAnyEvent) {
  std::size_t total = 0;
  {
    FakeNetwork net = FakeNetwork::typical();
    std::optional<Journal> disk;
    DyingProcess process(net, disk, SIZE_MAX);
    NetworkTransaction tx = process.transaction();
    ASSERT_FALSE(tx.activate(process.run()));
    total = process.events();
  }
  ASSERT_EQ(total, 24u + 8u);  // commands and saves of a full activation

  for (const bool tunnelSurvives : {false, true}) {
    // crashAt == total is the process dying after a complete activation.
    for (std::size_t crashAt = 0; crashAt <= total; ++crashAt) {
      SCOPED_TRACE(::testing::Message() << "crash at event " << crashAt << (tunnelSurvives ? ", tunnel left" : ""));
      FakeNetwork net = FakeNetwork::typical();
      if (!tunnelSurvives) closeTunnel(net);
      const NetworkSnapshot original = net.snapshot();
      if (!tunnelSurvives) net = FakeNetwork::typical();

      std::optional<Journal> disk;
      {
        DyingProcess process(net, disk, crashAt);
        NetworkTransaction tx = process.transaction();
        EXPECT_EQ(tx.activate(process.run()).failed(), crashAt < total);
      }
      if (!tunnelSurvives) closeTunnel(net);

      const Error recovered = recover(net, disk);
      ASSERT_FALSE(recovered) << recovered.text();
      EXPECT_EQ(net.snapshot(), original);
      EXPECT_FALSE(disk.has_value());
    }
  }
}

}  // namespace
}  // namespace mactun
