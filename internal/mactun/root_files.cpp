#include "mactun/root_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mactun/constants.hpp"
#include "mactun/full_flush.hpp"
#include "mactun/system_calls.hpp"

namespace mactun {
namespace {

// A taken temporary name is tried again with fresh randomness; with 64 random bits a second
// collision means something is wrong with the directory, not bad luck.
constexpr int TempNameAttempts = 100;

std::string withPath(std::string_view op, std::string_view path) {
  std::string text(op);
  text += ' ';
  text += path;
  return text;
}

Error sysError(int errnum, std::string_view op, std::string_view path) {
  return Error::sys(errnum, withPath(op, path));
}

Error unsafePath(std::string_view path) {
  return Error::msg("unsafe root-owned path: " + std::string(path));
}

// The directory that holds `path`, taken lexically: everything before the last slash, without
// trailing slashes. Not cleaned further, so that "a/../b" names the directory the kernel will
// resolve, whatever "a" is.
std::string parentDirectory(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string randomHex() {
  unsigned char bytes[8];
  ::arc4random_buf(bytes, sizeof bytes);
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += Hex[b >> 4];
    out += Hex[b & 0xF];
  }
  return out;
}

struct TempFile {
  UniqueFD fd;
  std::string path;
};

Result<TempFile> createTempFile(const std::string& dir) {
  std::string prefix = dir;
  if (prefix.back() != '/') prefix += '/';
  prefix += TempFilePrefix;
  int lastErrno = EEXIST;
  for (int attempt = 0; attempt < TempNameAttempts; ++attempt) {
    std::string name = prefix + randomHex();
    auto created = sys::open(name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0600);
    if (created.ok()) return TempFile{std::move(*created), std::move(name)};
    lastErrno = created.error().code();
    if (lastErrno != EEXIST) return created.error();
  }
  return sysError(lastErrno, "create temporary file in", dir);
}

// Removes the temporary name when the write ends, however it ends; after a successful rename
// the name is already gone and the failed unlink is ignored.
class TempNameRemover {
 public:
  explicit TempNameRemover(std::string path) : path_(std::move(path)) {}
  TempNameRemover(const TempNameRemover&) = delete;
  TempNameRemover& operator=(const TempNameRemover&) = delete;
  ~TempNameRemover() { static_cast<void>(sys::unlink(path_)); }

 private:
  std::string path_;
};

Error writeAll(int fd, std::string_view contents, std::string_view path) {
  const std::string what = withPath("write", path);
  while (!contents.empty()) {
    const std::size_t n = MACTUN_TRY(sys::write(fd, contents.data(), contents.size(), what));
    if (n == 0) return Error::coded(EIO, what + ": short write");
    contents.remove_prefix(n);
  }
  return Error();
}

// Sets the bits, writes and flushes the temporary file; the first failure stops the rest.
Error fillTempFile(int fd, const std::string& path, std::string_view contents, mode_t mode) {
  MACTUN_TRY(sys::fchmod(fd, mode, withPath("chmod", path)));
  MACTUN_TRY(writeAll(fd, contents, path));
  if (const int err = fullFlush(fd)) return sysError(err, "sync", path);
  return Error();
}

Error flushDirectory(const std::string& dir) {
  const UniqueFD fd = MACTUN_TRY(sys::open(dir, O_RDONLY | O_DIRECTORY));
  if (const int err = fullFlush(fd.get())) return sysError(err, "sync", dir);
  return Error();
}

}  // namespace

Error rootFile(std::string_view path, bool wantDirectory) {
  const std::string p(path);
  const struct stat st = MACTUN_TRY(sys::lstat(p));
  if (st.st_uid != 0) return unsafePath(p);
  if ((st.st_mode & 022) != 0) return unsafePath(p);
  if (S_ISLNK(st.st_mode)) return unsafePath(p);
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (isDirectory != wantDirectory || (!wantDirectory && !S_ISREG(st.st_mode))) {
    return Error::msg("unexpected file type: " + p);
  }
  return Error();
}

Error ensureRootDirectory(std::string_view path) {
  const std::string p(path);
  if (Error made = sys::mkdir(p, 0755); made && !made.is(EEXIST)) return made;
  MACTUN_TRY(rootFile(p, /*wantDirectory=*/true));
  // The directory's name lives in its parent: until the parent is flushed, a power cut forgets
  // the directory and everything written below it since, the journal and the installed files
  // with their own flushes. Flushed on every call, not only after a creation: a crash between
  // the creation and the flush leaves a name that only the cache holds.
  return flushDirectory(parentDirectory(p));
}

Error atomicRootWrite(std::string_view path, std::string_view contents, mode_t mode) {
  const std::string target(path);
  const std::string dir = parentDirectory(target);
  MACTUN_TRY(rootFile(dir, /*wantDirectory=*/true));

  // An existing target must itself be safe: a planted link or foreign file stops the write
  // before anything is created.
  if (const auto st = sys::lstat(target); st.ok()) {
    MACTUN_TRY(rootFile(target, /*wantDirectory=*/false));
  } else if (!st.error().is(ENOENT)) {
    return st.error();
  }

  TempFile temp = MACTUN_TRY(createTempFile(dir));
  const TempNameRemover remover(temp.path);

  const Error filled = fillTempFile(temp.fd.get(), temp.path, contents, mode);
  Error closed = temp.fd.close();
  if (closed) closed = Error::sys(closed.code(), withPath("close", temp.path));
  MACTUN_TRY(Error::join(filled, closed));

  MACTUN_TRY(sys::rename(temp.path, target));
  return flushDirectory(dir);
}

Result<UniqueFD> daemonLock(std::string_view path) {
  const std::string p(path);
  UniqueFD fd = MACTUN_TRY(sys::open(p, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  MACTUN_TRY(rootFile(p, /*wantDirectory=*/false));
  MACTUN_TRY(sys::flock(fd.get(), LOCK_EX | LOCK_NB, withPath("flock", p)));
  return fd;
}

Error removeOwnedSocket(std::string_view path) {
  const std::string p(path);
  const auto st = sys::lstat(p);
  if (!st.ok()) return st.error().is(ENOENT) ? Error() : st.error();
  if (!S_ISSOCK(st->st_mode)) return Error::msg("unexpected helper socket path");
  return sys::unlink(p);
}

Result<std::string> readBounded(int fd, std::size_t limit, std::string_view tooLarge, std::string_view readWhat) {
  // One byte beyond the limit tells a file of exactly the limit from a longer one.
  const std::size_t wanted = limit + 1;
  // A regular file's size spares the growing; the first read past it finds the end.
  constexpr std::size_t FirstChunk = 64 * 1024;
  std::size_t size = std::min(wanted, FirstChunk);
  if (const auto st = sys::fstat(fd); st.ok() && S_ISREG(st->st_mode) && st->st_size >= 0) {
    size = std::min(wanted, static_cast<std::size_t>(st->st_size) + 1);
  }
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < wanted) {
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, wanted));
    const std::size_t n = MACTUN_TRY(sys::read(fd, bytes.data() + filled, bytes.size() - filled, readWhat));
    if (n == 0) break;
    filled += n;
  }
  if (filled > limit) return Error::msg(std::string(tooLarge));
  bytes.resize(filled);
  return bytes;
}

}  // namespace mactun
