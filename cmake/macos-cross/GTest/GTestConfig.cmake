# GoogleTest for the macOS cross build: built from the sources that Debian's libgtest-dev ships,
# with zig like everything else, so that the unit tests compile and link for macOS too. The
# tests cannot run here; the toolchain defers their discovery to ctest's run.
find_path(MACTUN_GOOGLETEST_SOURCE CMakeLists.txt PATHS /usr/src/googletest
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT MACTUN_GOOGLETEST_SOURCE)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "GoogleTest's sources not found in /usr/src/googletest (libgtest-dev)")
  return()
endif()
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "no installing the cross-built GoogleTest")
  add_subdirectory(${MACTUN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
set(GTest_FOUND TRUE)
