// A throwaway root-owned directory tree for tests of the root-owned file checks: those checks
// look at owners and modes, so they only mean something when the test runs as root.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mactun/constants.hpp"

namespace mactun::testing {

class RootTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the checks under test require files owned by UID 0";
    }
    char name[] = "/tmp/quorvel-root-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    // mkdtemp makes 0700; the tree stands for an ordinary root-owned system directory.
    ASSERT_EQ(::chmod(name, 0755), 0);
  }

  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

  static void writeFile(const std::string& p, const std::string& contents, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << contents;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  // Every leftover temporary file of an atomic write anywhere in the tree.
  std::vector<std::string> leftoverTempFiles() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with(TempFilePrefix)) found.push_back(it->path());
    }
    return found;
  }

 private:
  std::string root_;
};

}  // namespace mactun::testing
