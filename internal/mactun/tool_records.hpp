// Records of the running tools, so that no tool outlives the helper process that started it.
//
// A tool runs in a process group of its own, so nothing ends it when the helper is killed: a
// route or DNS change that was under way would complete after the next helper's recovery had
// found nothing to undo, and stay for good. So while the daemon lock is held, every tool is
// recorded in the runtime directory's "tools" directory before it can act ("tool-...", holding
// its pid and start time), and the record goes once the tool is reaped. The next
// holder of the lock ends every recorded tool that still runs, and waits for it, before it
// recovers the network.
//
// Records are not flushed: a power loss ends the tools as well.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "mactun/error.hpp"

namespace mactun {

// The records' directory under a runtime directory.
std::string toolRecordDirectory(std::string_view runtimeDirectory);

// Ends the tools that an earlier process of ours recorded in `directory` (created when missing,
// a safe root-owned directory) and is still running: SIGKILL to each one's group, then a wait
// until the tool has ended. A pid that now belongs to another process is left alone. Removes
// the records. Call only while holding the daemon lock, before recovery.
Error endEarlierTools(std::string_view directory);

// Records every tool this process starts in `directory` while it lives. One at a time, and
// only while the daemon lock is held: the next holder of the lock ends whatever is recorded.
class ToolRecording {
 public:
  explicit ToolRecording(std::string_view directory);
  ~ToolRecording();
  ToolRecording(const ToolRecording&) = delete;
  ToolRecording& operator=(const ToolRecording&) = delete;
};

// Used by the tool start: a fresh record path for the next tool while tools are recorded
// (empty otherwise), the record's text, and a record written by the parent; forgetTool removes
// the record of a reaped tool. A record holds the pid and the start time of processStartOf
// (process_start.hpp), "<pid> <start>\n"; an empty or cut-short one names a tool that never
// started.
std::string newToolRecordPath();
Error writeToolRecord(const std::string& recordPath, pid_t pid);
void forgetTool(const std::string& record);

}  // namespace mactun
