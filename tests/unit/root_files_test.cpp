/*
 * Tests the helpers that keep root-owned files. They check path safety across many kinds of entry,
 * create a single directory level, write atomically with exact modes, hold a daemon lock, remove a
 * control socket, and read with a size limit. Most tests build entries inside the RootTreeTest
 * scratch tree and compare each operation's Error with an expected outcome. Two tests fork a child
 * process and use pipes to collect its result and to control its timing: one holds the daemon
 * lock, the other writes into a private tmpfs that fills up. readBounded runs without the fixture,
 * in its own mkdtemp directory.
 */
#include "mactun/root_files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mactun/system_calls.hpp"
#include "root_tree_fixture.hpp"

namespace mactun {
namespace {

using testing::RootTreeTest;

// A non-zero id used both as the owning user and as the group of entries that root must not trust.
// The chown calls assert success, so these tests expect to run with the privilege to give files
// away.
constexpr uid_t OtherUser = 501;

// Binds a Unix stream socket to create a socket entry at p. The descriptor closes when fd goes out
// of scope, but the entry stays on disk. A failed ASSERT returns only from this function, so
// callers check HasFatalFailure.
void makeSocketFile(const std::string& p) {
  auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zero-filled, so a path strictly shorter than sun_path keeps a terminating NUL after
  // the copy.
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, p.data(), p.size());
  ASSERT_EQ(::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // Independent of the test process's umask, so the socket is caught for its type only.
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
}

// System errors carry a prefix before this text, so checks compare only the end of the message.
std::string systemText(int errnum) { return std::strerror(errnum); }

// What one operation must answer for one path.
struct Want {
  // Ok, Unsafe and WrongType compare fixed messages; SystemError compares an errno.
  enum Kind { Ok, Unsafe, WrongType, SystemError } kind = Ok;
  int errnum = 0;
};
constexpr Want Ok{Want::Ok};
constexpr Want Unsafe{Want::Unsafe};
constexpr Want WrongType{Want::WrongType};
constexpr Want sysErr(int errnum) { return Want{Want::SystemError, errnum}; }

// Unsafe and WrongType must match the whole text, including the path. A system error is matched by
// its errno and by the strerror suffix only, because the prefix varies.
void expectOutcome(const Error& err, const Want& want, const std::string& p) {
  switch (want.kind) {
    case Want::Ok:
      EXPECT_FALSE(err) << err.text();
      break;
    case Want::Unsafe:
      EXPECT_EQ(err.text(), "unsafe root-owned path: " + p);
      break;
    case Want::WrongType:
      EXPECT_EQ(err.text(), "unexpected file type: " + p);
      break;
    case Want::SystemError:
      EXPECT_TRUE(err.is(want.errnum)) << "got: " << err.text();
      EXPECT_TRUE(err.text().ends_with(systemText(want.errnum))) << err.text();
      break;
  }
}

class RootFilesTest : public RootTreeTest {};

// Each kind of path against every operation that checks paths. Directory kinds are used as
// directories (and as the parent of an atomic write), file kinds as files (and as its target).
TEST_F(RootFilesTest, PathChecksAcrossKindsOfPath) {
  // One expected outcome per operation, in the order the loop calls them: rootFile,
  // ensureRootDirectory, atomicRootWrite, daemonLock.
  struct Kind {
    const char* name;
    bool directory;
    std::function<void(const std::string&, const std::string&)> make;  // (path, safe sibling)
    Want rootFile, ensureDirectory, atomicWrite, lock;
  };
  // mkdir's mode is cut by the umask, while chmod's is not, so the chmod makes the final mode
  // exactly the one asked for.
  const auto directoryWithMode = [](mode_t mode) {
    return [mode](const std::string& p, const std::string&) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  // The lock column differs from the others: any directory gives EISDIR, a link gives ELOOP and a
  // socket ENXIO. A setgid directory whose group is another user's still counts as safe, since its
  // group has no write bit.
  const Kind kinds[] = {
      {"safe directory", true, directoryWithMode(0755), Ok, Ok, Ok, sysErr(EISDIR)},
      {"setgid directory of another group", true,
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), 0, OtherUser), 0);
         ASSERT_EQ(::chmod(p.c_str(), 02755), 0);
       },
       Ok, Ok, Ok, sysErr(EISDIR)},
      {"safe regular file", false,
       [](const std::string& p, const std::string&) { RootTreeTest::writeFile(p, "old", 0644); },
       Ok, WrongType, Ok, Ok},
      {"directory mode 0775", true, directoryWithMode(0775), Unsafe, Unsafe, Unsafe, sysErr(EISDIR)},
      {"directory mode 0757", true, directoryWithMode(0757), Unsafe, Unsafe, Unsafe, sysErr(EISDIR)},
      {"directory of another user", true,
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         ASSERT_EQ(::chown(p.c_str(), OtherUser, OtherUser), 0);
       },
       Unsafe, Unsafe, Unsafe, sysErr(EISDIR)},
      {"file of another user", false,
       [](const std::string& p, const std::string&) {
         RootTreeTest::writeFile(p, "old", 0600);
         ASSERT_EQ(::chown(p.c_str(), OtherUser, OtherUser), 0);
       },
       Unsafe, Unsafe, Unsafe, Unsafe},
      {"root's link to a safe file", false,
       [](const std::string& p, const std::string& sibling) {
         RootTreeTest::writeFile(sibling, "old", 0600);
         ASSERT_EQ(::symlink(sibling.c_str(), p.c_str()), 0);
       },
       Unsafe, Unsafe, Unsafe, sysErr(ELOOP)},
      {"root's link to a safe directory", true,
       [](const std::string& p, const std::string& sibling) {
         ASSERT_EQ(::mkdir(sibling.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(sibling.c_str(), p.c_str()), 0);
       },
       Unsafe, Unsafe, Unsafe, sysErr(ELOOP)},
      {"socket", false, [](const std::string& p, const std::string&) { makeSocketFile(p); },
       WrongType, WrongType, WrongType, sysErr(ENXIO)},
      {"named pipe", false,
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       WrongType, WrongType, WrongType, WrongType},
  };

  // Gives each case fresh, distinct names for its path and its sibling, so no case sees another's
  // leftovers.
  int n = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string p = path("case" + std::to_string(n));
    const std::string sibling = path("target" + std::to_string(n));
    ++n;
    kind.make(p, sibling);
    // An ASSERT inside make only leaves that lambda, so a failed setup has to end the test here.
    if (HasFatalFailure()) return;
    struct stat before {};
    // lstat looks at a link itself rather than at its target, so the type compared at the end is
    // the link's.
    ASSERT_EQ(::lstat(p.c_str(), &before), 0);

    expectOutcome(rootFile(p, kind.directory), kind.rootFile, p);
    expectOutcome(ensureRootDirectory(p), kind.ensureDirectory, p);

    // For directory kinds the write goes into a file inside them, so the verdict is really about
    // that directory as a parent.
    const std::string target = kind.directory ? p + "/journal" : p;
    expectOutcome(atomicRootWrite(target, "new", 0600), kind.atomicWrite, p);
    // A refused write must leave an existing regular file with its old bytes.
    if (kind.atomicWrite.kind == Want::Ok) {
      EXPECT_EQ(readFile(target), "new");
    } else if (!kind.directory && S_ISREG(before.st_mode)) {
      EXPECT_EQ(readFile(p), "old");
    }
    // Success or failure alike must leave no temporary file behind.
    EXPECT_EQ(leftoverTempFiles(), std::vector<std::string>{});

    expectOutcome(daemonLock(p).error(), kind.lock, p);

    // No check replaced or retyped what was there.
    struct stat after {};
    // A successful atomic write may put a new entry in place, so the inode is compared only when
    // the write was refused.
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    if (kind.atomicWrite.kind != Want::Ok) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// The bool says whether a directory is wanted; each kind used in the other role is refused. A
// missing path gives a not-found error that names it.
TEST_F(RootFilesTest, RootFileNeedsTheWantedKindAndAnExistingPath) {
  const std::string dir = path("dir");
  const std::string file = path("file");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  writeFile(file, "x", 0600);

  EXPECT_EQ(rootFile(dir, false).text(), "unexpected file type: " + dir);
  EXPECT_EQ(rootFile(file, true).text(), "unexpected file type: " + file);

  const std::string missing = path("missing");
  const Error err = rootFile(missing, false);
  EXPECT_TRUE(err.notFound()) << err.text();
  EXPECT_NE(err.text().find(missing), std::string::npos) << err.text();
}

// Only the last component is created: a missing parent gives not-found, and the parent is not made
// on the way.
TEST_F(RootFilesTest, EnsureRootDirectoryCreatesOneLevelOnly) {
  const std::string created = path("state");
  EXPECT_FALSE(ensureRootDirectory(created));
  struct stat st {};
  ASSERT_EQ(::lstat(created.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);

  const Error deep = ensureRootDirectory(path("missing/state"));
  EXPECT_TRUE(deep.notFound()) << deep.text();
  EXPECT_FALSE(exists(path("missing")));
}

// An existing directory keeps 0700 and is not reset to another mode.
TEST_F(RootFilesTest, EnsureRootDirectoryKeepsTheModeOfAnExistingDirectory) {
  const std::string dir = path("state");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_FALSE(ensureRootDirectory(dir));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Restores the previous umask at scope end, including when an ASSERT leaves the test early.
class UmaskOverride {
 public:
  explicit UmaskOverride(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(RootFilesTest, AtomicWriteReplacesWholeFileWithExactBitsWhateverTheUmask) {
  // With mask 0777, every permission bit of a newly created file would be cleared, so exact modes
  // show that the write sets them explicitly.
  const UmaskOverride mask(0777);
  const std::string target = path("recovery.json");
  writeFile(target, std::string(4096, 'o'), 0600);

  struct Case { std::string contents; mode_t mode; };
  // The cases write a shorter text over 4096 bytes (no stale tail may remain), then an empty file,
  // then one much larger, and then return from 0755 to 0600.
  const Case cases[] = {{"short", 0600}, {"", 0644}, {std::string(100000, 'n'), 0755}, {"back", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_FALSE(atomicRootWrite(target, c.contents, c.mode));
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readFile(target), c.contents);
    EXPECT_EQ(leftoverTempFiles(), std::vector<std::string>{});
  }
}

TEST_F(RootFilesTest, AtomicWriteOntoDirectoryOrIntoMissingDirectoryLeavesNothing) {
  const std::string dirTarget = path("recovery.json");
  ASSERT_EQ(::mkdir(dirTarget.c_str(), 0755), 0);
  EXPECT_EQ(atomicRootWrite(dirTarget, "x", 0600).text(), "unexpected file type: " + dirTarget);

  const Error missing = atomicRootWrite(path("missing/recovery.json"), "x", 0600);
  EXPECT_TRUE(missing.notFound()) << missing.text();

  EXPECT_EQ(leftoverTempFiles(), std::vector<std::string>{});
}

// A write that fails half-way for real: a tiny tmpfs fills up. The mount lives in a private
// mount namespace of a child process, so nothing outside the child ever sees it.
TEST_F(RootFilesTest, AtomicWriteOnFullDiskFailsAndLeavesNoTemporaryFile) {
#if !defined(__linux__)
  // A Mac has no private mount namespace: a small disk would be the whole machine's.
  GTEST_SKIP() << "needs a private mount namespace (Linux)";
#else
  // Marks a child that could not set up its mount, so the parent skips rather than fails.
  constexpr int CannotMount = 77;
  const std::string mountPoint = path("small");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  auto report = makePipe();
  ASSERT_TRUE(report.ok());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps only the write end of the report pipe.
    report->read.reset();
    const auto say = [&](const std::string& text) {
      [[maybe_unused]] auto n = ::write(report->write.get(), text.data(), text.size());
    };
    // The new mount namespace is made recursively private so that the tmpfs mount does not
    // propagate out to the parent. The 1 MiB write below is far past the 64 KiB size limit.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      say(std::strerror(errno));
      ::_exit(CannotMount);
    }
    const std::string target = mountPoint + "/recovery.json";
    const Error err = atomicRootWrite(target, std::string(1 << 20, 'x'), 0600);
    say(err.text());
    // Clean means neither the target nor any entry with the temporary prefix was left in the
    // mount.
    bool clean = !exists(target);
    if (DIR* d = ::opendir(mountPoint.c_str())) {
      while (const dirent* entry = ::readdir(d)) {
        if (std::string_view(entry->d_name).starts_with(TempFilePrefix)) clean = false;
      }
      ::closedir(d);
    }
    ::_exit(err.is(ENOSPC) && clean ? 0 : 1);
  }

  // Once the parent's copy of the write end is closed, the read loop sees end of stream as soon as
  // the child exits.
  report->write.reset();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report->read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A skip only for a setup failure: any other exit status is judged below.
  if (WEXITSTATUS(status) == CannotMount) GTEST_SKIP() << "cannot mount a private tmpfs here: " << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "atomic write said: " << text;
  EXPECT_TRUE(text.ends_with(systemText(ENOSPC))) << text;
#endif
}

// The lock file is root's with mode 0600 and its descriptor is close-on-exec. A second daemonLock
// in the same process is refused with EWOULDBLOCK. Once the first is reset the lock can be taken
// again, and the file stays in place.
TEST_F(RootFilesTest, DaemonLockCreatesRootOnlyFileAndIsCloseOnExec) {
  const std::string lockPath = path("daemon.lock");
  auto lock = daemonLock(lockPath);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(::fcntl(lock->get(), F_GETFD) & FD_CLOEXEC, 0);

  // Holding means holding against every other opener, even in this process.
  auto second = daemonLock(lockPath);
  EXPECT_TRUE(second.error().is(EWOULDBLOCK)) << second.error().text();
  lock->reset();
  EXPECT_TRUE(daemonLock(lockPath).ok());
  EXPECT_TRUE(exists(lockPath));
}

// The ready pipe carries the child's y or n once it holds the lock. The release pipe keeps the
// child alive until the parent closes its write end.
TEST_F(RootFilesTest, DaemonLockHeldByAnotherProcessFailsAtOnceUntilItExits) {
  const std::string lockPath = path("daemon.lock");
  auto ready = makePipe();
  auto release = makePipe();
  ASSERT_TRUE(ready.ok() && release.ok());

  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Each side closes the ends it does not use, so a read sees end of stream when the other side
    // closes.
    ready->read.reset();
    release->write.reset();
    auto lock = daemonLock(lockPath);
    const char answer = lock.ok() ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready->write.get(), &answer, 1);
    char ignored;
    [[maybe_unused]] auto r = ::read(release->read.get(), &ignored, 1);  // until the parent lets go
    ::_exit(0);
  }
  ready->write.reset();
  release->read.reset();

  char answer = 0;
  ASSERT_EQ(::read(ready->read.get(), &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  // The attempt must fail at once with EWOULDBLOCK, not wait for the holder.
  auto blocked = daemonLock(lockPath);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().text().ends_with(systemText(EWOULDBLOCK))) << blocked.error().text();

  // The child's read now returns 0 and the child exits, which lets the lock go.
  release->write.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  // The lock becomes free only after the child is reaped.
  auto after = daemonLock(lockPath);
  EXPECT_TRUE(after.ok()) << after.error().text();
}

// A missing path counts as removed. Only a socket entry itself is deleted; a file, a directory or
// a link to a socket is refused and kept.
TEST_F(RootFilesTest, RemoveOwnedSocketRemovesOnlySockets) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool wantError;
    bool wantGone;
  };
  const std::string realSocket = path("real.sock");
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, false, true},
      {"socket", [](const std::string& p) { makeSocketFile(p); }, false, true},
      {"regular file", [](const std::string& p) { RootTreeTest::writeFile(p, "keep", 0600); }, true, false},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, true, false},
      {"link to a socket",
       [&](const std::string& p) {
         makeSocketFile(realSocket);
         ASSERT_EQ(::symlink(realSocket.c_str(), p.c_str()), 0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one name, which remove_all clears at the end of each pass.
    const std::string p = path("control.sock");
    c.make(p);
    if (HasFatalFailure()) return;
    const Error err = removeOwnedSocket(p);
    if (c.wantError) {
      EXPECT_EQ(err.text(), "unexpected helper socket path");
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_EQ(exists(p), !c.wantGone);
    std::error_code ignored;
    std::filesystem::remove_all(p, ignored);
  }
  // Refusing the link also left the socket it points to.
  EXPECT_TRUE(exists(realSocket));
}

// The journal and the helper executable are read through readBounded: a file of exactly the
// limit is whole, one byte more is refused with the caller's text, and a file whose size the
// system does not report (under /proc, or a pipe) is read to its end all the same.
TEST(ReadBounded, LimitTooLargeAndReadFailures) {
  // This test runs without the fixture and so makes its own temporary directory.
  char pattern[] = "/tmp/mactun-bounded-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;

  struct Case {
    const char* name;
    std::string path;      // opened for the read; written first when `contents` is set
    std::optional<std::string> contents;
    std::size_t limit;
    std::optional<std::string> want;  // the bytes; nullopt: the error text below
    std::string error;
    bool pipe = false;  // `path` is a named pipe, `contents` written into it as it is read
  };
  // 200 KiB, which is more than one read's buffer.
  const std::string big(200 * 1024, 'b');  // past the first chunk of a reader that grows
  const std::string fifo = directory + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::vector<Case> cases = {
      {"empty", directory + "/empty", "", 4, "", ""},
      {"exactly the limit", directory + "/exact", "abcd", 4, "abcd", ""},
      {"one byte over", directory + "/over", "abcde", 4, std::nullopt, "journal too large"},
      {"large, exactly the limit", directory + "/big", big, big.size(), big, ""},
      {"large, one byte over", directory + "/big", big, big.size() - 1, std::nullopt, "journal too large"},
      {"a pipe, large, exactly the limit", fifo, big, big.size(), big, "", true},
      {"a pipe, large, one byte over", fifo, big, big.size() - 1, std::nullopt, "journal too large", true},
      {"a directory", directory, std::nullopt, 4, std::nullopt,
       "read " + directory + ": " + std::strerror(EISDIR)},
  };
#if defined(__linux__)
  // A regular file that reports its size as 0.
  const std::string cmdline = [] {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }();
  ASSERT_FALSE(cmdline.empty());
  cases.push_back({"size not reported", "/proc/self/cmdline", std::nullopt, cmdline.size(), cmdline, ""});
  cases.push_back({"size not reported, over", "/proc/self/cmdline", std::nullopt, cmdline.size() - 1,
                   std::nullopt, "journal too large"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread writer;
    if (c.pipe) {
      // Each case reads every byte written, so the writer always ends, and closing its end
      // ends the pipe.
      writer = std::thread([&c] {
        const UniqueFD in(::open(c.path.c_str(), O_WRONLY | O_CLOEXEC));
        const std::string& bytes = *c.contents;
        for (std::size_t at = 0; in.valid() && at < bytes.size();) {
          const ssize_t n = ::write(in.get(), bytes.data() + at, bytes.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      });
    } else if (c.contents) {
      std::ofstream(c.path, std::ios::binary | std::ios::trunc) << *c.contents;
    }
    // For the pipe, this open blocks until the writer thread opens the other end.
    const UniqueFD fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    // Saved right after open, so a failed open can be explained in the assertion below.
    const int openError = errno;
    std::optional<Result<std::string>> read;
    if (fd) read = readBounded(fd.get(), c.limit, "journal too large", "read " + c.path);
    // The join comes before any ASSERT, because leaving with a thread still joinable would end the
    // process.
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(read.has_value()) << std::strerror(openError);
    if (c.want) {
      ASSERT_TRUE(read->ok()) << read->error().text();
      EXPECT_EQ(**read, *c.want);
    } else {
      ASSERT_FALSE(read->ok());
      EXPECT_EQ(read->error().text(), c.error);
    }
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace mactun
