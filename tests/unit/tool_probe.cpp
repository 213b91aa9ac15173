// A stand-in tool that reports the state it was started in, as the command runner's tests need
// it on every platform: where its standard input leads, its blocked and ignored signals (as
// 64-bit masks, bit n-1 for signal n), whether it leads its own process group, how many of its
// descriptors lead to the file named by its first argument, and its environment in order.
//   stdin /dev/null
//   SigBlk:\t0000000000000000
//   SigIgn:\t0000000000000000
//   pgid-is-own yes
//   helper-descriptors 0
//   PATH=...
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int main(int argc, char** argv) {
  struct stat devNull {}, in {};
  const bool inIsNull = ::stat("/dev/null", &devNull) == 0 && ::fstat(0, &in) == 0 && sameFile(in, devNull);
  std::printf("stdin %s\n", inIsNull ? "/dev/null" : "elsewhere");

  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::uint64_t blocked = 0, ignored = 0;
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked |= std::uint64_t{1} << (sig - 1);
    struct sigaction action {};
    // The C library's reserved signals refuse the question; no one sends those to a tool.
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored |= std::uint64_t{1} << (sig - 1);
    }
  }
  std::printf("SigBlk:\t%016llx\nSigIgn:\t%016llx\n", static_cast<unsigned long long>(blocked),
              static_cast<unsigned long long>(ignored));
  std::printf("pgid-is-own %s\n", ::getpgrp() == ::getpid() ? "yes" : "no");

  int leaked = 0;
  struct stat probe {};
  if (argc > 1 && ::stat(argv[1], &probe) == 0) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (int fd = 0; static_cast<rlim_t>(fd) < last; ++fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && sameFile(st, probe)) ++leaked;
    }
  } else {
    std::printf("no file to look for\n");
  }
  std::printf("helper-descriptors %d\n", leaked);
  for (char** var = environ; *var != nullptr; ++var) std::printf("%s\n", *var);
  return 0;
}
