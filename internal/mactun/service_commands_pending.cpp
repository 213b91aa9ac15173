// Placeholders until installation and the control service land; they keep the executable
// linkable and make every command fail plainly instead of doing half a job.
#include "mactun/service_commands.hpp"

namespace mactun {

Error Install(std::uint32_t) { return Error::msg("install is not available yet"); }
Error Uninstall() { return Error::msg("uninstall is not available yet"); }
Error Serve(std::uint32_t) { return Error::msg("serve is not available yet"); }

}  // namespace mactun
