#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/command_runner.hpp"
#include "mactun/process_start.hpp"
#include "mactun/tool_records.hpp"
#include "process_view.hpp"
#include "root_tree_fixture.hpp"

namespace mactun {
namespace {

namespace fs = std::filesystem;

class ToolRecordsTest : public testing::RootTreeTest {
 protected:
  void SetUp() override {
    RootTreeTest::SetUp();
    if (IsSkipped()) return;
    dir_ = path("tools");
  }

  std::vector<std::string> records() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) names.push_back(entry.path().filename());
    return names;
  }

  static bool running(pid_t pid) {
    auto start = processStartOf(pid);
    return start.ok() && start->has_value() && !(*start)->exited;
  }

  std::string dir_;
};

TEST_F(ToolRecordsTest, AToolIsRecordedBeforeItRunsAndForgottenOnceReaped) {
  ASSERT_FALSE(endEarlierTools(dir_));
  testing::ToolChannel said(path("said")), go(path("go"));
  ASSERT_TRUE(said.valid()) << said.error();
  ASSERT_TRUE(go.valid()) << go.error();
  {
    const ToolRecording recording(dir_);
    // The tool reads its own record first: it was there, whole, before the tool's first
    // instruction. Then it says its pid and waits while the test asks the system for its start.
    std::optional<std::string> start;
    pid_t pid = 0;
    std::thread asker([&] {
      pid = static_cast<pid_t>(std::stol("0" + said.readLine()));
      if (pid > 0) start = testing::processStartTime(pid);
      go.release();
    });
    auto out = systemRunner().run(
        "/bin/sh", {"-c", "cat \"$0\"/tool-*; echo $$ > \"$1\"; read -r _ < \"$2\"", dir_, said.path(), go.path()});
    said.release();  // should the tool never have said its pid
    asker.join();
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(*out, std::to_string(pid) + " " + *start + "\n");
  }
  EXPECT_TRUE(records().empty()) << "the record goes once the tool is reaped";
  // Off again: nothing is recorded.
  ASSERT_TRUE(systemRunner().run("/bin/true", {}).ok());
  EXPECT_TRUE(records().empty());
}

// A process the test started, killed however the test ends (an ASSERT returns early), and
// reaped when it is the test's child. end() does it at once; forget() when something else has.
class KilledAtEnd {
 public:
  KilledAtEnd(pid_t pid, bool child) : pid_(pid), child_(child) {}
  KilledAtEnd(const KilledAtEnd&) = delete;
  KilledAtEnd& operator=(const KilledAtEnd&) = delete;
  ~KilledAtEnd() { end(); }
  // True once it is killed and, for a child, reaped.
  bool end() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    const bool reaped = !child_ || ::waitpid(pid_, nullptr, 0) == pid_;
    pid_ = 0;
    return reaped;
  }
  void forget() { pid_ = 0; }

 private:
  pid_t pid_;
  bool child_;
};

TEST_F(ToolRecordsTest, EndsTheToolsOfAKilledProcessAndLeavesReusedPIDsAlone) {
  ASSERT_FALSE(endEarlierTools(dir_));

  // An earlier helper, killed while its tool ran. The tool says when it runs; its record,
  // written whole before it started, holds its pid.
  testing::ToolChannel toolRuns(path("runs"));
  ASSERT_TRUE(toolRuns.valid()) << toolRuns.error();
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    const ToolRecording recording(dir_);
    [[maybe_unused]] auto ignored =
        systemRunner().run("/bin/sh", {"-c", "echo running > \"$0\"; exec sleep 1000", toolRuns.path()});
    ::_exit(0);
  }
  KilledAtEnd helperEnds(helper, true);
  ASSERT_EQ(toolRuns.readLine(), "running");
  ASSERT_EQ(records().size(), 1u);
  const std::string record = readFile(dir_ + "/" + records()[0]);
  const pid_t tool = static_cast<pid_t>(std::stol("0" + record));
  ASSERT_GT(tool, 0) << record;
  KilledAtEnd toolEnds(tool, false);
  ASSERT_TRUE(helperEnds.end());
  ASSERT_TRUE(running(tool)) << "the tool outlives its helper";

  // A record whose pid now belongs to another process: another start time.
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  KilledAtEnd strangerEnds(stranger, true);
  writeFile(dir_ + "/tool-" + std::to_string(stranger), std::to_string(stranger) + " 1\n");
  writeFile(dir_ + "/tool-cut", "12");

  EXPECT_FALSE(endEarlierTools(dir_));
  EXPECT_FALSE(running(tool));
  if (!running(tool)) toolEnds.forget();  // its pid may be another's soon
  EXPECT_TRUE(running(stranger));
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace mactun
