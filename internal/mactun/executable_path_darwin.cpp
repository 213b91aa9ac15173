// macOS: _NSGetExecutablePath is the documented dyld call for the path the main executable was
// started by. dyld takes it from the "executable_path" string the kernel hands every new
// process, so it names what exec was given: a symbolic link stays a link (the call's contract
// says so). Reading the apple[] vector ourselves would tie us to the arguments dyld passes to
// initializers, which no interface promises. Some dyld versions make a relative start path
// absolute themselves; when one does not, executablePath applies the same rule.
#include "mactun/executable_path.hpp"

#include <cstdint>
#include <mach-o/dyld.h>
#include <vector>

namespace mactun {

std::string systemStartPath() {
  std::uint32_t size = 1024;
  std::vector<char> buffer(size);
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    // Too small: `size` now holds the length needed, terminator included.
    buffer.resize(size);
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::string();
  }
  return std::string(buffer.data());
}

}  // namespace mactun
