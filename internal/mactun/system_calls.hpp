// One thin wrapper per system call the helper makes outside a freshly forked child.
//
// Each wrapper
//   - repeats the call when a signal interrupted it (EINTR), so that no caller writes that loop
//     again; poll repeats with only the time that is left;
//   - turns a failure into an Error right after the call, keeping the errno (err.is(ENOENT));
//     its text is "<what>: <system message>", where `what` names the operation for the reader
//     ("read /path") and defaults to the call's own name;
//   - opens every descriptor close-on-exec and hands it back owned (UniqueFd).
// close() is not here: UniqueFd closes once and never repeats an interrupted close, since the
// descriptor is gone after one on Linux and macOS.
// The wrappers allocate only to report a failure, and are safe from any thread; none is
// async-signal-safe, so a vfork child and a signal handler make raw calls instead.
#pragma once

#include <cstddef>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun::sys {

// open(2), always with O_CLOEXEC. Failure text: "open <path>: <system message>".
Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);
// openat(2) relative to `directory`, always with O_CLOEXEC. Failure: "open <name>: ...".
Result<UniqueFd> openat(int directory, const std::string& name, int flags, mode_t mode = 0);

// One read(2) or write(2): the byte count, which may be short; 0 from read is end of file.
// A non-blocking descriptor with nothing to do fails with EAGAIN/EWOULDBLOCK.
Result<std::size_t> read(int fd, void* buffer, std::size_t size, std::string_view what = "read");
Result<std::size_t> write(int fd, const void* data, std::size_t size, std::string_view what = "write");
// Reads until `size` bytes are in or the end of the file: fewer than `size` only at the end.
// A failure loses what came before it.
Result<std::size_t> readFull(int fd, void* buffer, std::size_t size, std::string_view what = "read");

// poll(2): the number of entries with events, 0 when `timeoutMs` (negative: none) ran out.
// After an interruption it waits again for only the time that was left, so a signal can
// neither cut the wait short nor stretch it.
Result<int> poll(std::span<pollfd> fds, int timeoutMs, std::string_view what = "poll");

// Accepts one pending connection, close-on-exec (atomically where the system can).
Result<UniqueFd> accept(int listeningSocket, std::string_view what = "accept");
// recvmsg(2) and sendmsg(2): the byte count. On Linux a send adds MSG_NOSIGNAL, so that a
// closed peer is an EPIPE error and never a SIGPIPE; on macOS the socket must carry
// SO_NOSIGPIPE for that.
Result<std::size_t> recvmsg(int socket, msghdr* message, int flags, std::string_view what = "recvmsg");
Result<std::size_t> sendmsg(int socket, const msghdr* message, int flags, std::string_view what = "sendmsg");
// recv(2): the byte count; 0 is the end of the stream.
Result<std::size_t> recv(int socket, void* buffer, std::size_t size, int flags, std::string_view what = "recv");
// shutdown(2) and setsockopt(2).
Error shutdown(int socket, int how, std::string_view what = "shutdown");
Error setsockopt(int socket, int level, int option, const void* value, socklen_t size,
                 std::string_view what = "setsockopt");

// waitpid(2): the pid reaped, or 0 under WNOHANG while the child still runs.
Result<pid_t> waitpid(pid_t pid, int* status, int options, std::string_view what = "waitpid");

// fsync(2), and fcntl(2) for the commands that take no argument or an int (F_FULLFSYNC,
// F_GETFL, F_SETFD, ...), which may block and be interrupted.
Error fsync(int fd, std::string_view what = "fsync");
// chown(2); the error names the path ("chown <path>: ...").
Error chown(const std::string& path, uid_t owner, gid_t group);
Result<int> fcntl(int fd, int command, int argument = 0, std::string_view what = "fcntl");

}  // namespace mactun::sys
