// Where the simulated Mac lives on disk, and the lock that serialises every tool invocation.
//
// The helper runs its tools with a fixed three-entry environment, so the location is fixed:
// /var/db/macos-sim inside the sandbox. Tests that run the simulator directly may point it
// elsewhere with MACOS_SIM_STATE_DIR; the helper can never set it.
#pragma once

#include <string>

#include "state.hpp"

namespace macossim {

// A descriptor owned by exactly one object; close-on-exec is the caller's job at open time.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Paths {
  std::string dir;
  std::string state() const { return dir + "/state.json"; }
  std::string lock() const { return dir + "/state.lock"; }
  std::string log() const { return dir + "/invocations.jsonl"; }
  std::string jobLog(const std::string& label) const { return dir + "/jobs/" + label + ".log"; }
};

Paths statePaths();

// Holds the exclusive lock from construction to destruction (or unlock()).
class Store {
 public:
  // Creates the directory when missing (world-writable: the client account runs the read-only
  // tools too). Fails with a message when the lock cannot be taken.
  static std::optional<Store> open(const Paths& paths, std::string& error);

  // The saved state, or the default network when there is none yet. Fails on a damaged file.
  std::optional<State> load(std::string& error) const;
  // Temporary file and rename, so a reader never sees half a state.
  bool save(const State& s, std::string& error) const;
  void unlock();
  const Paths& paths() const { return paths_; }

 private:
  Store(Paths p, Fd lock) : paths_(std::move(p)), lock_(std::move(lock)) {}
  Paths paths_;
  Fd lock_;
};

// One JSON line per invocation, appended with a single write so concurrent lines never mix.
void appendLog(const Paths& paths, const Json& record);

std::string readFile(const std::string& path, bool& ok);

}  // namespace macossim
