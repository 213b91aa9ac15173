// A transaction over the fake network whose journal "disk" is a member, so that tests see every
// save and clear.
#pragma once

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fake_network.hpp"
#include "mactun/network_transaction.hpp"

namespace mactun {

class TransactionTest : public ::testing::Test {
 protected:
  using Command = FakeNetwork::Command;

  static Journal freshJournal() {
    Journal j;
    j.version = 2;
    j.interface = FakeNetwork::Tunnel;
    j.interfaceIndex = FakeNetwork::TunnelIndex;
    return j;
  }

  NetworkTransaction transaction(Journal state = freshJournal()) {
    NetworkTransaction tx;
    tx.state = std::move(state);
    tx.physical = FakeNetwork::typicalPhysical();
    tx.save = [this](const Journal& j) {
      saves_.push_back(j);
      disk_ = j;
      return Error();
    };
    tx.clear = [this] {
      ++clears_;
      disk_.reset();
      return Error();
    };
    tx.ownsInterface = [this](const std::string& name, std::int64_t index) { return net_.owns(name, index); };
    return tx;
  }

  // An activated network, its transaction, and the log position where the next step starts.
  NetworkTransaction activated() {
    NetworkTransaction tx = transaction();
    const Error err = tx.activate(net_.run());
    EXPECT_FALSE(err) << err.text();
    mark_ = net_.log.size();
    return tx;
  }

  std::vector<Command> since(const Command& prefix = {}) const { return net_.commandsFrom(mark_, prefix); }

  FakeNetwork net_ = FakeNetwork::typical();
  const NetworkSnapshot original_ = net_.snapshot();
  std::optional<Journal> disk_;
  std::vector<Journal> saves_;
  int clears_ = 0;
  std::size_t mark_ = 0;
};

inline const std::string Route = "/sbin/route";
inline const std::string Netstat = "/usr/sbin/netstat";
inline const std::string Networksetup = "/usr/sbin/networksetup";
inline const std::string Ifconfig = "/sbin/ifconfig";

}  // namespace mactun
