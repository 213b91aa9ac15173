// Safety checks and writes for the files the helper keeps as root. Every path the helper writes,
// removes or trusts passes through one of these first, so that an unprivileged user who can plant
// a link, a writable directory or a file of their own cannot steer a root write elsewhere.
//
// A safe root-owned path is owned by UID 0, grants no write access to group or others, and is not
// a symbolic link; its status is always read without following a final link. The owning group and
// the set-ID and sticky bits are not examined. Paths are used exactly as given.
//
// System failures keep their errno, so callers can ask err.notFound() through any wrapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun {

// Success exactly when `path` is a safe root-owned directory (wantDirectory) or regular file.
// Errors: the status query's own (ENOENT when missing); "unsafe root-owned path: <path>";
// "unexpected file type: <path>" for the wrong kind, or a socket, pipe or device where a file is
// wanted.
Error rootFile(std::string_view path, bool wantDirectory);

// Creates the directory with mode 0755 (subject to the umask, parent not created) when missing,
// then insists that it is a safe root-owned directory. An existing directory keeps its mode.
// Then flushes the parent directory, so that the directory's name survives a power cut along with
// what is later written below it; a failed flush is returned.
Error ensureRootDirectory(std::string_view path);

// Replaces the file at `path` with exactly `contents` and permission bits `mode` (the umask does
// not apply), durably: a reader or a crash sees the old file or the complete new one. The parent
// directory must be safe and root's, an existing target a safe root-owned regular file. The
// contents go through a temporary ".quorvel-tun-<random>" file in the same directory, which is
// removed on every way out. A failure after the rename (opening or flushing the directory) is
// reported although the target already holds the new contents.
Error atomicRootWrite(std::string_view path, std::string_view contents, mode_t mode);

// Opens (creating with mode 0600, never following a final link) the lock file and takes an
// exclusive flock on it without waiting. The lock is held while the returned descriptor is open.
// A lock held elsewhere fails at once with the system's EWOULDBLOCK.
Result<UniqueFD> daemonLock(std::string_view path);

// Leaves no socket at `path`: nothing there is success, a socket is removed, anything else
// (file, directory, link, even to a socket) is "unexpected helper socket path". The socket's
// owner is not examined; its root-owned directory is checked by the callers beforehand.
Error removeOwnedSocket(std::string_view path);

// Reads `fd` from where it stands to the end of the file, which may hold at most `limit` bytes
// (limit < SIZE_MAX). A longer file fails with exactly the text `tooLarge`, whether the caller
// checked its size beforehand or it grew since; a failed read with
// "<readWhat>: <system message>", keeping the errno.
Result<std::string> readBounded(int fd, std::size_t limit, std::string_view tooLarge, std::string_view readWhat);

}  // namespace mactun
