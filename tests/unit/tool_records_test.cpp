#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/command_runner.hpp"
#include "mactun/process_spawn.hpp"
#include "mactun/process_start.hpp"
#include "mactun/tool_records.hpp"
#include "root_tree_fixture.hpp"

namespace mactun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  {
    const ToolRecording recording(dir_);
    // The tool reads its own record: it was there, whole, before the tool's first instruction.
    // The shell's own pid and start time (field 22 of its stat line) come first.
    auto out = systemRunner().run("/bin/sh", {"-c", "echo $$ $(cut -d' ' -f22 /proc/$$/stat); cat \"$0\"/tool-*", dir_});
    ASSERT_TRUE(out.ok()) << out.error().text();
    const std::string self = out->substr(0, out->find('\n') + 1);
    EXPECT_EQ(out->substr(self.size()), self);
  }
  EXPECT_TRUE(records().empty()) << "the record goes once the tool is reaped";
  // Off again: nothing is recorded.
  ASSERT_TRUE(systemRunner().run("/bin/true", {}).ok());
  EXPECT_TRUE(records().empty());
}

TEST_F(ToolRecordsTest, EndsTheToolsOfAKilledProcessAndLeavesReusedPIDsAlone) {
  ASSERT_FALSE(endEarlierTools(dir_));

  // An earlier helper, killed while its tool ran.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    const ToolRecording recording(dir_);
    [[maybe_unused]] auto ignored = systemRunner().run("/bin/sleep", {"1000"});
    ::_exit(0);
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && records().empty(); ++i) std::this_thread::sleep_for(10ms);
    return !records().empty();
  }()) << "the tool was never recorded";
  ASSERT_EQ(records().size(), 1u);
  pid_t tool = 0;
  ASSERT_TRUE([&] {  // written by the tool's process just before it starts the tool
    for (int i = 0; i < 3000 && tool == 0; ++i) {
      const std::string text = readFile(dir_ + "/" + records()[0]);
      if (!text.empty() && text.back() == '\n') tool = std::stoi(text);
      if (tool == 0) std::this_thread::sleep_for(10ms);
    }
    return tool > 0;
  }());
  ::kill(helper, SIGKILL);
  ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
  ASSERT_TRUE(running(tool)) << "the tool outlives its helper";

  // A record whose pid now belongs to another process: another start time.
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  writeFile(dir_ + "/tool-" + std::to_string(stranger), std::to_string(stranger) + " 1\n");
  writeFile(dir_ + "/tool-cut", "12");

  EXPECT_FALSE(endEarlierTools(dir_));
  EXPECT_FALSE(running(tool));
  EXPECT_TRUE(running(stranger));
  EXPECT_TRUE(records().empty());

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace mactun
