// The path of the running executable, as the installer needs it to copy itself: the path by
// which the system started this process, not a resolved one. A symbolic link stays a link, so
// an administrator who runs the helper through a link installs what the link names today.
#pragma once

#include <string>
#include <string_view>

#include "mactun/error.hpp"

namespace mactun {

// The start path made absolute: empty is "cannot find executable path"; a relative path is
// joined to the working directory the process had at start (or fails with the reason that
// directory could not be read).
Result<std::string> executablePath();

// The rule behind executablePath, for any start path and start directory: a relative path has
// one leading "./" dropped (only when it is longer than two characters) and is appended to the
// directory after a "/". Links are not resolved and nothing else is cleaned.
Result<std::string> absoluteStartPath(std::string_view startPath, const Result<std::string>& startDirectory);

// The working directory at process start, read once before main runs, so that a later chdir
// cannot change what a relative start path means.
const Result<std::string>& startWorkingDirectory();

// The path exactly as the system handed it to the process at start; empty when unknown.
// One implementation per platform.
std::string systemStartPath();

}  // namespace mactun
