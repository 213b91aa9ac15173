// Linux: AT_EXECFN is the file name the kernel was given by execve, kept in the process's own
// auxiliary vector; unlike /proc/self/exe it is neither resolved nor rewritten.
#include "mactun/executable_path.hpp"

#include <sys/auxv.h>

namespace mactun {

std::string systemStartPath() {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace mactun
