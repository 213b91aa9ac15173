// The client's side of a response for tests: reads one line with recvmsg so that a descriptor
// passed as SCM_RIGHTS data comes along with it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "mactun/error.hpp"
#include "mactun/unique_fd.hpp"

namespace mactun::testing {

struct ReceivedResponse {
  std::string line;  // up to and including the line feed (or what came before end of stream)
  std::vector<UniqueFD> descriptors;
};

// Reads until a line feed or end of stream. Bytes behind the line feed in the same segment are
// kept in `line` too; tests send one line at a time.
inline Result<ReceivedResponse> receiveResponse(int socket) {
  ReceivedResponse got;
  while (got.line.empty() || got.line.back() != '\n') {
    char data[8192];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int flags = 0;
#ifdef MSG_CMSG_CLOEXEC
    flags |= MSG_CMSG_CLOEXEC;
#endif
    const ssize_t n = ::recvmsg(socket, &message, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys(errno, "recvmsg");
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        got.descriptors.emplace_back(fd);
      }
    }
    if (n == 0) break;
    got.line.append(data, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace mactun::testing
