// Placeholder until the control service lands; it keeps the executable linkable and makes the
// command fail plainly instead of doing half a job.
#include "mactun/service_commands.hpp"

namespace mactun {

Error Serve(std::uint32_t) { return Error::msg("serve is not available yet"); }

}  // namespace mactun
