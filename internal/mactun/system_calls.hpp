// One thin wrapper per system call the helper makes outside a freshly forked child.
//
// Each wrapper
//   - repeats the call when a signal interrupted it (EINTR), so that no caller writes that loop
//     again; poll repeats with only the time that is left; connect is never repeated (see there);
//   - turns a failure into an Error right after the call, keeping the errno (err.is(ENOENT));
//     its text is "<what>: <system message>", where `what` names the operation for the reader
//     ("read /path") and defaults to the call's own name; an empty `what` gives the system's
//     message alone, for callers whose texts are the bare system error;
//   - opens every descriptor close-on-exec and hands it back owned (UniqueFD).
// Where the platforms differ (close-on-exec at creation, SIGPIPE on a closed peer)
// system_calls_<os>.cpp decides, and nowhere else; it also holds the calls only one platform has
// (kqueue, kevent and sysctl on macOS, pidfd_open on Linux).
//
// Outside the layer, by design, and checked by the raw_system_calls test:
//   - close(2), pipe(2) and the O_NONBLOCK switch belong to the descriptor owner (unique_fd.hpp):
//     UniqueFD closes once and never repeats an interrupted close, since the descriptor is gone
//     after one on Linux and macOS;
//   - the child between vfork and exec (process_spawn_child_linux.cpp) and the SIGINT/SIGTERM
//     handler (termination_signals.cpp) make raw calls: the wrappers allocate to report a
//     failure, so none is async-signal-safe;
//   - calls that cannot fail (getpid, geteuid) are made directly, and so are C library functions
//     that make system calls of their own (getifaddrs, if_nametoindex, syslog, posix_spawn and its
//     attribute functions, which return their error instead of setting errno).
// The wrappers allocate only to report a failure, and are safe from any thread.
#pragma once

#include <csignal>
#include <cstddef>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

#if defined(__APPLE__)
struct kevent;
#endif

namespace mactun::sys {

// --- Files and directories ---------------------------------------------------------------------

// open(2), always with O_CLOEXEC. Failure text: "open <path>: <system message>".
Result<UniqueFD> open(const std::string& path, int flags, mode_t mode = 0);

// One read(2) or write(2): the byte count, which may be short; 0 from read is end of file.
// A non-blocking descriptor with nothing to do fails with EAGAIN/EWOULDBLOCK.
Result<std::size_t> read(int fd, void* buffer, std::size_t size, std::string_view what = "read");
Result<std::size_t> write(int fd, const void* data, std::size_t size, std::string_view what = "write");
// Reads until `size` bytes are in or the end of the file: fewer than `size` only at the end.
// A failure loses what came before it.
Result<std::size_t> readFull(int fd, void* buffer, std::size_t size, std::string_view what = "read");

// lstat(2) and fstat(2): the status, or the failure ("lstat <path>: ..." by default).
Result<struct stat> lstat(const std::string& path);
Result<struct stat> fstat(int fd, std::string_view what = "fstat");

// mkdir(2), chmod(2), fchmod(2), chown(2), rename(2) and unlink(2); each error names the path
// ("mkdir <path>: ..."), unlink's as "remove <path>", unless `what` says otherwise.
Error mkdir(const std::string& path, mode_t mode);
Error chmod(const std::string& path, mode_t mode);
Error fchmod(int fd, mode_t mode, std::string_view what = "fchmod");
Error chown(const std::string& path, uid_t owner, gid_t group);
Error rename(const std::string& from, const std::string& to);
Error unlink(const std::string& path, std::string_view what = {});

// The names in a directory (opendir(3), readdir(3), closedir(3)), without "." and "..", in the
// directory's own order. Failure text: "open <path>: ..." or "read <path>: ...".
Result<std::vector<std::string>> readDirectory(const std::string& path);

// getcwd(3): the working directory, however deep.
Result<std::string> getcwd();

// fsync(2), and fcntl(2) for the commands that take no argument or an int (F_FULLFSYNC,
// F_GETFL, F_SETFD, ...), which may block and be interrupted.
Error fsync(int fd, std::string_view what = "fsync");
Result<int> fcntl(int fd, int command, int argument = 0, std::string_view what = "fcntl");
// flock(2), for example LOCK_EX | LOCK_NB.
Error flock(int fd, int operation, std::string_view what = "flock");
// ioctl(2) with a pointer argument.
Error ioctl(int fd, unsigned long request, void* argument, std::string_view what = "ioctl");

// --- Sockets -----------------------------------------------------------------------------------

// socket(2), close-on-exec (atomically where the system can).
Result<UniqueFD> socket(int domain, int type, int protocol, std::string_view what = "socket");
Error bind(int socket, const sockaddr* address, socklen_t size, std::string_view what = "bind");
Error listen(int socket, int backlog, std::string_view what = "listen");
// connect(2). An interrupted connect goes on in the kernel, and repeating it fails with
// EALREADY: it is not repeated, and EINTR comes back as the error.
Error connect(int socket, const sockaddr* address, socklen_t size, std::string_view what = "connect");
// Accepts one pending connection, close-on-exec (atomically where the system can).
Result<UniqueFD> accept(int listeningSocket, std::string_view what = "accept");
// getsockopt(2); `size` is the room in `value` on the way in, the length written on the way out.
Error getsockopt(int socket, int level, int option, void* value, socklen_t* size,
                 std::string_view what = "getsockopt");
// sendmsg(2): the byte count. A closed peer is an EPIPE error, never a SIGPIPE: on Linux the
// send adds MSG_NOSIGNAL; on macOS the socket must carry SO_NOSIGPIPE.
Result<std::size_t> sendmsg(int socket, const msghdr* message, int flags, std::string_view what = "sendmsg");

// poll(2): the number of entries with events, 0 when `timeoutMs` (negative: none) ran out.
// After an interruption it waits again for only the time that was left, so a signal can
// neither cut the wait short nor stretch it.
Result<int> poll(std::span<pollfd> fds, int timeoutMs, std::string_view what = "poll");

// recv(2): the byte count; 0 is the end of the stream.
Result<std::size_t> recv(int socket, void* buffer, std::size_t size, int flags, std::string_view what = "recv");
// shutdown(2) and setsockopt(2).
Error shutdown(int socket, int how, std::string_view what = "shutdown");
Error setsockopt(int socket, int level, int option, const void* value, socklen_t size,
                 std::string_view what = "setsockopt");

// --- Processes and signals ---------------------------------------------------------------------

// kill(2): a signal to `pid`, or to the process group -pid.
Error kill(pid_t pid, int signal, std::string_view what = "kill");
// waitpid(2): the pid reaped, or 0 under WNOHANG while the child still runs.
Result<pid_t> waitpid(pid_t pid, int* status, int options, std::string_view what = "waitpid");
// sigaction(2): installs `action` for `signal`, the one before into `previous` when given.
Error sigaction(int signal, const struct sigaction& action, struct sigaction* previous = nullptr);
// getrlimit(2).
Result<rlimit> getrlimit(int resource, std::string_view what = "getrlimit");

#if defined(__APPLE__)
// kqueue(2), close-on-exec, and kevent(2) registering `changes` without collecting events.
Result<UniqueFD> kqueue(std::string_view what = "kqueue");
Error kevent(int queue, std::span<const struct kevent> changes, std::string_view what = "kevent");
// sysctl(3) by a numeric name, reading into `value` (`size` in, length out).
Error sysctl(std::span<int> name, void* value, std::size_t* size, std::string_view what = "sysctl");
#else
// pidfd_open(2): a descriptor, close-on-exec, that polls readable once `pid` has exited.
Result<UniqueFD> pidfdOpen(pid_t pid, std::string_view what = "pidfd_open");
#endif

}  // namespace mactun::sys
