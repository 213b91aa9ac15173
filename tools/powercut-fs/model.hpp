// The file tree of powercut-fs, kept in memory twice over: what programs see now, and what a
// drive would still hold after a power cut. A change reaches the second only through a flush:
// a file's flush keeps its data and attributes, a directory's flush keeps its entries (names
// created, renamed or removed in it) and its attributes. Nothing else does: a file written and
// flushed but named only in a directory that was never flushed is lost with the name, and a name
// flushed into its directory while its file was not flushed comes back empty. `cut` drops every
// change that no flush kept, as a power cut does.
//
// Not thread-safe: the caller serializes every call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace powercut {

struct Attributes {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{}, ctime{};
};

struct Node {
  std::uint64_t ino = 0;
  Attributes attr, keptAttr;            // now; and as the last flush left them
  std::string data, keptData;           // a regular file's bytes; a link's target
  std::map<std::string, std::shared_ptr<Node>> entries, keptEntries;  // a directory's
  // Where it is named now, for the log: its directory and name (none once unnamed).
  std::weak_ptr<Node> parent;
  std::string name;

  bool isDirectory() const { return S_ISDIR(attr.mode); }
  bool isRegular() const { return S_ISREG(attr.mode); }
};

// Which flushes are honoured: a mutation of the writer's flush, seen from the drive.
struct FlushPolicy {
  bool files = true;
  bool directories = true;
};

class Tree {
 public:
  // The root directory, kept as it is: a fresh drive.
  explicit Tree(const Attributes& root, FlushPolicy policy = {});

  std::shared_ptr<Node> root() const { return root_; }
  // A node by number; null when none is alive.
  std::shared_ptr<Node> node(std::uint64_t ino) const;
  std::shared_ptr<Node> lookup(const Node& dir, const std::string& name) const;

  // Each returns 0 or an errno value. New nodes get `attr` with the time set.
  int create(Node& dir, const std::string& name, Attributes attr, std::shared_ptr<Node>& made);
  int symlink(Node& dir, const std::string& name, const std::string& target, Attributes attr,
              std::shared_ptr<Node>& made);
  int unlink(Node& dir, const std::string& name);
  int rmdir(Node& dir, const std::string& name);
  int rename(Node& from, const std::string& name, Node& to, const std::string& newName, bool noReplace);
  int write(Node& file, std::uint64_t offset, const char* bytes, std::size_t size);
  int truncate(Node& file, std::uint64_t size);
  void touch(Node& n);
  // A flush of the node: a file keeps its data and attributes, a directory its entries and
  // attributes. Honoured as the policy says.
  void flush(Node& n);

  // The power cut: every node goes back to what its last flush kept. Returns how many nodes
  // had changes that were dropped.
  std::size_t cut();

  // A copy of the whole tree, both views, node numbers kept; and going back to one. Nodes made
  // after the copy keep numbers of their own: the kernel may still hold them.
  Tree copy() const;
  void restore(const Tree& saved);

  // The path of a node as named now ("/a/b"); "(unnamed)" when it has no name any more.
  std::string pathOf(const Node& n) const;
  // Adds a node that is kept as it is (a seed from the directory below the mount).
  std::shared_ptr<Node> seed(Node& dir, const std::string& name, const Attributes& attr, const std::string& data);

 private:
  std::shared_ptr<Node> make(Attributes attr);
  void name(Node& dir, const std::string& name, const std::shared_ptr<Node>& n);
  // Names every node from the root down, as the current entries say.
  void relink();

  FlushPolicy policy_;
  std::uint64_t nextIno_ = 1;
  std::shared_ptr<Node> root_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Node>> all_;
};

// FNV-1a, 64 bits, as lower-case hex: names a file's contents in the log.
std::string contentHash(const std::string& bytes);

}  // namespace powercut
