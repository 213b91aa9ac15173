// Hostile command lines through run: the input is cut into words at NUL bytes (the one byte an
// argument cannot hold), and the commands are fakes that only record how they were called.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "fuzz_support.hpp"
#include "mactun/command_line.hpp"

namespace mactun::fuzz {
namespace {

std::vector<std::string> splitWords(std::string_view input) {
  std::vector<std::string> words;
  while (true) {
    const auto nul = input.find('\0');
    words.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return words;
    input.remove_prefix(nul + 1);
  }
}

// A memory stream that keeps what was written to it.
class CapturedStream {
 public:
  CapturedStream() : stream_(::open_memstream(&buffer_, &size_)) { FUZZ_CHECK(stream_ != nullptr); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  std::FILE* get() const { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

bool isFlagError(const std::string& text) {
  return text.starts_with("bad flag syntax: ") || text.starts_with("flag provided but not defined: -") ||
         text.starts_with("flag needs an argument: -");
}

}  // namespace
}  // namespace mactun::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mactun;
  using namespace mactun::fuzz;
  const std::vector<std::string> args = size == 0 ? std::vector<std::string>{} : splitWords(inputText(data, size));

  std::optional<std::uint32_t> installUID, serveUID;
  bool uninstalled = false;
  const Commands fakes{
      [&](std::uint32_t uid) { installUID = uid; return Error(); },
      [&] { uninstalled = true; return Error(); },
      [&](std::uint32_t uid) { serveUID = uid; return Error(); },
      [](std::string_view) {},  // no command here fails, so nothing goes to the system log
  };
  CapturedStream out, err;
  const Error result = run(args, fakes, out.get(), err.get());
  const std::string printed = out.text();
  const std::string complained = err.text();

  // At most one command runs, and only one whose word was given.
  FUZZ_CHECK(int(installUID.has_value()) + int(serveUID.has_value()) + int(uninstalled) <= 1);
  if (uninstalled) FUZZ_CHECK(args.size() == 1 && args[0] == "uninstall");
  const std::optional<std::uint32_t> uid = installUID ? installUID : serveUID;
  if (uid) {
    FUZZ_CHECK(args.size() == 3 && args[0] == (installUID ? "install" : "serve"));
    // The UID is never root, and its digits come from one of the two words after the command.
    FUZZ_CHECK(*uid != 0);
    const std::string digits = std::to_string(*uid);
    FUZZ_CHECK(args[1].ends_with(digits) || args[2].ends_with(digits));
  }
  if (installUID || serveUID || uninstalled) FUZZ_CHECK(!result);

  // Only "version" prints, and only on standard output.
  FUZZ_CHECK(printed.empty() == !(args.size() == 1 && args[0] == "version"));
  if (!printed.empty()) FUZZ_CHECK(!result && complained.empty());

  // A flag error is written by the parser first, then the usage text; every other failure is left
  // to the caller to print.
  if (result && isFlagError(result.text())) {
    FUZZ_CHECK(complained.starts_with(result.text() + "\nUsage of " + args[0] + ":\n"));
  } else if (result && result.text() == "flag: help requested") {
    FUZZ_CHECK(complained.starts_with("Usage of " + args[0] + ":\n"));
  } else {
    FUZZ_CHECK(complained.empty());
  }
  return 0;
}
