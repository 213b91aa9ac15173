/*
 * Unit tests for the foundation types: Error composition (wrap, join, cause lookup), UTF-8
 * truncation, the MACTUN_TRY early-return macro, CancelScope trees and deadlines watched through
 * poll on waitFD(), the interface-name predicates, and the JSON encode and read conventions. Each
 * TEST stands alone. The CancelScope tests use a real poll and, in one case, a second thread.
 */
#include <cerrno>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/cancel_scope.hpp"
#include "mactun/constants.hpp"
#include "mactun/error.hpp"
#include "mactun/json.hpp"

namespace mactun {
namespace {

// Two wraps keep ENOENT reachable, so notFound() still holds. The wrapper's own code() is 0, and
// the text joins the prefixes outer-first before the system text "open /x: <strerror>".
TEST(Error, WrapKeepsSystemCauseReachable) {
  const Error base = Error::sys(ENOENT, "open /x");
  const Error wrapped = Error::wrap("previous tunnel recovery failed: ", Error::wrap("outer: ", base));
  EXPECT_TRUE(wrapped.notFound());
  EXPECT_EQ(wrapped.code(), 0);
  EXPECT_EQ(wrapped.text(), "previous tunnel recovery failed: outer: open /x: No such file or directory");
  EXPECT_FALSE(Error::msg("plain").notFound());
  // A default Error is a success and converts to false.
  EXPECT_FALSE(Error());
}

TEST(Error, JoinSkipsSuccessesAndUsesLineFeeds) {
  // A join of successes only is itself a success.
  EXPECT_FALSE(Error::join({Error(), Error()}));
  const Error one = Error::join({Error(), Error::msg("a")});
  EXPECT_EQ(one.text(), "a");
  const Error two = Error::join({Error::msg("a"), Error(), Error::sys(EEXIST)});
  // Only the failures are kept and joined with "\n". A sys error with no context text reads as
  // bare strerror text.
  EXPECT_EQ(two.text(), "a\nFile exists");
  // is() finds EEXIST among the causes. The success in the middle is not counted, so there are two
  // causes.
  EXPECT_TRUE(two.is(EEXIST));
  EXPECT_EQ(two.causes().size(), 2u);
}

// The limit counts code points, not bytes. For example, 300 two-byte sequences with limit 256 keep
// 512 bytes, and a byte that does not start a complete sequence counts as one.
TEST(Error, TruncateCountsUTF8CodePoints) {
  struct Case { std::string in; std::size_t limit; std::string want; };
  const std::string twoByte(300 * 2, '\0');
  std::string ae;
  // Builds 300 copies of the same two-byte sequence, 600 bytes in all.
  for (int i = 0; i < 300; ++i) ae += "\xc3\xa4";
  const Case cases[] = {
      {std::string(300, 'a'), 256, std::string(256, 'a')},
      {"short line\n", 256, "short line\n"},
      {ae, 256, ae.substr(0, 512)},
      {"\xff\xfe" "abc", 3, "\xff\xfe" "a"},     // invalid bytes count one each
      {"\xe2\x82", 1, "\xe2"},                   // truncated sequence
      {"\xc3\xa4z", 1, "\xc3\xa4"},
  };
  // The last three cases pin edge rules: each invalid byte counts as one, a lead byte cut short
  // counts alone, and a complete sequence is never split.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(truncateUTF8Chars(c.in, c.limit), c.want);
  }
}

namespace tryMacro {
// Fails with a coded ENOENT so the test can check that the code survives MACTUN_TRY.
Result<std::string> text(bool fail) {
  if (fail) return Error::coded(ENOENT, "no text");
  return std::string("text");
}
Error check(bool fail) { return fail ? Error::msg("check failed") : Error(); }
// Both forms in one function: an Error only returns early, a Result also yields its value.
Result<std::size_t> length(bool failCheck, bool failText) {
  // When check fails, this returns before text() is ever called.
  MACTUN_TRY(check(failCheck));
  // On success the macro yields the Result's value. On failure it returns that Result's error from
  // length().
  auto value = MACTUN_TRY(text(failText));
  return value.size();
}
}  // namespace tryMacro

TEST(Error, TryReturnsTheFailureOrYieldsTheValue) {
  // "text" has four characters.
  EXPECT_EQ(*tryMacro::length(false, false), 4u);
  EXPECT_EQ(tryMacro::length(true, false).error().text(), "check failed");
  auto failed = tryMacro::length(false, true);
  ASSERT_FALSE(failed.ok());
  // The coded ENOENT passes through the macro unchanged, so notFound() holds.
  EXPECT_TRUE(failed.error().notFound());
}

TEST(CancelScope, ParentEndsChildrenOnceAndDeadlineFires) {
  const CancelScope root = CancelScope::background();
  // A background root cannot be cancelled, so cancel() reports false.
  EXPECT_FALSE(root.cancel());
  const CancelScope parent = root.child();
  const CancelScope child = parent.child();
  const CancelScope grandchild = child.childWithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.done());
  // cancel() reports true only for the call that actually ends the scope. The second call returns
  // false.
  EXPECT_TRUE(parent.cancel());
  EXPECT_FALSE(parent.cancel());
  EXPECT_TRUE(child.done());
  // Cancelling the parent ends every descendant, even the grandchild that has an hour-long
  // deadline of its own. Its reason is ECANCELED, not a timeout.
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.reason().is(ECANCELED));
  EXPECT_TRUE(parent.child().done());  // a child of an ended scope is born ended

  // A deadline fires no descriptor: a poller waits on waitFD() until the deadline, then asks.
  const CancelScope timed = root.childWithTimeout(std::chrono::milliseconds(20));
  pollfd fired{timed.waitFD(), POLLIN, 0};
  // pollTimeoutMs turns the deadline into a poll timeout. poll returns 0 because a deadline never
  // makes waitFD() readable, and only the later done() check sees that it has expired.
  EXPECT_EQ(::poll(&fired, 1, pollTimeoutMs(timed.deadline())), 0);
  EXPECT_TRUE(timed.done());
  EXPECT_EQ(timed.reason().text(), "deadline exceeded");
  EXPECT_TRUE(timed.reason().is(ETIMEDOUT));
  // A child's deadline never reaches its root.
  EXPECT_FALSE(root.done());
}

TEST(CancelScope, CancelFromAnotherThreadWakesThePoller) {
  const CancelScope scope = CancelScope::background().child();
  const int fd = scope.waitFD();
  ASSERT_GE(fd, 0);
  // The lambda holds a copy of the scope. Cancelling through that copy is seen by the original, as
  // done() below shows.
  std::thread t([scope] { scope.cancel(); });
  pollfd fired{fd, POLLIN, 0};
  // A cancel from the other thread makes waitFD() readable, so poll returns 1 before the deadline.
  EXPECT_EQ(::poll(&fired, 1, pollTimeoutMs(scope.deadline())), 1);
  t.join();
  EXPECT_TRUE(scope.done());
  char b;
  // The cancel leaves one byte readable on the descriptor.
  EXPECT_EQ(read(fd, &b, 1), 1);
}

TEST(NamePatterns, TunnelAndPhysical) {
  // A tunnel name is "utun" followed by one to six digits: utun999999 passes, and the seven-digit
  // utun1234567 fails. No sign, uppercase letter or trailing space is allowed.
  for (const char* ok : {"utun0", "utun999999"}) EXPECT_TRUE(isKernelTunnelName(ok)) << ok;
  for (const char* bad : {"utun", "utunx", "utun1234567", "utun-1", "Utun1", "utun1 "}) EXPECT_FALSE(isKernelTunnelName(bad)) << bad;
  // A physical name is 1 to 15 characters, starts with a letter, and has only letters and digits.
  // "abcdefghijklmno" is 15 and passes, while the 16-character name fails.
  for (const char* ok : {"en0", "bridge100", "a", "abcdefghijklmno"}) EXPECT_TRUE(isPhysicalInterfaceName(ok)) << ok;
  for (const char* bad : {"", "0en", "abcdefghijklmnop", "en-0", "en0%"}) EXPECT_FALSE(isPhysicalInterfaceName(bad)) << bad;
}

TEST(Json, EncodesLikeTheWireExpects) {
  Json j;
  j["a"] = "<b>&";
  j["z"] = 2;
  j["n"] = nullptr;
  j["bad"] = std::string("x\xff" "y\n");
  j["ok"] = true;
  EXPECT_EQ(encodeJson(j), R"({"a":"\u003cb\u003e\u0026","z":2,"n":null,"bad":"x\ufffdy\n","ok":true})");
  // An empty list encodes as null, not [].
  EXPECT_EQ(encodeJson(jsonList(std::vector<int>{}, [](int v) { return Json(v); })), "null");
}

// Keys match case-insensitively and the last duplicate wins, even across spellings: "Version":1
// then "version":4 gives 4. A null command leaves it empty. Version must be an integer literal
// within int64, so 2.0, "2" and 2^63 are refused. Text after the object, a non-object top level,
// empty input and any bytes after a raw NUL are all errors.
TEST(Json, ReadsByTheConventions) {
  struct Case { std::string_view in; bool ok; std::int64_t version; std::string command; };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {R"({"version":2,"command":"ping"})", true, 2, "ping"},
      {R"({"VERSION":2,"Command":"stop"})", true, 2, "stop"},
      {R"({"version":1,"version":3,"command":null})", true, 3, ""},
      {R"({"Version":1,"version":4})", true, 4, ""},
      {R"(  {"version":2}  )", true, 2, ""},
      {R"({"version":2} x)", false, 0, ""},
      {R"({"version":2.0})", false, 0, ""},
      {R"({"version":"2"})", false, 0, ""},
      {R"({"version":9223372036854775807})", true, 9223372036854775807LL, ""},
      {R"({"version":9223372036854775808})", false, 0, ""},
      {R"({"version":-9223372036854775808})", true, INT64_MIN, ""},
      {R"({"command":5})", false, 0, ""},
      {R"([1])", false, 0, ""},
      {"", false, 0, ""},
      // A NUL byte ends the text for the underlying parser; what follows it must not be ignored.
      {"{\"version\":2}\0 x"sv, false, 0, ""},
      {"{\"version\":2}\0"sv, false, 0, ""},
      {R"({"version":2,"command":"ping\u0000"})", true, 2, std::string("ping\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = parseJson(c.in);
    Error err = parsed.error();
    std::int64_t version = 0;
    std::string command;
    // Each stage runs only while err is still empty, so err holds the first stage that failed.
    if (!err) {
      auto fields = JsonFields::of(*parsed);
      err = fields.error();
      if (!err) err = fields->integer("version", version);
      if (!err) err = fields->text("command", command);
    }
    EXPECT_EQ(!err, c.ok) << err.text();
    if (c.ok) {
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(command, c.command);
    }
  }
}

}  // namespace
}  // namespace mactun
