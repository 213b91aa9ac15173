// What the bench's client processes do on the control socket, as the authorized user.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include <thread>
#include <vector>

namespace bench {

// A raw connection for latency: one request line out, one response line back, nothing parsed
// beyond a check that the helper said "ok":true. -1 when the socket cannot be reached.
int connectRaw();
// One "ping" round trip in microseconds; -1 on any failure.
std::int64_t pingOnce(int fd);

// The floors a ping cannot beat on this machine: a process of its own (like the helper, so that
// its CPU time can be read the same way and it pays the same switches between processes) that
// answers every line at once with a fixed response of the same length, over a socket pair;
// reading as much as is there, or (as the helper must) one byte per receive call.
// Made while the calling process has one thread only (it forks).
class LineEcho {
 public:
  explicit LineEcho(bool bytewise);
  ~LineEcho();
  LineEcho(const LineEcho&) = delete;
  LineEcho& operator=(const LineEcho&) = delete;
  int fd() const { return ours_; }
  pid_t pid() const { return pid_; }

 private:
  int ours_ = -1;
  pid_t pid_ = -1;
};

// `count` round trips on each of `targets[t]` for every thread t, all threads at once; each
// thread goes round its targets one ping at a time, so all see the same machine. The result
// holds, per target position, every latency in microseconds; empty when any ping failed.
std::vector<std::vector<std::int64_t>> pingConcurrently(const std::vector<std::vector<int>>& targets, int count);

}  // namespace bench
