# Fails when an object of the helper's library calls the system directly instead of through the
# system-call layer (internal/mactun/system_calls.hpp), apart from the exceptions the layer's
# header names. Run by ctest as the test raw_system_calls:
#   cmake -DNM=<nm> -DLIBRARY=<libmactun.a> -P raw_system_calls.cmake
# It reads the undefined symbols of every object in the archive, so it sees what the compiler
# really emitted, inline functions of headers included.

cmake_minimum_required(VERSION 3.25)

# The C library's entry points of system calls (with the names glibc's headers redirect to).
set(system_calls
  accept accept4 bind chmod chown close closedir connect dup dup2 dup3 execve fchmod fchown
  fcntl fcntl64 fdatasync flock fork fstat fstat64 fsync getcwd getrlimit getrlimit64
  getsockopt ioctl kill listen lstat lstat64 mkdir open open64 openat openat64 opendir pipe
  pipe2 poll ppoll pthread_sigmask read readdir readdir64 readlink recv recvfrom recvmsg
  rename rmdir select send sendmsg sendto setsockopt shutdown sigaction sigprocmask socket
  socketpair stat stat64 syscall unlink unlinkat vfork wait wait4 waitpid write writev
  __fxstat __fxstat64 __lxstat __lxstat64 __open_2 __open64_2 __poll_chk __read_chk)

# Object → the calls it may make itself; ALL for the layer's own files.
set(allowed_system_calls.cpp.o ALL)
set(allowed_system_calls_linux.cpp.o ALL)
# The child between vfork and exec may not allocate: raw calls only.
set(allowed_process_spawn_child_linux.cpp.o ALL)
# The SIGINT/SIGTERM handler's one async-signal-safe write.
set(allowed_termination_signals.cpp.o write)
# The descriptor owner: the one close of the library (never repeated), its pipe and O_NONBLOCK.
set(allowed_unique_fd.cpp.o close pipe pipe2 fcntl fcntl64)


if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<archive> -P raw_system_calls.cmake")
endif()
execute_process(COMMAND ${NM} -A --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(objects "")
set(violations "")
set(layer_calls 0)
foreach(line IN LISTS lines)
  # "libmactun.a:tool_records.cpp.o:                 U kill" (some nm versions add "@GLIBC_...")
  if(NOT line MATCHES "^[^:]*:([^:]+\\.o):[ \t]+U[ \t]+([A-Za-z0-9_]+)")
    continue()
  endif()
  set(object "${CMAKE_MATCH_1}")
  set(symbol "${CMAKE_MATCH_2}")
  list(APPEND objects "${object}")
  if(NOT symbol IN_LIST system_calls)
    continue()
  endif()
  set(allowed "${allowed_${object}}")
  if("ALL" IN_LIST allowed OR symbol IN_LIST allowed)
    if(object STREQUAL "system_calls.cpp.o")
      math(EXPR layer_calls "${layer_calls} + 1")
    endif()
    continue()
  endif()
  string(REGEX REPLACE "\\.o$" "" source "${object}")
  list(APPEND violations "internal/mactun/${source}: raw call of ${symbol} outside the system-call layer: use (or add) its wrapper in mactun::sys, system_calls.hpp")
endforeach()

list(REMOVE_DUPLICATES objects)
list(LENGTH objects object_count)
# A listing that finds no object, or no call in the layer itself, would pass anything.
if(object_count LESS 10 OR layer_calls LESS 10)
  message(FATAL_ERROR "the check read ${object_count} objects and ${layer_calls} calls of the layer in ${LIBRARY}: the nm listing is not what it expects")
endif()
if(violations)
  list(REMOVE_DUPLICATES violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "system calls outside the layer:\n${text}")
endif()
message(STATUS "${object_count} objects, no system call outside the layer")
