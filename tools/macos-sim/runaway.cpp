/*
 * Implements tool endings that misbehave: writing and then sleeping through interruptions, forking
 * a child that outlives the tool, writing output without end, killing the parent, and waiting for
 * SIGUSR1. The write and sleep helpers resume after EINTR, so handled or ignored signals do not
 * end them early.
 */
#include "runaway.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <fstream>

namespace macossim {
namespace {

void sleepSeconds(int seconds) {
  timespec left{seconds, 0};
  // nanosleep stores the remaining time in left, so each retry sleeps only what is left.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write, or any error other than EINTR, stops the loop and reports failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void ignoreTermination() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_IGN);
}

int hangFor(const std::string& output, int seconds) {
  writeAll(output.data(), output.size());
  sleepSeconds(seconds);
  return 0;
}

pid_t startLingeringChild(int seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sleepSeconds(seconds);
    ::_exit(0);
  }
  return pid;
}

int flood(const std::string& output, long long bytes) {
  const std::string chunk = output.empty() ? std::string("x\n") : output;
  std::string block;
  while (block.size() < 64 * 1024) block += chunk;
  for (long long written = 0; bytes == 0 || written < bytes;) {
    const long long size = bytes == 0 ? static_cast<long long>(block.size())
                                      : std::min<long long>(static_cast<long long>(block.size()), bytes - written);
    if (!writeAll(block.data(), static_cast<std::size_t>(size))) return 1;
    written += size;
  }
  return 0;
}

void killCaller() { ::kill(::getppid(), SIGKILL); }

void awaitGo() {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &go, &before);
  int sig = 0;
  while (::sigwait(&go, &sig) != 0) {
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

std::string signalMask(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // The field name must start the line, for example "SigBlk:".
    if (line.rfind(prefix, 0) != 0) continue;
    const auto start = line.find_first_not_of(" \t", prefix.size());
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

}  // namespace macossim
