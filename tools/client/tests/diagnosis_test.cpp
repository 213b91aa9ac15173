// What the client says when --socket names something that is no socket: connect(2) answers
// "refused" or "permission denied" depending on who asks, and neither may be read as a helper
// that is restarting or serves another user.
#include "diagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::client {
namespace {

// True when `part` occurs anywhere in `text`; an empty `part` always matches, because find of an
// empty string returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds a connect failure carrying both codes that diagnose reads: the errno passed to
// Error::system, and the C interface's status set afterwards, so each case can pair any status
// with any errno.
Error connectFailure(int status, int code) {
  Error error = Error::system("connect", code);
  error.status = status;
  return error;
}

class NoSocketAtThePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of directory_ in place, so the array must stay writable
    // and outlive the test; the regular file written next makes the path exist without being a
    // socket.
    ASSERT_NE(::mkdtemp(directory_), nullptr);
    file_ = std::string(directory_) + "/control.sock";
    std::ofstream(file_) << "not a socket\n";
  }
  void TearDown() override {
    ::unlink(file_.c_str());
    ::rmdir(directory_);
  }
  char directory_[64] = "/tmp/quorvel-client-diagnosis-XXXXXX";
  std::string file_;
};

// Two paths by two failures gives four cases, and each must name what is at the path and claim
// neither another user's helper nor a restart.
TEST_F(NoSocketAtThePath, SaysWhatIsThereWhicheverWayTheConnectFailed) {
  struct Case {
    const char* name;
    int status;
    int code;
  } failures[] = {
      {"refused (root, or a directory)", QUORVEL_TUN_ERROR_NOT_LISTENING, ECONNREFUSED},
      {"not writable for this user", QUORVEL_TUN_ERROR_PERMISSION, EACCES},
  };
  struct Path {
    std::string path;
    std::string kind;
  } paths[] = {{file_, "a regular file"}, {directory_, "a directory"}};
  for (const auto& path : paths) {
    // The vantage depends only on the path, so it is taken once per path and shared by both
    // failures.
    const Vantage vantage = Vantage::of(path.path);
    for (const auto& failure : failures) {
      SCOPED_TRACE(path.kind + ", " + failure.name);
      const Diagnosis said = diagnose(connectFailure(failure.status, failure.code), Stage::Connecting, vantage);
      EXPECT_EQ(said.status, ExitStatus::NoHelper);
      EXPECT_TRUE(contains(said.sentence, path.path + " is " + path.kind + ", not the helper's control socket"))
          << said.sentence;
      EXPECT_FALSE(contains(said.sentence, "serves only")) << said.sentence;
      EXPECT_FALSE(contains(said.sentence, "restarting")) << said.sentence;
    }
  }
  // For a directory the sentence also points at the socket expected inside it, the directory
  // followed by "/control.sock".
  const Error refused = connectFailure(QUORVEL_TUN_ERROR_NOT_LISTENING, ECONNREFUSED);
  EXPECT_TRUE(contains(diagnose(refused, Stage::Connecting, Vantage::of(directory_)).sentence,
                       "such as " + std::string(directory_) + "/control.sock"))
      << "a directory: the socket in it is meant";
}

// Whichever errno the system gives this user for a regular file, the diagnosis must still come out
// as NoHelper.
TEST_F(NoSocketAtThePath, TheConnectItselfIsDiagnosedThatWay) {
  // The real call, as whoever runs the tests.
  auto opened = Connection::open(file_);
  ASSERT_FALSE(opened.ok());
  const Diagnosis said = diagnose(opened.error(), Stage::Connecting, Vantage::of(file_));
  EXPECT_EQ(said.status, ExitStatus::NoHelper) << said.sentence;
  EXPECT_TRUE(contains(said.sentence, "is a regular file")) << said.sentence;
}

TEST(SocketDiagnoses, AStaleSocketStillReadsAsARestartingHelper) {
  // The vantage is filled in by hand, so no file exists at this path; a socket type with an owner
  // is what keeps a refused connect reading as NotListening.
  Vantage vantage;
  vantage.socketPath = "/var/run/com.quorvel.vpn.tunnel/control.sock";
  vantage.socketOwner = 501;
  vantage.socketType = S_IFSOCK;
  const Diagnosis said = diagnose(connectFailure(QUORVEL_TUN_ERROR_NOT_LISTENING, ECONNREFUSED), Stage::Connecting, vantage);
  EXPECT_EQ(said.status, ExitStatus::NotListening);
  EXPECT_TRUE(contains(said.sentence, "restarting")) << said.sentence;
}

}  // namespace
}  // namespace quorvel::client
