// Error values. Nothing in mactun throws across a function boundary: every operation that can
// fail returns an Error (empty on success) or a Result<T>.
//
// An Error is immutable and cheap to copy (one shared pointer). It carries
//   - its text, the message a caller prints or sends to the client;
//   - optionally the system error code (errno) where the failure came from the system;
//   - its causes: one for a wrapped error ("%w"), several for a joined error.
// is(ENOENT) answers "does not exist?" through any depth of wrapping and joining.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mactun {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A plain failure with exactly this text.
  static Error msg(std::string text);
  // A system failure: the text is the system's message for errnum (strerror).
  static Error sys(int errnum);
  // A system failure whose text is "<what>: <system message>", keeping errnum.
  static Error sys(int errnum, std::string_view what);
  // A failure with its own text that still answers is(errnum) (for example ETIMEDOUT).
  static Error coded(int errnum, std::string text);
  // "%w": the new error's text is before + cause.text() + after; the cause stays reachable.
  static Error wrap(std::string_view before, const Error& cause, std::string_view after = {});
  // A joined error: the texts of the failed errors in order, separated by single line feeds.
  // Successes in the list are skipped; a list without failures is success. A single failure is
  // still returned as a join holding it, so its text is unchanged and it stays a cause.
  static Error join(const std::vector<Error>& errors);
  static Error join(const Error& first, const Error& second);

  bool failed() const noexcept { return node_ != nullptr; }
  // True when this is a failure, so that `if (err) return err;` reads naturally.
  explicit operator bool() const noexcept { return failed(); }

  // The text; empty for success.
  const std::string& text() const noexcept;
  // The errno of this error itself, 0 when it did not come from the system.
  int code() const noexcept;
  // Whether this error or any of its causes, at any depth, carries errnum.
  bool is(int errnum) const noexcept;
  bool notFound() const noexcept;  // is(ENOENT)
  // The direct causes: one for a wrapped error, every failure for a joined one.
  const std::vector<Error>& causes() const noexcept;

 private:
  struct Node {
    std::string text;
    int code = 0;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Formats of the message texts used across the helper.
// "%.256s": at most the first `limit` characters of `text`, counted as UTF-8 code points;
// a byte that does not begin a valid UTF-8 sequence counts as one character. Bytes are kept raw.
std::string_view truncateUTF8Chars(std::string_view text, std::size_t limit);

// A value or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Success for a value; the failure otherwise.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace mactun

namespace mactun::detail {
inline bool tryFailed(const Error& error) noexcept { return error.failed(); }
template <typename T>
bool tryFailed(const Result<T>& result) noexcept { return !result.ok(); }
inline Error tryError(const Error& error) { return error; }
template <typename T>
Error tryError(const Result<T>& result) { return result.error(); }
inline void tryValue(const Error&) noexcept {}
template <typename T>
T tryValue(Result<T>&& result) { return std::move(result).value(); }
}  // namespace mactun::detail

// Returns early with the failure of an expression that yields an Error or a Result<T>; otherwise
// yields nothing (Error) or the value, moved out (Result<T>):
//   MACTUN_TRY(writeAll(fd, text));
//   auto table = MACTUN_TRY(readRoutes(runner, "inet"));
// A statement expression (a GNU extension g++ and clang share) so that it can yield the value.
#define MACTUN_TRY(expr)                                                            \
  ({                                                                                \
    auto&& mactunTryResult_ = (expr);                                               \
    if (::mactun::detail::tryFailed(mactunTryResult_))                             \
      return ::mactun::detail::tryError(mactunTryResult_);                          \
    ::mactun::detail::tryValue(std::move(mactunTryResult_));                        \
  })
