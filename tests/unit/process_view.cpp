// The named pipes of process_view.hpp: the same on every platform.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process_view.hpp"

namespace mactun::testing {
namespace {

// Makes the pipe; false with the reason in `error` when it cannot.
bool makeFifo(const std::string& path, std::string& error) {
  if (::mkfifo(path.c_str(), 0600) == 0) return true;
  error = "mkfifo " + path + ": " + std::strerror(errno);
  return false;
}

// A non-blocking open of the reading end never waits for a writer; reads then block again.
UniqueFD openReader(const std::string& path, std::string& error) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    error = "open " + path + ": " + std::strerror(errno);
    return fd;
  }
  if (Error failed = setNonBlocking(fd.get(), false)) {
    error = failed.text();
    fd.reset();
  }
  return fd;
}

}  // namespace

ToolChannel::ToolChannel(std::string path) : path_(std::move(path)) {
  made_ = makeFifo(path_, error_);
  if (!made_) return;
  read_ = openReader(path_, error_);
  if (!read_.valid()) return;
  // With a reader open, opening the writing end does not wait either.
  write_ = UniqueFD(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (!write_.valid()) error_ = "open " + path_ + ": " + std::strerror(errno);
}

ToolChannel::~ToolChannel() {
  if (made_) ::unlink(path_.c_str());
}

std::string ToolChannel::readLine() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(read_.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

void ToolChannel::release(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(write_.get(), text.data(), text.size());
}

}  // namespace mactun::testing
