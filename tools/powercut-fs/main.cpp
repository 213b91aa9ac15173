// powercut-fs: a FUSE file system that loses, on command, every change not yet flushed, as a
// power cut does to a drive whose cache is lost. Mounted over a directory, it starts with a copy
// of what lies there (kept as on a drive) and serves every operation from memory; each file's
// and each directory's unflushed changes stay apart (model.hpp).
//
// Every operation that changes something is numbered and logged (one JSON object each), so that
// a test can name the point it cut at; a run of writes to one file at consecutive offsets, which
// the kernel makes of one large write call, is one operation. The file system can be told to
// stop just before an operation, or just after a flush before the caller learns of it: it then
// serves nothing until the `cut` command, which drops every unflushed change and fails the
// operation it was holding. The test kills the writers in between, as the power cut does.
//
// usage: powercut-fs MOUNTPOINT --control SOCKET [--stop-before N | --stop-after N]
//                    [--ignore-file-flush] [--ignore-directory-flush]
// The control socket takes one command a connection, a line, and answers one JSON line:
//   status           {"stopped":BOOL,"operations":N,"at":OPERATION|null}
//   cut              {"dropped":NODES}: drops every unflushed change; lets a held operation fail
//   log              {"log":[OPERATION...]}
//   arm before N | arm after N | arm none      where the next run stops
//   checkpoint NAME  remembers the whole drive, both views, with its operation count and log
//   restore NAME     goes back to it (nothing may be held; the writers must be gone)
// It prints "mounted" on standard output once it serves, and unmounts at SIGTERM or SIGINT.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "model.hpp"

namespace powercut {
namespace {

using Json = nlohmann::ordered_json;

// A descriptor with one owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Options {
  std::string mountpoint;
  std::string control;
  std::optional<std::uint64_t> stopBefore, stopAfter;
  FlushPolicy policy;
};

Attributes attributesOf(const struct stat& st) {
  Attributes a;
  a.mode = st.st_mode;
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.atime = st.st_atim;
  a.mtime = st.st_mtim;
  a.ctime = st.st_ctim;
  return a;
}

// The contents of the directory below the mount, as a drive that holds them.
bool seedFrom(Tree& tree, Node& dir, int dirFD) {
  // The listing reads a duplicate, which closedir closes.
  const int copy = ::fcntl(dirFD, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::string data;
    if (S_ISREG(st.st_mode)) {
      Fd file(::openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() < 0) return false;
      char buf[65536];
      for (ssize_t n; (n = ::read(file.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
      }
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlinkat(dirFD, name.c_str(), buf, sizeof buf);
      if (n < 0) return false;
      data.assign(buf, static_cast<std::size_t>(n));
    } else if (!S_ISDIR(st.st_mode)) {
      continue;  // sockets, pipes, devices: not kept on a drive here
    }
    auto node = tree.seed(dir, name, attributesOf(st), data);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !seedFrom(tree, *node, sub.get())) return false;
    }
  }
  return true;
}

class FileSystem {
 public:
  FileSystem(Tree tree, const Options& options) : tree_(std::move(tree)), options_(options) {
    known_[FUSE_ROOT_ID] = {tree_.root(), 1};
  }

  void attach(fuse_session* se) { se_ = se; }

  // --- the operations -------------------------------------------------------------------
  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::unique_lock lock(mutex_);
    const auto dir = find(parent);
    if (!dir) return (void)fuse_reply_err(req, ENOENT);
    const auto child = tree_.lookup(*dir, name);
    if (!child) return (void)fuse_reply_err(req, ENOENT);
    replyEntry(req, child);
  }

  void forget(fuse_ino_t ino, std::uint64_t n) {
    std::unique_lock lock(mutex_);
    forgetLocked(ino, n);
  }

  void forgetMulti(std::size_t count, fuse_forget_data* forgets) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) forgetLocked(forgets[i].ino, forgets[i].nlookup);
  }

  void getattr(fuse_req_t req, fuse_ino_t ino) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    const struct stat st = statOf(*n);
    fuse_reply_attr(req, &st, 0);
  }

  void setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    Json record{{"op", "setattr"}, {"path", tree_.pathOf(*n)}};
    if (toSet & FUSE_SET_ATTR_MODE) record["mode"] = octal(attr->st_mode & 07777);
    if (toSet & FUSE_SET_ATTR_UID) record["uid"] = attr->st_uid;
    if (toSet & FUSE_SET_ATTR_GID) record["gid"] = attr->st_gid;
    if (toSet & FUSE_SET_ATTR_SIZE) record["size"] = attr->st_size;
    const Step step = begin(req, std::move(record), lock);
    if (!step.go) return (void)fuse_reply_err(req, EIO);
    int err = 0;
    if (toSet & FUSE_SET_ATTR_SIZE) err = tree_.truncate(*n, static_cast<std::uint64_t>(attr->st_size));
    if (err == 0) {
      if (toSet & FUSE_SET_ATTR_MODE) n->attr.mode = (n->attr.mode & S_IFMT) | (attr->st_mode & 07777);
      if (toSet & FUSE_SET_ATTR_UID) n->attr.uid = attr->st_uid;
      if (toSet & FUSE_SET_ATTR_GID) n->attr.gid = attr->st_gid;
      if (toSet & FUSE_SET_ATTR_ATIME) n->attr.atime = attr->st_atim;
      if (toSet & FUSE_SET_ATTR_MTIME) n->attr.mtime = attr->st_mtim;
      tree_.touch(*n);
    }
    if (!end(step, lock)) return (void)fuse_reply_err(req, EIO);
    if (err != 0) return (void)fuse_reply_err(req, err);
    const struct stat st = statOf(*n);
    fuse_reply_attr(req, &st, 0);
  }

  void readlink(fuse_req_t req, fuse_ino_t ino) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n || !S_ISLNK(n->attr.mode)) return (void)fuse_reply_err(req, EINVAL);
    fuse_reply_readlink(req, n->data.c_str());
  }

  void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    make(req, parent, name, S_IFDIR | (mode & 07777), "mkdir", nullptr);
  }

  void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    make(req, parent, name, S_IFREG | (mode & 07777), "create", fi);
  }

  void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    std::unique_lock lock(mutex_);
    const auto dir = find(parent);
    if (!dir) return (void)fuse_reply_err(req, ENOENT);
    const Step step = begin(req, {{"op", "symlink"}, {"path", childPath(*dir, name)}, {"target", target}}, lock);
    if (!step.go) return (void)fuse_reply_err(req, EIO);
    std::shared_ptr<Node> made;
    const int err = tree_.symlink(*dir, name, target, callerAttributes(req, 0), made);
    if (!end(step, lock)) return (void)fuse_reply_err(req, EIO);
    if (err != 0) return (void)fuse_reply_err(req, err);
    replyEntry(req, made);
  }

  void unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    std::unique_lock lock(mutex_);
    const auto dir = find(parent);
    if (!dir) return (void)fuse_reply_err(req, ENOENT);
    const Step step = begin(req, {{"op", directory ? "rmdir" : "unlink"}, {"path", childPath(*dir, name)}}, lock);
    if (!step.go) return (void)fuse_reply_err(req, EIO);
    const int err = directory ? tree_.rmdir(*dir, name) : tree_.unlink(*dir, name);
    if (!end(step, lock)) return (void)fuse_reply_err(req, EIO);
    fuse_reply_err(req, err);
  }

  void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    std::unique_lock lock(mutex_);
    const auto from = find(parent);
    const auto to = find(newParent);
    if (!from || !to) return (void)fuse_reply_err(req, ENOENT);
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
    Json record{{"op", "rename"}, {"path", childPath(*from, name)}, {"to", childPath(*to, newName)}};
    if (const auto moved = tree_.lookup(*from, name); moved && moved->isRegular()) {
      record["size"] = moved->data.size();
      record["hash"] = contentHash(moved->data);
    }
    const Step step = begin(req, std::move(record), lock);
    if (!step.go) return (void)fuse_reply_err(req, EIO);
    const int err = tree_.rename(*from, name, *to, newName, (flags & RENAME_NOREPLACE) != 0);
    if (!end(step, lock)) return (void)fuse_reply_err(req, EIO);
    fuse_reply_err(req, err);
  }

  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (n->isDirectory() && (fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EISDIR);
    fi->fh = handle(n);
    fi->keep_cache = 0;  // every open reads afresh: after a cut the kernel's pages are stale
    fuse_reply_open(req, fi);
  }

  void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    const auto off = static_cast<std::size_t>(offset);
    if (off >= n->data.size()) return (void)fuse_reply_buf(req, nullptr, 0);
    fuse_reply_buf(req, n->data.data() + off, std::min(size, n->data.size() - off));
  }

  void write(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t offset) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    const auto off = static_cast<std::uint64_t>(offset);
    Step step;
    if (lastWrite_ && lastWrite_->ino == ino && lastWrite_->end == off && lastWrite_->seq == seq_) {
      // The same write call, continued: one operation.
      step.seq = seq_;
      step.go = true;
      log_.back()["size"] = log_.back()["size"].get<std::uint64_t>() + size;
    } else {
      step = begin(req, {{"op", "write"}, {"path", tree_.pathOf(*n)}, {"offset", off}, {"size", size}}, lock);
      if (!step.go) return (void)fuse_reply_err(req, EIO);
    }
    const int err = tree_.write(*n, off, bytes, size);
    lastWrite_ = LastWrite{ino, off + size, step.seq};
    if (err != 0) return (void)fuse_reply_err(req, err);
    fuse_reply_write(req, size);
  }

  void release(fuse_req_t req, fuse_file_info* fi) {
    std::unique_lock lock(mutex_);
    handles_.erase(fi->fh);
    fuse_reply_err(req, 0);
  }

  void fsync(fuse_req_t req, fuse_ino_t ino, bool directory) {
    std::unique_lock lock(mutex_);
    const auto n = find(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    const bool kept = n->isDirectory() ? options_.policy.directories : options_.policy.files;
    Json record{{"op", directory ? "fsyncdir" : "fsync"}, {"path", tree_.pathOf(*n)}, {"kept", kept}};
    if (n->isRegular()) {
      record["size"] = n->data.size();
      record["hash"] = contentHash(n->data);
    }
    const Step step = begin(req, std::move(record), lock, /*flush=*/true);
    if (!step.go) return (void)fuse_reply_err(req, EIO);
    tree_.flush(*n);
    if (!end(step, lock)) return (void)fuse_reply_err(req, EIO);
    fuse_reply_err(req, 0);
  }

  void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset) {
    std::unique_lock lock(mutex_);
    const auto dir = find(ino);
    if (!dir || !dir->isDirectory()) return (void)fuse_reply_err(req, ENOTDIR);
    std::vector<std::pair<std::string, const Node*>> all{{".", dir.get()}, {"..", dir.get()}};
    for (const auto& [name, child] : dir->entries) all.emplace_back(name, child.get());
    std::string buf(size, '\0');
    std::size_t used = 0;
    for (auto i = static_cast<std::size_t>(offset); i < all.size(); ++i) {
      struct stat st {};
      st.st_ino = all[i].second->ino;
      st.st_mode = all[i].second->attr.mode;
      const std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, all[i].first.c_str(), &st,
                                                 static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
  }

  void statfs(fuse_req_t req) {
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = st.f_bfree = st.f_bavail = 1 << 20;
    st.f_files = st.f_ffree = 1 << 20;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
  }

  // --- the control socket --------------------------------------------------------------
  std::string command(const std::string& line) {
    if (line == "status") {
      std::unique_lock lock(mutex_);
      Json out{{"stopped", stopped_}, {"operations", seq_}, {"at", stopped_ ? log_.back() : Json()}};
      return out.dump();
    }
    if (line == "log") {
      std::unique_lock lock(mutex_);
      return Json{{"log", log_}}.dump();
    }
    if (line == "cut") {
      std::vector<fuse_ino_t> inodes;
      std::size_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        dropped = tree_.cut();
        lastWrite_.reset();
        options_.stopBefore.reset();
        options_.stopAfter.reset();
        cut_ = true;
        for (const auto& [ino, entry] : known_) inodes.push_back(ino);
      }
      released_.notify_all();
      // The kernel's cached attributes and pages of every node it knows are stale now. Not under
      // the lock: the kernel may need a read answered to drop a page.
      for (const fuse_ino_t ino : inodes) fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
      return Json{{"dropped", dropped}}.dump();
    }
    if (line.starts_with("arm ")) {
      std::unique_lock lock(mutex_);
      const std::string how = line.substr(4, line.find(' ', 4) - 4);
      const std::string seq = line.size() > 4 + how.size() ? line.substr(5 + how.size()) : "";
      options_.stopBefore.reset();
      options_.stopAfter.reset();
      if (how == "before" && !seq.empty()) options_.stopBefore = std::stoull(seq);
      else if (how == "after" && !seq.empty()) options_.stopAfter = std::stoull(seq);
      else if (how != "none") return Json{{"error", "arm before N | after N | none"}}.dump();
      cut_ = false;
      return Json{{"armed", how}}.dump();
    }
    if (line.starts_with("checkpoint ")) {
      std::unique_lock lock(mutex_);
      saved_.insert_or_assign(line.substr(11), Saved{tree_.copy(), seq_, log_});
      return Json{{"checkpoint", line.substr(11)}, {"operations", seq_}}.dump();
    }
    if (line.starts_with("restore ")) {
      std::vector<fuse_ino_t> inodes;
      {
        std::unique_lock lock(mutex_);
        const auto it = saved_.find(line.substr(8));
        if (it == saved_.end()) return Json{{"error", "no checkpoint " + line.substr(8)}}.dump();
        if (stopped_) return Json{{"error", "an operation is held: cut first"}}.dump();
        tree_.restore(it->second.tree);
        seq_ = it->second.seq;
        log_ = it->second.log;
        lastWrite_.reset();
        for (auto& [ino, entry] : known_) {
          if (const auto n = tree_.node(ino)) entry.first = n;
          inodes.push_back(ino);
        }
      }
      for (const fuse_ino_t ino : inodes) fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
      return Json{{"restored", line.substr(8)}, {"operations", seq_}}.dump();
    }
    return Json{{"error", "unknown command: " + line}}.dump();
  }

  // Wakes a held operation when the session ends without a cut.
  void shutdown() {
    {
      std::unique_lock lock(mutex_);
      cut_ = true;
    }
    released_.notify_all();
  }

 private:
  struct Step {
    std::uint64_t seq = 0;
    bool go = false;
  };
  struct Saved {
    Tree tree;
    std::uint64_t seq;
    std::vector<Json> log;
  };
  struct LastWrite {
    fuse_ino_t ino;
    std::uint64_t end;
    std::uint64_t seq;
  };

  static std::string octal(unsigned mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
  }

  std::shared_ptr<Node> find(fuse_ino_t ino) {
    const auto it = known_.find(ino);
    return it != known_.end() ? it->second.first : tree_.node(ino);
  }

  std::string childPath(const Node& dir, const char* name) const {
    const std::string base = tree_.pathOf(dir);
    return (base == "/" ? "" : base) + "/" + name;
  }

  Attributes callerAttributes(fuse_req_t req, mode_t mode) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    Attributes a;
    a.mode = mode;
    a.uid = ctx->uid;
    a.gid = ctx->gid;
    return a;
  }

  struct stat statOf(const Node& n) const {
    struct stat st {};
    st.st_ino = n.ino;
    st.st_mode = n.attr.mode;
    st.st_nlink = 1;
    if (n.isDirectory()) {
      st.st_nlink = 2;
      for (const auto& [name, child] : n.entries) st.st_nlink += child->isDirectory() ? 1 : 0;
    }
    st.st_uid = n.attr.uid;
    st.st_gid = n.attr.gid;
    st.st_size = static_cast<off_t>(n.isDirectory() ? 4096 : n.data.size());
    st.st_blksize = 4096;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim = n.attr.atime;
    st.st_mtim = n.attr.mtime;
    st.st_ctim = n.attr.ctime;
    return st;
  }

  void replyEntry(fuse_req_t req, const std::shared_ptr<Node>& n, fuse_file_info* fi = nullptr) {
    fuse_entry_param e{};
    e.ino = n->ino;
    e.generation = 1;
    e.attr = statOf(*n);
    e.attr_timeout = 0;  // the tree changes behind the kernel's back at a cut
    e.entry_timeout = 0;
    auto& entry = known_[n->ino];
    entry.first = n;
    ++entry.second;
    if (fi != nullptr) {
      fi->fh = handle(n);
      fi->keep_cache = 0;
      fuse_reply_create(req, &e, fi);
    } else {
      fuse_reply_entry(req, &e);
    }
  }

  void forgetLocked(fuse_ino_t ino, std::uint64_t n) {
    if (ino == FUSE_ROOT_ID) return;
    const auto it = known_.find(ino);
    if (it == known_.end()) return;
    if (it->second.second <= n) {
      known_.erase(it);
    } else {
      it->second.second -= n;
    }
  }

  std::uint64_t handle(const std::shared_ptr<Node>& n) {
    handles_[++nextHandle_] = n;
    return nextHandle_;
  }

  void make(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, const char* op, fuse_file_info* fi) {
    std::unique_lock lock(mutex_);
    const auto dir = find(parent);
    if (!dir) return (void)fuse_reply_err(req, ENOENT);
    const Step step = begin(req, {{"op", op}, {"path", childPath(*dir, name)}, {"mode", octal(mode & 07777)}}, lock);
    if (!step.go) return (void)fuse_reply_err(req, EIO);
    std::shared_ptr<Node> made;
    const int err = tree_.create(*dir, name, callerAttributes(req, mode), made);
    if (!end(step, lock)) return (void)fuse_reply_err(req, EIO);
    if (err != 0) return (void)fuse_reply_err(req, err);
    replyEntry(req, made, fi);
  }

  // Numbers and logs an operation that changes something, and holds it when it is the one to
  // stop before. `go` false: the power was cut meanwhile; the operation must fail.
  Step begin(fuse_req_t req, Json record, std::unique_lock<std::mutex>& lock, bool flush = false) {
    Step step;
    step.seq = ++seq_;
    lastWrite_.reset();
    Json numbered{{"seq", step.seq}};
    numbered.update(record);
    numbered["pid"] = fuse_req_ctx(req)->pid;
    numbered["flush"] = flush;
    log_.push_back(std::move(numbered));
    step.go = !(options_.stopBefore == step.seq && hold(lock));
    return step;
  }

  // After the operation acted: false when it is the one to stop after and the power was cut
  // before its caller learnt the outcome.
  bool end(const Step& step, std::unique_lock<std::mutex>& lock) {
    return !(options_.stopAfter == step.seq && hold(lock));
  }

  // Holds the calling operation, and with it every other (one request at a time), until the cut.
  bool hold(std::unique_lock<std::mutex>& lock) {
    stopped_ = true;
    while (!cut_ && !fuse_session_exited(se_)) released_.wait_for(lock, std::chrono::milliseconds(200));
    stopped_ = false;
    return true;
  }

  Tree tree_;
  Options options_;
  fuse_session* se_ = nullptr;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopped_ = false;
  bool cut_ = false;
  std::uint64_t seq_ = 0;
  std::optional<LastWrite> lastWrite_;
  std::vector<Json> log_;
  // Nodes the kernel holds, with its lookup count; open files.
  std::unordered_map<fuse_ino_t, std::pair<std::shared_ptr<Node>, std::uint64_t>> known_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Node>> handles_;
  std::uint64_t nextHandle_ = 0;
  std::map<std::string, Saved> saved_;
};

FileSystem* fs(fuse_req_t req) { return static_cast<FileSystem*>(fuse_req_userdata(req)); }

const fuse_lowlevel_ops Operations = [] {
  fuse_lowlevel_ops ops{};
  ops.init = [](void*, fuse_conn_info* conn) {
    // Writes reach us as they are made; reads see the tree as it is now.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { fs(req)->lookup(req, parent, name); };
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, std::uint64_t n) {
    fs(req)->forget(ino, n);
    fuse_reply_none(req);
  };
  ops.forget_multi = [](fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    fs(req)->forgetMulti(count, forgets);
    fuse_reply_none(req);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { fs(req)->getattr(req, ino); };
  ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    fs(req)->setattr(req, ino, attr, toSet);
  };
  ops.readlink = [](fuse_req_t req, fuse_ino_t ino) { fs(req)->readlink(req, ino); };
  ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    fs(req)->mkdir(req, parent, name, mode);
  };
  ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) { fs(req)->unlink(req, parent, name, false); };
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) { fs(req)->unlink(req, parent, name, true); };
  ops.symlink = [](fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    fs(req)->symlink(req, target, parent, name);
  };
  ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                  unsigned int flags) { fs(req)->rename(req, parent, name, newParent, newName, flags); };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->open(req, ino, fi); };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->open(req, ino, fi); };
  ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    fs(req)->create(req, parent, name, mode, fi);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
    fs(req)->read(req, ino, size, off);
  };
  ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size, off_t off, fuse_file_info*) {
    fs(req)->write(req, ino, buf, size, off);
  };
  ops.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
  ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fs(req)->release(req, fi); };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fs(req)->release(req, fi); };
  ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { fs(req)->fsync(req, ino, false); };
  ops.fsyncdir = [](fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { fs(req)->fsync(req, ino, true); };
  ops.readdir = [](fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
    fs(req)->readdir(req, ino, size, off);
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t) { fs(req)->statfs(req); };
  return ops;
}();

// Serves the control socket until it is shut down.
void serveControl(FileSystem& filesystem, int listener) {
  for (;;) {
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::string line;
    char c;
    while (::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
    const std::string answer = filesystem.command(line) + "\n";
    if (::write(conn.get(), answer.data(), answer.size()) < 0) continue;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: powercut-fs MOUNTPOINT --control SOCKET [--stop-before N | --stop-after N]\n"
               "                   [--ignore-file-flush] [--ignore-directory-flush]\n");
  return 64;
}

int run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--control" && hasValue) {
      options.control = argv[++i];
    } else if (a == "--stop-before" && hasValue) {
      options.stopBefore = std::stoull(argv[++i]);
    } else if (a == "--stop-after" && hasValue) {
      options.stopAfter = std::stoull(argv[++i]);
    } else if (a == "--ignore-file-flush") {
      options.policy.files = false;
    } else if (a == "--ignore-directory-flush") {
      options.policy.directories = false;
    } else if (a.starts_with("-") || !options.mountpoint.empty()) {
      return usage();
    } else {
      options.mountpoint = a;
    }
  }
  if (options.mountpoint.empty() || options.control.empty()) return usage();

  const Fd below(::open(options.mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat rootStat {};
  if (below.get() < 0 || ::fstat(below.get(), &rootStat) != 0) {
    std::fprintf(stderr, "powercut-fs: %s: %s\n", options.mountpoint.c_str(), std::strerror(errno));
    return 1;
  }
  Tree tree(attributesOf(rootStat), options.policy);
  if (!seedFrom(tree, *tree.root(), below.get())) {
    std::fprintf(stderr, "powercut-fs: cannot copy %s: %s\n", options.mountpoint.c_str(), std::strerror(errno));
    return 1;
  }
  FileSystem filesystem(std::move(tree), options);

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (options.control.size() >= sizeof addr.sun_path) return usage();
  std::memcpy(addr.sun_path, options.control.c_str(), options.control.size() + 1);
  ::unlink(options.control.c_str());
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    std::fprintf(stderr, "powercut-fs: control socket %s: %s\n", options.control.c_str(), std::strerror(errno));
    return 1;
  }

  // Root mounts directly; every user may enter, and the kernel checks permissions as on a drive.
  const char* fuseArgv[] = {"powercut-fs", "-o", "allow_other,default_permissions,fsname=powercut-fs,subtype=powercut"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuseArgv));
  fuse_session* se = fuse_session_new(&args, &Operations, sizeof Operations, &filesystem);
  if (se == nullptr) return 1;
  filesystem.attach(se);
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, options.mountpoint.c_str()) == 0) {
      std::thread control(serveControl, std::ref(filesystem), listener.get());
      std::printf("mounted\n");
      std::fflush(stdout);
      // A signal that ends the loop (its number is returned) is the normal way out.
      status = fuse_session_loop(se) >= 0 ? 0 : 1;
      filesystem.shutdown();
      fuse_session_unmount(se);
      ::shutdown(listener.get(), SHUT_RDWR);
      control.join();
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  ::unlink(options.control.c_str());
  return status;
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) { return powercut::run(argc, argv); }
