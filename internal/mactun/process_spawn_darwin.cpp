#include "mactun/process_spawn.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

namespace mactun {

Error keepDescriptorsFromChild(short& spawnFlags, posix_spawn_file_actions_t&) {
  // Every descriptor not named by a file action is closed in the child, whatever its flags.
  spawnFlags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return Error();
}

Result<UniqueFd> watchProcessExit(pid_t pid) {
  UniqueFd kq(::kqueue());
  if (!kq.valid()) return Error::sys(errno, "kqueue");
  ::fcntl(kq.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) == 0) return kq;
  if (errno != ESRCH) return Error::sys(errno, "kevent");
  // The kernel no longer lists a child that has already exited: answer with a descriptor
  // that is readable at once.
  auto pipe = makePipe();
  if (!pipe.ok()) return pipe.error();
  const char b = 1;
  if (::write(pipe->write.get(), &b, 1) != 1) return Error::sys(errno, "write");
  return std::move(pipe->read);
}

}  // namespace mactun
