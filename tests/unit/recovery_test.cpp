/*
 * Runs recoverNetworkFrom on a real root-owned journal file in a fresh temporary directory, with
 * the fake network from TransactionTest. recover() passes in a factory that counts its calls and
 * builds the rollback transaction. That transaction may not save, and it clears the real file. The
 * tests check three things: a journal of exactly MaxJournalBytes still rolls back; an oversized,
 * broken, invalid or unsafe file changes nothing and builds no transaction; and a rollback that
 * fails keeps the file, so the next recovery finishes the job.
 */
#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/recovery.hpp"
#include "transaction_fixture.hpp"

namespace mactun {
namespace {

// Recovery reads a real file, which must be a safe root-owned one: these tests need root.
class RecoveryTest : public TransactionTest {
 protected:
  void SetUp() override {
    // A skipped SetUp leaves directory_ empty, which is how TearDown knows there is nothing to
    // remove.
    if (::geteuid() != 0) GTEST_SKIP() << "journal files must be root's";
    char pattern[] = "/tmp/mactun-recovery-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the directory's name.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/recovery.json";
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  void writeFile(const std::string& contents, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, before chmod runs. chmod then
    // sets the exact mode regardless of the umask.
    std::ofstream(path_, std::ios::binary) << contents;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  Error recover() {
    // The factory runs once for each rollback that recovery starts, and made_ counts those runs.
    // Its save always fails, so any attempt to save during recovery makes recovery fail.
    return recoverNetworkFrom(path_, [this](Journal j, PhysicalNetwork physical) {
      ++made_;
      EXPECT_EQ(physical, PhysicalNetwork{});
      NetworkTransaction tx = transaction(std::move(j));
      tx.physical = physical;
      tx.save = [](const Journal&) { return Error::msg("recovery must not save"); };
      tx.clear = [this] { return clearJournalAt(path_); };
      return tx;
    }, net_.run());
  }

  // The journal of a complete activation, its network left activated.
  Journal activatedJournal() {
    // Activates the fake network and keeps the transaction's journal, leaving the network in its
    // activated state.
    NetworkTransaction tx = activated();
    return tx.state;
  }

  std::string directory_;
  std::string path_;
  int made_ = 0;
};

TEST_F(RecoveryTest, RollsBackAJournalOfExactlyTheLimit) {
  std::string contents = encodeJournal(activatedJournal());
  ASSERT_LT(contents.size(), MaxJournalBytes);
  // Pads with spaces to exactly MaxJournalBytes. The decoder accepts trailing white space, though
  // it rejects other trailing text.
  contents.resize(MaxJournalBytes, ' ');  // white space after the object is still one JSON value
  writeFile(contents);

  ASSERT_FALSE(recover());
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RecoveryTest, ChangesNothingUnlessTheWholeJournalIsValid) {
  const std::string valid = encodeJournal(activatedJournal());
  Journal foreign = freshJournal();
  foreign.interface = "en0";
  struct Case {
    const char* what;
    std::optional<std::string> contents;
    // This field holds the expected error: empty means success, and "*" means any error at all.
    std::string wantError;  // empty: success; "*": any error
    mode_t mode = 0600;
  };
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"one byte too many", valid + std::string(MaxJournalBytes + 1 - valid.size(), ' '), "recovery journal too large"},
      {"far too large", std::string(MaxJournalBytes * 3, ' '), "recovery journal too large"},
      {"empty file", "", "*"},
      {"truncated", valid.substr(0, valid.size() / 2), "*"},
      {"invalid journal", encodeJournal(foreign), "invalid recovery journal"},
      {"writable by others", valid, "unsafe root-owned path: " + path_, 0666},
  };
  // No case here rolls back, so the network should stay activated all the way through.
  const NetworkSnapshot activatedNetwork = net_.snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's file, so "no file" really starts with none.
    std::filesystem::remove(path_);
    if (c.contents) writeFile(*c.contents, c.mode);
    const std::size_t before = net_.log.size();

    const Error err = recover();
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.wantError == "*") {
      EXPECT_TRUE(err);
    } else {
      EXPECT_EQ(err.text(), c.wantError);
    }
    // None of the cases builds a transaction, runs a command, changes the network, or creates or
    // deletes the file.
    EXPECT_EQ(made_, 0);
    EXPECT_EQ(net_.log.size(), before);
    EXPECT_EQ(net_.snapshot(), activatedNetwork);
    EXPECT_EQ(std::filesystem::exists(path_), c.contents.has_value());
  }
}

TEST_F(RecoveryTest, FailedRollbackLeavesTheFileForTheNextStart) {
  writeFile(encodeJournal(activatedJournal()));
  // The first DNS reset for Wi-Fi fails. The failure is used up after that, so the second
  // recover() completes.
  net_.failNth({Networksetup, "-setdnsservers", "Wi-Fi"}, 1);
  EXPECT_TRUE(recover());
  EXPECT_TRUE(std::filesystem::exists(path_));

  ASSERT_FALSE(recover());
  EXPECT_EQ(net_.snapshot(), original_);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RecoveryTest, RefusedDeleteLeavesTheFileForTheNextStart) {
  for (const char* reason : {"entry in use", "not in table"}) {
    SCOPED_TRACE(reason);
    // Each reason starts from a fresh typical network, because the previous pass has already
    // rolled back.
    net_ = FakeNetwork::typical();
    writeFile(encodeJournal(activatedJournal()));
    net_.refuseNth({Route, "-n", "delete", "-inet", "-net", "0.0.0.0/1"}, 1, reason);
    const Error err = recover();
    EXPECT_NE(err.text().find("refused by the routing socket"), std::string::npos) << err.text();
    EXPECT_TRUE(std::filesystem::exists(path_));

    ASSERT_FALSE(recover());
    EXPECT_EQ(net_.snapshot(), original_);
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

}  // namespace
}  // namespace mactun
