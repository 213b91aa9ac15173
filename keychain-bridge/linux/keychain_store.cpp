/*
 * Keeps the keychain items in one file under $HOME: a magic prefix, then service, account and
 * secret for each item, each as a 4-byte little-endian length and its bytes. loadItems reads and
 * decodes the file directly. changeItems takes an exclusive flock on a separate lock file, rereads
 * the store, applies the edit and renames a whole new file over the old one.
 */
#include "keychain_store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace keychain_store {
namespace {

constexpr std::string_view Magic = "QKEYCHN1";
constexpr const char* StoreName = "default.keychain";

// Owns one descriptor; closing is the caller's business when the result matters.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // close(2) can report a failed write-back; it is never retried, even on EINTR.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

OSStatus storeDirectory(std::string& dir) {
  const char* home = ::getenv("HOME");
  // HOME must be set and absolute; otherwise there is no keychain.
  if (home == nullptr || home[0] != '/') return errSecNoDefaultKeychain;
  dir = std::string(home) + "/.local/share/quorvel-keychain";
  return errSecSuccess;
}

// Creates the missing components below $HOME, private to the user.
OSStatus makeStoreDirectory(const std::string& dir) {
  std::string::size_type homeEnd = dir.rfind("/.local/share/quorvel-keychain");
  // Starts at the slash after "/.local", so with HOME=/h it makes /h/.local, then /h/.local/share,
  // then the full path once find returns npos; components that already exist are accepted.
  for (std::string::size_type slash = dir.find('/', homeEnd + 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errSecIO;
    if (slash == std::string::npos) return errSecSuccess;
  }
}

void appendLength(std::string& out, std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  // Lowest byte first: a length of 2 becomes 02 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool takeField(std::string_view& in, std::string& field) {
  if (in.size() < 4) return false;
  std::uint32_t n = 0;
  // Rebuilds the little-endian length from the highest byte down; a short header or body fails.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(4);
  if (in.size() < n) return false;
  field.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

std::string encode(const Items& items) {
  std::string out(Magic);
  for (const Item& item : items) {
    for (const std::string* field : {&item.service, &item.account, &item.secret}) {
      appendLength(out, field->size());
      out += *field;
    }
  }
  return out;
}

OSStatus decode(std::string_view in, Items& items) {
  // A missing or wrong prefix marks the store as damaged.
  if (in.substr(0, Magic.size()) != Magic) return errSecIO;
  in.remove_prefix(Magic.size());
  items.clear();
  while (!in.empty()) {
    Item item;
    // A field cut short by the end of the file fails the whole decode; input that ends right after
    // the prefix means no items.
    if (!takeField(in, item.service) || !takeField(in, item.account) || !takeField(in, item.secret)) {
      return errSecIO;
    }
    items.push_back(std::move(item));
  }
  return errSecSuccess;
}

OSStatus readFile(const std::string& path, Items& items) {
  // O_NOFOLLOW makes open fail if the store is a symbolic link, reported as errSecIO; only a
  // missing file counts as an empty store.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno != ENOENT) return errSecIO;
    items.clear();
    return errSecSuccess;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errSecIO;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return decode(bytes, items);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Short writes continue from where the last one stopped.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Temporary file beside the store, flushed, then renamed over it: readers see the old store or
// the new one, never a mix, and a crash leaves at most a stray temporary file.
OSStatus replaceFile(const std::string& dir, const std::string& bytes) {
  std::string temp = dir + "/." + StoreName + ".XXXXXX";
  Descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return errSecIO;
  // Mode 0600 is set before any secret is written, and fsync makes the bytes durable before the
  // rename publishes them.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // close runs even after an earlier failure, so the descriptor is closed before the temporary
  // file is unlinked.
  ok = fd.close() && ok;
  ok = ok && ::rename(temp.c_str(), (dir + "/" + StoreName).c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return errSecIO;
  }
  Descriptor dirFD(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory makes the rename durable; its failure does not change the result.
  if (dirFD.valid()) ::fsync(dirFD.get());
  return errSecSuccess;
}

}  // namespace

OSStatus loadItems(Items& items) {
  std::string dir;
  if (OSStatus status = storeDirectory(dir)) return status;
  // No directory is created here; a store never written reads as empty.
  return readFile(dir + "/" + StoreName, items);
}

OSStatus changeItems(const std::function<OSStatus(Items&)>& change) {
  std::string dir;
  if (OSStatus status = storeDirectory(dir)) return status;
  if (OSStatus status = makeStoreDirectory(dir)) return status;
  // A separate lock file, since the store itself is replaced by every change.
  Descriptor lock(::open((dir + "/" + StoreName + ".lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return errSecIO;
  // Retries on EINTR; the lock is released when lock's destructor closes the descriptor on return.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errSecIO;
  }
  Items items;
  // Rereading under the lock keeps a concurrent change from being lost.
  if (OSStatus status = readFile(dir + "/" + StoreName, items)) return status;
  // A non-success status from change leaves the file untouched.
  if (OSStatus status = change(items)) return status;
  return replaceFile(dir, encode(items));
}

Item* findItem(Items& items, const std::string& service, const std::string& account) {
  for (Item& item : items) {
    // Returns the first match; any later insertion into or erase from items invalidates the
    // pointer.
    if (item.service == service && item.account == account) return &item;
  }
  return nullptr;
}

}  // namespace keychain_store
