#include "client_side.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "clock.hpp"
#include "processes.hpp"

namespace bench {

int connectRaw() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath, sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t pingOnce(int fd) {
  static constexpr std::string_view Request = "{\"version\":2,\"command\":\"ping\"}\n";
  const std::int64_t begin = monoMicros();
  if (::send(fd, Request.data(), Request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Request.size())) return -1;
  char reply[512];
  std::size_t got = 0;
  // The helper answers one line per request and nothing else, so everything read belongs to it.
  while (got == 0 || reply[got - 1] != '\n') {
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || got + static_cast<std::size_t>(n) == sizeof reply) return -1;
    got += static_cast<std::size_t>(n);
  }
  const std::int64_t end = monoMicros();
  if (std::string_view(reply, got).find("\"ok\":true") == std::string_view::npos) return -1;
  return end - begin;
}

LineEcho::LineEcho(bool bytewise) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the echo is the floor, so it does nothing else.
    static constexpr std::string_view Reply = "{\"version\":2,\"ok\":true}\n";
    const std::size_t size = bytewise ? 1 : 512;
    char buffer[512];
    // Nothing of the client's but its own end: an echo holding another echo's socket or a
    // helper connection would keep that one from ever seeing its end of stream.
    const unsigned keep = static_cast<unsigned>(pair[1]);
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    for (;;) {
      const ssize_t n = ::recv(pair[1], buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      if (buffer[n - 1] == '\n' && ::send(pair[1], Reply.data(), Reply.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    }
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return;
  }
  ours_ = pair[0];
  pid_ = pid;
}

LineEcho::~LineEcho() {
  if (ours_ >= 0) ::close(ours_);  // the echo sees the end of the stream and exits
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::vector<std::int64_t>> pingConcurrently(const std::vector<std::vector<int>>& targets, int count) {
  const std::size_t n = targets.size(), width = n ? targets[0].size() : 0;
  std::vector<std::vector<std::vector<std::int64_t>>> per(n, std::vector<std::vector<std::int64_t>>(width));
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> ready{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        // Start together, so that the pings really overlap.
        ++ready;
        while (ready.load() < n) std::this_thread::yield();
        for (int k = 0; k < count && !failed; ++k) {
          for (std::size_t t = 0; t < width; ++t) {
            const std::int64_t us = pingOnce(targets[i][t]);
            if (us < 0) failed = true;
            per[i][t].push_back(us);
          }
        }
      });
    }
  }
  if (failed) return {};
  std::vector<std::vector<std::int64_t>> all(width);
  for (auto& thread : per)
    for (std::size_t t = 0; t < width; ++t) all[t].insert(all[t].end(), thread[t].begin(), thread[t].end());
  return all;
}

}  // namespace bench
