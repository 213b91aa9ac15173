// The macOS part of client_socket.hpp, which includes it.
#pragma once

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

namespace quorvel::client::platform {
namespace {

int streamSocket() {
  // No SOCK_CLOEXEC here: the flag is set right after. A program that starts others from
  // another thread in this short window is the caller's to serialize.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || guardAgainstSigpipe(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int sendFlags() { return 0; }

int receiveFlags() { return 0; }

void afterReceivingDescriptor(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

const std::size_t PacketHeaderSize = 4;

int guardAgainstSigpipe(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

}  // namespace
}  // namespace quorvel::client::platform
