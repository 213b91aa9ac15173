// The child of a tool start on Linux, from vfork to exec (process_spawn_child_linux.cpp).
//
// Between vfork and exec the child shares the parent's memory while other threads of the helper
// run on, so it may not allocate, take a lock or call into anything a sanitizer wraps: it makes
// raw system calls only, never through the system-call layer (their errno is the suspended
// parent thread's, which reads it only when vfork itself failed). This file and its .cpp hold
// all of that code and nothing else.
#pragma once

#include <sys/types.h>

namespace mactun {

// What the child needs, all prepared by the parent.
struct ChildPlan {
  const char* path;
  char* const* argv;
  int output;
  int record;  // the tool's record file, opened by the parent; -1: no record
  // Why the child could not start the tool, 0 while it could. The child shares the parent's
  // memory until its exec, and the parent resumes only then (or at the child's exit), so the
  // child's report needs no pipe: it is written here, in the parent's frame.
  volatile int* failure;
};

// Starts the child with every signal blocked around the vfork; it execs `plan.path` or writes
// its errno to `*plan.failure` and exits 127. Returns the child's pid once it has exec'd or
// exited, or -1 with the vfork's errno in `forkError`.
pid_t startChild(const ChildPlan& plan, int& forkError);

}  // namespace mactun
