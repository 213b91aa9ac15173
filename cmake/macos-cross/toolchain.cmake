# Cross-compiles for macOS 13 with zig, which bundles the macOS libc headers and libSystem stubs
# (no Foundation, no Security: the keychain bundle cannot be built this way). Used by
# scripts/cross-macos.sh, once per architecture: CMAKE_OSX_ARCHITECTURES names exactly one,
# x86_64 or arm64, and zig-tool turns CMake's "-arch" into zig's target.
set(CMAKE_SYSTEM_NAME Darwin)
if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(CMAKE_OSX_ARCHITECTURES STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "the zig cross build takes one architecture, x86_64 or arm64: "
    "-DCMAKE_OSX_ARCHITECTURES=x86_64 or =arm64 (got '${CMAKE_OSX_ARCHITECTURES}')")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_OSX_ARCHITECTURES)
set(CMAKE_SYSTEM_VERSION 22.0)  # the Darwin release of macOS 13

set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)  # GoogleTest's build enables C too
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar CACHE FILEPATH "zig's archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib CACHE FILEPATH "zig's ranlib")
# CMake wants one for Darwin; nothing is installed from this build, and zig-tool refuses the call.
set(CMAKE_INSTALL_NAME_TOOL ${CMAKE_CURRENT_LIST_DIR}/zig-tool CACHE FILEPATH "none in the cross build")

# Nothing of the host may be found as a macOS library or header. The host packages the build
# takes come in through the package files beside this one: the header-only JSON library, and
# GoogleTest, built from its sources.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/no-host-root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/nlohmann_json CACHE PATH "the host's header-only JSON library")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/GTest CACHE PATH "GoogleTest built from the host's sources")
# Mach-O test programs cannot be run here to list their tests while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
