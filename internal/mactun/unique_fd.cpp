/*
 * Owns a descriptor so that it is closed once, makes close-on-exec pipes and toggles O_NONBLOCK.
 * Moving hands ownership over through release, and reset closes the old descriptor before taking
 * the new one.
 */
#include "mactun/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace mactun {

// Closes whatever this owner held and takes other's descriptor, leaving other empty; moving an
// owner into itself changes nothing.
UniqueFD& UniqueFD::operator=(UniqueFD&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFD::~UniqueFD() { reset(); }

int UniqueFD::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Error UniqueFD::close() noexcept {
  // Releasing first leaves the owner empty even if close fails; EINTR counts as success because
  // the descriptor is already gone by then.
  const int fd = release();
  if (fd < 0) return Error();
  if (::close(fd) != 0 && errno != EINTR) return Error::sys(errno, "close");
  return Error();
}

void UniqueFD::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<PipeFDs> makePipe() {
  int fds[2];
#if defined(__APPLE__)
  // macOS has no pipe2: the window between pipe() and FD_CLOEXEC is closed for our own
  // children by POSIX_SPAWN_CLOEXEC_DEFAULT.
  if (::pipe(fds) != 0) return Error::sys(errno, "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::sys(errno, "pipe");
#endif
  return PipeFDs{UniqueFD(fds[0]), UniqueFD(fds[1])};
}

Error setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::sys(errno, "fcntl");
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is skipped when the flag is already as wanted, e.g. flags O_RDWR|O_NONBLOCK with
  // on=true.
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return Error::sys(errno, "fcntl");
  return Error();
}

}  // namespace mactun
