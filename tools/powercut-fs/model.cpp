/*
 * Keeps each node's current state beside the state its last flush kept: the mutating calls change
 * only `attr`, `data` and `entries`, `flush` copies those into the kept fields as the policy
 * allows, and `cut` copies every live node's kept fields back before `relink` rebuilds names and
 * parents from the root. `all_` maps numbers to weak pointers, so a node stays alive only while a
 * directory's current or kept entries, the root pointer or a caller hold it. `cut` prunes expired
 * numbers. `copy` duplicates every node reachable through either entry map, one copy per node.
 */
#include "model.hpp"

#include <cerrno>
#include <ctime>
#include <algorithm>

namespace powercut {
namespace {

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool sameAttributes(const Attributes& a, const Attributes& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

}  // namespace

Tree::Tree(const Attributes& root, FlushPolicy policy) : policy_(policy) {
  root_ = make(root);
  root_->keptAttr = root_->attr;
}

std::shared_ptr<Node> Tree::make(Attributes attr) {
  auto n = std::make_shared<Node>();
  n->ino = nextIno_++;
  // Times are set before `attr` and `keptAttr` are filled, so both views carry the creation time.
  attr.atime = attr.mtime = attr.ctime = now();
  n->attr = attr;
  // What a drive holds of a node that a flushed directory names but that was never flushed
  // itself: the node as it was made, without data.
  n->keptAttr = attr;
  all_[n->ino] = n;
  return n;
}

std::shared_ptr<Node> Tree::node(std::uint64_t ino) const {
  const auto it = all_.find(ino);
  // An expired number not yet pruned by `cut` also yields null.
  return it == all_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Node> Tree::lookup(const Node& dir, const std::string& name) const {
  const auto it = dir.entries.find(name);
  return it == dir.entries.end() ? nullptr : it->second;
}

void Tree::name(Node& dir, const std::string& name, const std::shared_ptr<Node>& n) {
  dir.entries[name] = n;
  // `all_` turns the directory reference into a pointer the child can hold; `at` throws if the
  // directory was never registered.
  n->parent = all_.at(dir.ino);
  n->name = name;
  dir.attr.mtime = dir.attr.ctime = now();
}

int Tree::create(Node& dir, const std::string& name, Attributes attr, std::shared_ptr<Node>& made) {
  if (!dir.isDirectory()) return ENOTDIR;
  if (dir.entries.contains(name)) return EEXIST;
  made = make(attr);
  this->name(dir, name, made);
  return 0;
}

int Tree::symlink(Node& dir, const std::string& name, const std::string& target, Attributes attr,
                  std::shared_ptr<Node>& made) {
  attr.mode = S_IFLNK | 0777;
  const int err = create(dir, name, attr, made);
  // The target goes into both views, so a link whose name is kept never comes back empty.
  if (err == 0) made->data = made->keptData = target;  // a link is made whole
  return err;
}

int Tree::unlink(Node& dir, const std::string& name) {
  const auto it = dir.entries.find(name);
  if (it == dir.entries.end()) return ENOENT;
  if (it->second->isDirectory()) return EISDIR;
  // Only the current name goes; the node may still sit in the directory's kept entries and return
  // on a cut.
  it->second->name.clear();
  it->second->attr.ctime = now();
  dir.entries.erase(it);
  dir.attr.mtime = dir.attr.ctime = now();
  return 0;
}

int Tree::rmdir(Node& dir, const std::string& name) {
  const auto it = dir.entries.find(name);
  if (it == dir.entries.end()) return ENOENT;
  if (!it->second->isDirectory()) return ENOTDIR;
  if (!it->second->entries.empty()) return ENOTEMPTY;
  it->second->name.clear();
  dir.entries.erase(it);
  dir.attr.mtime = dir.attr.ctime = now();
  return 0;
}

int Tree::rename(Node& from, const std::string& name, Node& to, const std::string& newName, bool noReplace) {
  const auto it = from.entries.find(name);
  if (it == from.entries.end()) return ENOENT;
  const std::shared_ptr<Node> moved = it->second;
  // A directory may not move below itself.
  for (auto up = all_.at(to.ino).lock(); up; up = up->parent.lock()) {
    if (up == moved) return EINVAL;
    if (up == root_) break;
  }
  if (const auto target = lookup(to, newName)) {
    // Both names already point at the same node, so nothing changes.
    if (target == moved) return 0;
    if (noReplace) return EEXIST;
    if (moved->isDirectory() && !target->isDirectory()) return ENOTDIR;
    if (!moved->isDirectory() && target->isDirectory()) return EISDIR;
    if (target->isDirectory() && !target->entries.empty()) return ENOTEMPTY;
    // The target's entry itself is overwritten by `name` below rather than erased here.
    target->name.clear();
  }
  from.entries.erase(it);
  from.attr.mtime = from.attr.ctime = now();
  this->name(to, newName, moved);
  moved->attr.ctime = now();
  return 0;
}

int Tree::write(Node& file, std::uint64_t offset, const char* bytes, std::size_t size) {
  if (!file.isRegular()) return EINVAL;
  // A gap past the end is filled with zero bytes: with 3 bytes held, writing 2 at offset 5 resizes
  // to 7, and bytes 3 and 4 are '\0'.
  if (offset + size > file.data.size()) file.data.resize(offset + size);
  file.data.replace(offset, size, bytes, size);
  file.attr.mtime = file.attr.ctime = now();
  return 0;
}

int Tree::truncate(Node& file, std::uint64_t size) {
  if (file.isDirectory()) return EISDIR;
  if (!file.isRegular()) return EINVAL;
  file.data.resize(size);
  file.attr.mtime = file.attr.ctime = now();
  return 0;
}

void Tree::touch(Node& n) { n.attr.ctime = now(); }

void Tree::flush(Node& n) {
  if (n.isDirectory()) {
    if (!policy_.directories) return;
    n.keptEntries = n.entries;
  } else {
    if (!policy_.files) return;
    n.keptData = n.data;
  }
  // Attributes are kept only when the node's kind of flush is honoured.
  n.keptAttr = n.attr;
}

std::size_t Tree::cut() {
  std::size_t dropped = 0;
  for (auto it = all_.begin(); it != all_.end();) {
    const auto n = it->second.lock();
    if (!n) {
      it = all_.erase(it);
      continue;
    }
    ++it;
    // Only mode, uid and gid count as a change, although times are restored too; entry maps
    // compare by node identity.
    if (!sameAttributes(n->attr, n->keptAttr) || n->data != n->keptData || n->entries != n->keptEntries) ++dropped;
    n->attr = n->keptAttr;
    n->data = n->keptData;
    n->entries = n->keptEntries;
  }
  // Names and parents still describe the pre-cut entries until this runs.
  relink();
  return dropped;
}

void Tree::relink() {
  for (const auto& [ino, weak] : all_) {
    if (const auto n = weak.lock()) {
      n->name.clear();
      n->parent.reset();
    }
  }
  // From the root down: what no directory names has no name.
  std::vector<std::shared_ptr<Node>> pending{root_};
  while (!pending.empty()) {
    const auto dir = pending.back();
    pending.pop_back();
    for (const auto& [childName, child] : dir->entries) {
      // When kept entries name a node in two directories, the first directory popped wins.
      if (!child->name.empty()) continue;  // named twice (a rename kept in one directory only)
      child->name = childName;
      child->parent = dir;
      if (child->isDirectory()) pending.push_back(child);
    }
  }
}

Tree Tree::copy() const {
  // The constructor makes a throwaway root; clearing `all_` forgets it.
  Tree out(root_->attr, policy_);
  out.all_.clear();
  std::unordered_map<const Node*, std::shared_ptr<Node>> copies;
  std::vector<std::pair<const Node*, std::shared_ptr<Node>>> pending;
  auto dup = [&](const std::shared_ptr<Node>& n) {
    auto& c = copies[n.get()];
    if (!c) {
      // A shallow copy whose child pointers are rewritten below.
      c = std::make_shared<Node>(*n);
      out.all_[c->ino] = c;
      pending.emplace_back(n.get(), c);
    }
    return c;
  };
  out.root_ = dup(root_);
  while (!pending.empty()) {
    const std::shared_ptr<Node> c = pending.back().second;
    pending.pop_back();
    // Kept-only children, such as unlinked but unflushed files, are copied too.
    for (auto* entries : {&c->entries, &c->keptEntries}) {
      for (auto& [childName, child] : *entries) child = dup(child);
    }
  }
  out.nextIno_ = nextIno_;
  out.relink();
  return out;
}

void Tree::restore(const Tree& saved) {
  const std::uint64_t next = nextIno_;
  *this = saved.copy();
  // Keeps the higher counter: copied at 5, two nodes made (5 and 6, counter 7), restoring gives
  // max(7, 5) = 7, so 5 and 6 are not reused.
  nextIno_ = std::max(next, nextIno_);
}

std::string Tree::pathOf(const Node& n) const {
  if (n.ino == root_->ino) return "/";
  std::string path;
  for (const Node* at = &n; at->ino != root_->ino;) {
    if (at->name.empty()) return "(unnamed)";
    path.insert(0, "/" + at->name);
    const auto up = at->parent.lock();
    if (!up) return "(unnamed)";
    at = up.get();
  }
  return path;
}

std::shared_ptr<Node> Tree::seed(Node& dir, const std::string& name, const Attributes& attr, const std::string& data) {
  auto n = make(attr);
  // Overwrites the times `make` set, so the seed keeps its given times.
  n->attr = n->keptAttr = attr;
  n->data = n->keptData = data;
  this->name(dir, name, n);
  // Copies the whole current map, so any unflushed names in `dir` become kept as well.
  dir.keptEntries = dir.entries;
  return n;
}

std::string contentHash(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest nibble into the last character, giving 16 digits with leading
  // zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = Hex[h & 0xF];
  return out;
}

}  // namespace powercut
