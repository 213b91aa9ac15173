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
  using command = fakeNetwork::command;

  static journal freshJournal() {
    journal j;
    j.Version = 2;
    j.Interface = fakeNetwork::tunnel;
    j.InterfaceIndex = fakeNetwork::tunnelIndex;
    return j;
  }

  networkTransaction transaction(journal state = freshJournal()) {
    networkTransaction tx;
    tx.state = std::move(state);
    tx.physical = fakeNetwork::typicalPhysical();
    tx.save = [this](const journal& j) {
      saves.push_back(j);
      disk = j;
      return Error();
    };
    tx.clear = [this] {
      ++clears;
      disk.reset();
      return Error();
    };
    tx.ownsInterface = [this](const std::string& name, std::int64_t index) { return net.owns(name, index); };
    return tx;
  }

  // An activated network, its transaction, and the log position where the next step starts.
  networkTransaction activated() {
    networkTransaction tx = transaction();
    const Error err = tx.activate(net.run());
    EXPECT_FALSE(err) << err.text();
    mark = net.log.size();
    return tx;
  }

  std::vector<command> since(const command& prefix = {}) const { return net.commandsFrom(mark, prefix); }

  fakeNetwork net = fakeNetwork::typical();
  const networkSnapshot original = net.snapshot();
  std::optional<journal> disk;
  std::vector<journal> saves;
  int clears = 0;
  std::size_t mark = 0;
};

inline const std::string Route = "/sbin/route";
inline const std::string Netstat = "/usr/sbin/netstat";
inline const std::string Networksetup = "/usr/sbin/networksetup";
inline const std::string Ifconfig = "/sbin/ifconfig";

}  // namespace mactun
