// What survives a cut, for each way a writer can leave out a flush: the drive model that the
// power-cut sweep relies on to lose exactly what a real drive may lose.
#include "model.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace powercut {
namespace {

Attributes dir(mode_t perm = 0755) { return {S_IFDIR | perm, 0, 0, {}, {}, {}}; }
Attributes file(mode_t perm = 0600) { return {S_IFREG | perm, 0, 0, {}, {}, {}}; }

// What the path holds after the cut: its bytes, or "(none)".
std::string survivor(Tree& tree, const std::string& dirName, const std::string& name) {
  const auto d = tree.lookup(*tree.root(), dirName);
  const auto f = d ? tree.lookup(*d, name) : nullptr;
  return f ? f->data : "(none)";
}

// An atomic replacement of "state/journal" (old contents "old", durable), with the steps a
// writer may leave out.
struct Writer {
  bool fileFlush = true, rename = true, dirFlush = true;
};

void replace(Tree& tree, const Writer& w) {
  const auto state = tree.lookup(*tree.root(), "state");
  std::shared_ptr<Node> temp;
  ASSERT_EQ(tree.create(*state, ".tmp", file(), temp), 0);
  ASSERT_EQ(tree.write(*temp, 0, "new", 3), 0);
  if (w.fileFlush) tree.flush(*temp);
  if (!w.rename) return;
  ASSERT_EQ(tree.rename(*state, ".tmp", *state, "journal", false), 0);
  if (w.dirFlush) tree.flush(*state);
}

std::unique_ptr<Tree> driveWithOldJournal(FlushPolicy policy = {}) {
  auto tree = std::make_unique<Tree>(dir(), policy);
  std::shared_ptr<Node> state, journal;
  EXPECT_EQ(tree->create(*tree->root(), "state", dir(), state), 0);
  tree->flush(*tree->root());
  EXPECT_EQ(tree->create(*state, "journal", file(), journal), 0);
  EXPECT_EQ(tree->write(*journal, 0, "old", 3), 0);
  tree->flush(*journal);
  tree->flush(*state);
  return tree;
}

TEST(PowercutModel, ACutKeepsWhatTheFlushesKeptAndNothingElse) {
  struct Case {
    const char* name;
    Writer writer;
    FlushPolicy policy;
    const char* journal;  // after the cut
    bool tempSurvives;
  } const cases[] = {
      {"the whole atomic write", {}, {}, "new", false},
      {"cut before the rename", {true, false, false}, {}, "old", false},
      {"no directory flush after the rename", {true, true, false}, {}, "old", false},
      {"no file flush before the rename", {false, true, true}, {}, "", false},
      {"the drive ignores directory flushes", {}, {true, false}, "(none)", false},  // state/ too
      {"the drive ignores file flushes", {}, {false, true}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = driveWithOldJournal(c.policy);
    replace(*tree, c.writer);
    tree->cut();
    EXPECT_EQ(survivor(*tree, "state", "journal"), c.journal);
    EXPECT_EQ(survivor(*tree, "state", ".tmp") != "(none)", c.tempSurvives);
  }
}

TEST(PowercutModel, ANewDirectoryNeedsItsParentFlushedAndItsOwnChmodItsOwnFlush) {
  Tree tree(dir());
  std::shared_ptr<Node> d, f;
  ASSERT_EQ(tree.create(*tree.root(), "d", dir(0755), d), 0);
  d->attr.mode = S_IFDIR | 0700;
  ASSERT_EQ(tree.create(*d, "f", file(), f), 0);
  ASSERT_EQ(tree.write(*f, 0, "x", 1), 0);
  tree.flush(*f);
  tree.flush(*d);  // the file is named in d for good, but d itself is not named in the root
  tree.cut();
  EXPECT_EQ(tree.lookup(*tree.root(), "d"), nullptr);

  ASSERT_EQ(tree.create(*tree.root(), "e", dir(0755), d), 0);
  tree.flush(*tree.root());
  d->attr.mode = S_IFDIR | 0700;  // not flushed: the mode goes back
  tree.cut();
  ASSERT_NE(tree.lookup(*tree.root(), "e"), nullptr);
  EXPECT_EQ(tree.lookup(*tree.root(), "e")->attr.mode, S_IFDIR | 0755u);
}

TEST(PowercutModel, RemovalsComeBackUntilTheirDirectoryIsFlushed) {
  auto tree = driveWithOldJournal();
  const auto state = tree->lookup(*tree->root(), "state");
  ASSERT_EQ(tree->unlink(*state, "journal"), 0);
  EXPECT_EQ(tree->pathOf(*state), "/state");
  tree->cut();
  EXPECT_EQ(survivor(*tree, "state", "journal"), "old");
  ASSERT_EQ(tree->unlink(*state, "journal"), 0);
  tree->flush(*state);
  tree->cut();
  EXPECT_EQ(survivor(*tree, "state", "journal"), "(none)");
}

TEST(PowercutModel, ACheckpointRestoresBothViews) {
  auto tree = driveWithOldJournal();
  const auto state = tree->lookup(*tree->root(), "state");
  ASSERT_EQ(tree->unlink(*state, "journal"), 0);  // unflushed at the checkpoint
  const Tree saved = tree->copy();
  replace(*tree, {});
  tree->restore(saved);
  EXPECT_EQ(survivor(*tree, "state", "journal"), "(none)");
  tree->cut();
  EXPECT_EQ(survivor(*tree, "state", "journal"), "old");
  // Nodes made after the checkpoint keep numbers apart from the restored ones.
  std::shared_ptr<Node> later;
  ASSERT_EQ(tree->create(*tree->root(), "later", file(), later), 0);
  EXPECT_GT(later->ino, 4u);
}

TEST(PowercutModel, RenameRefusesWhatADriveRefuses) {
  Tree tree(dir());
  std::shared_ptr<Node> a, b, f;
  ASSERT_EQ(tree.create(*tree.root(), "a", dir(), a), 0);
  ASSERT_EQ(tree.create(*a, "b", dir(), b), 0);
  ASSERT_EQ(tree.create(*tree.root(), "f", file(), f), 0);
  EXPECT_EQ(tree.rename(*tree.root(), "a", *b, "a", false), EINVAL);  // below itself
  EXPECT_EQ(tree.rename(*tree.root(), "f", *tree.root(), "a", false), EISDIR);
  EXPECT_EQ(tree.rename(*a, "b", *tree.root(), "f", false), ENOTDIR);
  EXPECT_EQ(tree.rename(*tree.root(), "f", *a, "b", false), EISDIR);
  EXPECT_EQ(tree.rename(*tree.root(), "missing", *a, "x", false), ENOENT);
  EXPECT_EQ(tree.rmdir(*tree.root(), "a"), ENOTEMPTY);
  EXPECT_EQ(tree.rename(*tree.root(), "f", *a, "g", false), 0);
  EXPECT_EQ(tree.pathOf(*f), "/a/g");
}

}  // namespace
}  // namespace powercut
