/*
 * Checks run(): how it parses arguments, which command it dispatches with which UID, what it
 * writes to each stream and when it reports to the system log. Stub commands record their calls
 * for these checks. The HelperProcess fixture then spawns the built helper and checks its exit
 * status and streams; in those runs, main writes the error text after anything the parser wrote.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mactun/command_line.hpp"
#include "mactun/unique_fd.hpp"

// The process environment, passed through to the spawned helper.
extern char** environ;

namespace mactun {
namespace {

using Args = std::vector<std::string>;

// The error for any argument shape run does not accept; with it, nothing is written to either
// stream.
const std::string UsageError = "usage: quorvel-tun-helper install|serve --uid UID, uninstall, or version";
// The error for a UID that is malformed, zero or out of range, or that is followed by stray words.
const std::string InvalidUID = "invalid authorized UID";

// The usage text the flag parser writes to the error stream, after its own message or alone on a
// help request.
std::string usageText(const std::string& command) {
  return "Usage of " + command + ":\n  -uid string\n    \tauthorized non-root user ID\n";
}

// run wrote through this same FILE, so it is flushed and rewound before being read to end of file.
std::string readAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

// What one call of run did: its error, both streams, and which command got which UID.
struct Outcome {
  std::string error;
  std::string out;
  std::string err;
  // One entry per dispatched command, such as "install 501".
  std::vector<std::string> calls;
  // Messages passed to the system-log hook, in order.
  std::vector<std::string> systemLog;
};

// Each stub records its call and returns commandResult; the fourth stub records system-log
// messages. Both streams go to temporary files, which are read back after run returns.
Outcome runWith(const Args& args, Error commandResult = Error()) {
  Outcome result;
  const Commands cmds{
      [&](std::uint32_t uid) { result.calls.push_back("install " + std::to_string(uid)); return commandResult; },
      [&] { result.calls.push_back("uninstall"); return commandResult; },
      [&](std::uint32_t uid) { result.calls.push_back("serve " + std::to_string(uid)); return commandResult; },
      [&](std::string_view message) { result.systemLog.emplace_back(message); },
  };
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  result.error = run(args, cmds, out, err).text();
  result.out = readAll(out);
  result.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

// Brackets each word so that empty or spaced words show up in the trace.
std::string joined(const Args& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

// Every case has exactly two words, which the loop indexes directly. The last -uid wins, and
// leading zeros are accepted but zero is not. The accepted range is that of a 32-bit unsigned
// value. Any leftover word, even a lone dash, makes the UID invalid.
TEST(CommandLine, WordsAfterInstallOrServe) {
  struct Case {
    Args words;
    std::optional<std::uint32_t> uid;  // dispatched with this UID
    std::string error;                 // otherwise this error
    bool parserWrites = false;         // the parser wrote the message and the usage text
  };
  const Case cases[] = {
      {{"--uid", "501"}, 501, ""},
      {{"-uid", "501"}, 501, ""},
      {{"--uid", "0501"}, 501, ""},
      {{"--uid=501", "--"}, 501, ""},
      {{"-uid=7", "--uid=501"}, 501, ""},
      {{"--uid", "4294967295"}, 4294967295u, ""},
      {{"--uid", "1"}, 1, ""},
      {{"--uid=501", "extra"}, std::nullopt, InvalidUID},
      {{"--uid=501", "-"}, std::nullopt, InvalidUID},
      {{"501", "--uid"}, std::nullopt, InvalidUID},
      {{"--", "--uid"}, std::nullopt, InvalidUID},
      {{"--uid=", "501"}, std::nullopt, InvalidUID},
      {{"--uid", "0"}, std::nullopt, InvalidUID},
      {{"--uid", "000"}, std::nullopt, InvalidUID},
      {{"--uid", "+501"}, std::nullopt, InvalidUID},
      {{"--uid", "-5"}, std::nullopt, InvalidUID},
      {{"--uid", " 501"}, std::nullopt, InvalidUID},
      {{"--uid", "0x1f5"}, std::nullopt, InvalidUID},
      {{"--uid", "5_01"}, std::nullopt, InvalidUID},
      {{"--uid", "4294967296"}, std::nullopt, InvalidUID},
      {{"--uid", "99999999999999999999999"}, std::nullopt, InvalidUID},
      {{"--uid", "--uid"}, std::nullopt, InvalidUID},
      {{"--uid=501", "--uid"}, std::nullopt, "flag needs an argument: -uid", true},
      {{"-x", "1"}, std::nullopt, "flag provided but not defined: -x", true},
      {{"--UID", "501"}, std::nullopt, "flag provided but not defined: -UID", true},
      {{"-uid2=5", "1"}, std::nullopt, "flag provided but not defined: -uid2", true},
      {{"---uid", "501"}, std::nullopt, "bad flag syntax: ---uid", true},
      {{"-=501", "x"}, std::nullopt, "bad flag syntax: -=501", true},
      {{"--=", "x"}, std::nullopt, "bad flag syntax: --=", true},
  };
  for (const std::string command : {"install", "serve"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command + joined(c.words));
      // Three arguments in all: the command followed by the case's two words.
      const Outcome got = runWith({command, c.words[0], c.words[1]});
      EXPECT_EQ(got.out, "");
      if (c.uid) {
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.calls, std::vector<std::string>{command + " " + std::to_string(*c.uid)});
        EXPECT_EQ(got.err, "");
        continue;
      }
      EXPECT_EQ(got.error, c.error);
      EXPECT_TRUE(got.calls.empty());
      // Parser errors write their message and then the usage text; UID errors write nothing.
      EXPECT_EQ(got.err, c.parserWrites ? c.error + "\n" + usageText(command) : "");
    }
  }
}

// Any spelling of -h or -help, even with a value, requests help. The parser then writes only the
// usage text, without the message line it writes for other errors.
TEST(CommandLine, HelpRequestWritesOnlyTheUsageText) {
  for (const std::string flag : {"-h", "--help", "-help", "--h=1"}) {
    SCOPED_TRACE(flag);
    const Outcome got = runWith({"serve", flag, "x"});
    EXPECT_EQ(got.error, "flag: help requested");
    EXPECT_EQ(got.err, usageText("serve"));
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.calls.empty());
  }
}

// install and serve need exactly two words after the command, while version and uninstall take
// none, and command names are case-sensitive. Anything else is a usage error, with nothing
// written.
TEST(CommandLine, OtherShapesAreUsageErrors) {
  const Args cases[] = {
      {},
      {"help"},
      {"--help"},
      {"Version"},
      {"-version"},
      {"uninstal"},
      {"install"},
      {"serve"},
      {"version", "x"},
      {"uninstall", "x"},
      {"install", "--uid=501"},
      {"install", "--uid", "501", "extra"},
      {"Install", "--uid", "501"},
      {"version", "--uid", "501"},
      {"uninstall", "--uid", "501"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(joined(args));
    const Outcome got = runWith(args);
    EXPECT_EQ(got.error, UsageError);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.calls.empty());
  }
}

TEST(CommandLine, VersionWritesOneLineAndRunsNothing) {
  const Outcome got = runWith({"version"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "Quorvel VPN tunnel helper protocol 2\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.calls.empty());
}

// The command's own error is returned unchanged after exactly one call, and nothing is written.
TEST(CommandLine, CommandErrorsPassThroughUnchanged) {
  const Error failure = Error::msg("helper must run as root");
  const Args cases[] = {{"uninstall"}, {"install", "--uid", "501"}, {"serve", "-uid", "501"}};
  for (const Args& args : cases) {
    SCOPED_TRACE(joined(args));
    const Outcome got = runWith(args, failure);
    EXPECT_EQ(got.error, "helper must run as root");
    EXPECT_EQ(got.calls.size(), 1u);
    EXPECT_EQ(got.err, "");
  }
}

// launchd discards the daemon's standard error: the failure that ends serve (the crash loop of
// a recovery that cannot finish) goes to the system log too, once and unchanged. The commands
// an administrator runs at a terminal, and a serve that ends cleanly, log nothing.
TEST(CommandLine, ServeFailureGoesToTheSystemLog) {
  const Error recovery = Error::msg("previous tunnel recovery failed: /sbin/route failed: exit status 1: x\n");
  // Only a failed serve logs, and only once. A UID that fails its check keeps serve from running
  // at all.
  const struct {
    Args args;
    Error result;
    std::vector<std::string> logged;
  } cases[] = {
      {{"serve", "--uid", "501"}, recovery, {recovery.text()}},
      {{"serve", "--uid", "501"}, Error(), {}},
      {{"install", "--uid", "501"}, recovery, {}},
      {{"uninstall"}, recovery, {}},
      {{"serve", "--uid", "0"}, recovery, {}},  // refused before serve runs: usage, at a terminal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args) + " " + c.result.text());
    EXPECT_EQ(runWith(c.args, c.result).systemLog, c.logged);
  }
}

// The executable itself: exit status, and main's own line after the parser's output.
class HelperProcess : public ::testing::Test {
 protected:
  struct Exited {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
  };

  // Each test gets a fresh directory for the helper's output files.
  void SetUp() override {
    char dir[] = "/tmp/mactun-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    ::unlink((dir_ + "/out").c_str());
    ::unlink((dir_ + "/err").c_str());
    ::rmdir(dir_.c_str());
  }

  // Runs the helper; with `closedStdout` its standard output is a pipe nobody reads.
  Exited runHelper(const Args& args, bool closedStdout = false) {
    // argv[0] is the built helper's path. cargv points into argv's strings, so argv must outlive
    // the spawn.
    std::vector<std::string> argv{MACTUN_HELPER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string outPath = dir_ + "/out", errPath = dir_ + "/err";
    // The pipe matters only for closedStdout: its read end is closed before the spawn, so the
    // helper writes into a pipe with no reader.
    auto pipe = makePipe();
    EXPECT_TRUE(pipe.ok());
    if (closedStdout) {
      posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Start from the default disposition of SIGPIPE, whatever this test process inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // With the read end closed, the child's writes fail with EPIPE, or kill it with SIGPIPE under
    // the default disposition set above.
    if (closedStdout) pipe->read.reset();

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    // The parent drops its write end so that only the child holds one.
    pipe->write.reset();
    int wstatus = 0;
    // Retries the wait when a signal interrupts it.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Exited result;
    // A helper killed by a signal, such as SIGPIPE, reports -1, which fails every status check.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
  }

  // Reads the whole file as bytes, after the helper has exited.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(HelperProcess, VersionExitsZero) {
  const Exited got = runHelper({"version"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "Quorvel VPN tunnel helper protocol 2\n");
  EXPECT_EQ(got.err, "");
}

// Passes only if the helper exits 0 even though its output has no reader.
TEST_F(HelperProcess, VersionSurvivesAStandardOutputNobodyReads) {
  EXPECT_EQ(runHelper({"version"}, /*closedStdout=*/true).status, 0);
}

// Every failure exits 1 and writes nothing to standard output. main writes the error text last, so
// a parser error appears twice: once before the usage text and once after it.
TEST_F(HelperProcess, FailuresExitOneWithTheirTextLast) {
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{}, UsageError + "\n"},
      {{"install", "--uid", "0"}, InvalidUID + "\n"},
      {{"serve", "--uid=501", "--uid"},
       "flag needs an argument: -uid\n" + usageText("serve") + "flag needs an argument: -uid\n"},
      {{"install", "--help", "x"}, usageText("install") + "flag: help requested\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Exited got = runHelper(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
}  // namespace mactun
