/*
 * Keeps the simulated Mac in one directory. Store::open creates the directory when it is missing
 * and blocks for an exclusive flock on the lock file, which the Store holds until it is destroyed
 * or unlock() is called. load and save then read and replace state.json, with the default network
 * standing in for a missing file. appendLog adds one line per invocation to the log. Fd closes its
 * descriptor on destruction and on move-assignment, so each early return closes whatever it had
 * opened.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace macossim {

// The self-move guard keeps the descriptor open; otherwise the old descriptor is closed before the
// new one is taken over.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Paths statePaths() {
  const char* env = std::getenv("MACOS_SIM_STATE_DIR");
  return Paths{env && *env ? env : "/var/db/macos-sim"};
}

// Creates each prefix of the path in turn. For "/a/b" the first find gives "/a", the next gives
// npos and so the whole "/a/b"; a component that already exists counts as success.
static bool makeDirs(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::optional<Store> Store::open(const Paths& paths, std::string& error) {
  struct stat st {};
  if (::stat(paths.dir.c_str(), &st) != 0) {
    // The mode is set with chmod only when the directory had to be created, and it is set after
    // mkdir so the umask cannot narrow it.
    if (!makeDirs(paths.dir) || ::chmod(paths.dir.c_str(), 0777) != 0) {
      error = "cannot create " + paths.dir + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  Fd lock(::open(paths.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock) {
    error = "cannot open " + paths.lock() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ::fchmod(lock.get(), 0666);  // whoever creates it, every account must be able to lock it
  // Blocks until every other invocation has released the lock, and retries when a signal
  // interrupts the wait.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = "cannot lock " + paths.lock() + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  return Store(paths, std::move(lock));
}

// Assigning an empty Fd closes the descriptor and so drops the flock. paths_ stays set, so load
// and save still work afterwards, but without exclusion.
void Store::unlock() { lock_ = Fd(); }

// ok tells a read failure apart from an empty file. On failure errno is left from the failing
// call; Store::load inspects it for ENOENT.
std::string readFile(const std::string& path, bool& ok) {
  ok = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ok = true;
  return out;
}

std::optional<State> Store::load(std::string& error) const {
  bool ok = false;
  std::string text = readFile(paths_.state(), ok);
  if (!ok) {
    // Only a missing file means "no state yet". Any other read error is reported.
    if (errno == ENOENT) return defaultState();
    error = "cannot read " + paths_.state() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Parsing without exceptions yields a discarded value on bad JSON. Valid JSON that is not an
  // object is also treated as damage.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "damaged state file " + paths_.state();
    return std::nullopt;
  }
  return stateFromJson(j);
}

// Loops over partial writes and EINTR. A write that returns 0 is treated as failure, so the loop
// cannot spin.
static bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Store::save(const State& s, std::string& error) const {
  // The temporary name carries the pid, so two writers never share a file. rename then replaces
  // state.json in one step.
  const std::string tmp = paths_.state() + ".tmp." + std::to_string(::getpid());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd.get(), 0666);
  // Invalid UTF-8 inside strings is replaced rather than thrown on, so an odd byte in a stored
  // text cannot abort the save.
  const std::string text = toJson(s).dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!writeAll(fd.get(), text) || ::close(fd.release()) != 0 ||
      ::rename(tmp.c_str(), paths_.state().c_str()) != 0) {
    error = "cannot write " + paths_.state() + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Failure to open is ignored, so a missing log never fails a tool. O_APPEND together with a single
// writeAll call puts each record at the end of the file.
void appendLog(const Paths& paths, const Json& record) {
  Fd fd(::open(paths.log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  ::fchmod(fd.get(), 0666);
  writeAll(fd.get(), record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

}  // namespace macossim
