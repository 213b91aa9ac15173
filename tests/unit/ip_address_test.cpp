/*
 * Pins the text forms that parseIPAddress and parseIPPrefix accept, reject and print. Each case
 * table is walked in a loop, with SCOPED_TRACE naming the input so that a failure points at its
 * case. Accepted addresses must print in lowercase without leading zeros, with the longest zero
 * run of two or more groups compressed (the first of equal runs), and with a dotted tail only for
 * IPv4-mapped addresses. Rejections must carry an error that quotes the input. Prefixes are judged
 * through masked(), because text() keeps the host bits as parsed.
 */
#include <gtest/gtest.h>

#include "mactun/ip_address.hpp"

namespace mactun {
namespace {

TEST(IPAddress, ParsesAndPrintsCanonicalText) {
  // allowZone is passed as the second argument of parseIPAddress; only the fe80::1%en0 case needs
  // it set.
  struct Case { const char* in; bool allowZone; const char* text; };
  // Worked example: 2001:db8:0:0:1:0:0:1 has two zero runs of two groups each, so only the first
  // becomes "::", giving 2001:db8::1:0:0:1.
  const Case cases[] = {
      {"0.0.0.0", false, "0.0.0.0"},
      {"255.255.255.255", false, "255.255.255.255"},
      {"192.168.1.1", false, "192.168.1.1"},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"1::", false, "1::"},
      {"FD00:0198:18::2", false, "fd00:198:18::2"},
      {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:0:0:1:0:0:0:1", false, "2001:0:0:1::1"},       // longest run wins
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7:8", false, "1:2:3:4:5:6:7:8"},
      {"::ffff:192.168.1.1", false, "::ffff:192.168.1.1"},
      {"::ffff:c0a8:101", false, "::ffff:192.168.1.1"},
      {"::192.168.1.1", false, "::c0a8:101"},  // dotted tail only for IPv4-mapped
      {"1:2:3:4:5:6:1.2.3.4", false, "1:2:3:4:5:6:102:304"},
      {"fe80::1%en0", true, "fe80::1%en0"},
      {"2606:4700:4700::1111", false, "2606:4700:4700::1111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<IPAddress> got = parseIPAddress(c.in, c.allowZone);
    // ASSERT leaves the whole test, so one unparsable input also skips the cases after it, and
    // got-> is never reached on an error.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->text(), c.text);
  }
}

TEST(IPAddress, RejectsNonStrictForms) {
  const char* bad[] = {
      "", "1.2.3", "1.2.3.4.5", "1.2.3.04", "192.0.2.053", "00.1.2.3", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
      "1..2.3", "1.2.3.", "1.2.3.4%en0", "1.2.3.-4", "0x1.2.3.4",
      ":", ":::", "1:2", "1:::2", ":1::", "1::2::3", "::1:", "12345::", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7:8::", "g::1", "::1.2.3", "::1.2.3.04", "1:2:3:4:5:1.2.3.4",
      "1.2.3.4::", "fe80::1%", "fe80::1/64",
  };
  for (const char* in : bad) {
    SCOPED_TRACE(in);
    const Result<IPAddress> got = parseIPAddress(in, true);
    // The streamed got->text() is evaluated only when the assertion fails, that is, when the parse
    // unexpectedly succeeded and there is text to print.
    ASSERT_FALSE(got.ok()) << got->text();
    // Every rejection's message starts with ParseAddr("input"): followed by the reason, whatever
    // the reason is.
    EXPECT_TRUE(got.error().text().starts_with(std::string("ParseAddr(\"") + in + "\"): "));
  }
}

TEST(IPAddress, ErrorQuotesRejectedTextAndZoneNeedsPermission) {
  EXPECT_EQ(parseIPAddress("1.2.3.4/24", false).error().text(), "ParseAddr(\"1.2.3.4/24\"): unexpected character");
  EXPECT_EQ(parseIPAddress("fe80::1%en0", false).error().text(), "ParseAddr(\"fe80::1%en0\"): IPv6 zone not allowed");
  // The quoted input is escaped: the double quote becomes \" and the newline becomes \x0a, so the
  // error text stays on one line.
  EXPECT_EQ(parseIPAddress("a\"b\n", false).error().text(), "ParseAddr(\"a\\\"b\\x0a\"): unexpected character");
}

TEST(IPAddress, Classification) {
  struct Case { const char* in; bool unspecified, loopback, multicast, mapped; };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false},       {"::", true, false, false, false},
      {"127.255.0.1", false, true, false, false},   {"::1", false, true, false, false},
      {"224.0.0.1", false, false, true, false},     {"239.255.255.255", false, false, true, false},
      {"240.0.0.1", false, false, false, false},    {"ff02::1", false, false, true, false},
      {"::ffff:10.0.0.1", false, false, false, true}, {"::ffff:0:0", false, false, false, true},
      {"::fffe:10.0.0.1", false, false, false, false}, {"192.168.1.1", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Every input in this table must parse, because the result is dereferenced without a check.
    const IPAddress a = *parseIPAddress(c.in, false);
    EXPECT_EQ(a.isUnspecified(), c.unspecified);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isIPv4Mapped(), c.mapped);
  }
}

TEST(IPPrefix, ParsesMasksAndPrints) {
  // Worked mask: ffff:ffff::/9 keeps the first 9 bits of 0xffff (1111 1111 1) and clears the other
  // 7, giving ff80::/9. The prefix length must be plain decimal without a sign or a leading zero,
  // and prefixes take no zone.
  struct Case { const char* in; const char* masked; };  // masked empty: rejected
  const Case cases[] = {
      {"0.0.0.0/1", "0.0.0.0/1"},
      {"128.0.0.0/1", "128.0.0.0/1"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"192.168.1.255/31", "192.168.1.254/31"},
      {"198.18.0.1/32", "198.18.0.1/32"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"ffff:ffff::/9", "ff80::/9"},
      {"8000::/1", "8000::/1"},
      {"::1/128", "::1/128"},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.0/120"},
      {"10.0.0.0/33", ""},
      {"::/129", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0", ""},
      {"10.0.0.0/8/8", ""},
      {"10.0.0.0/1000", ""},
      {"fe80::%utun3/64", ""},
      {"192.168.01.0/24", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<IPPrefix> got = parseIPPrefix(c.in);
    // An empty masked string marks an input that has to be rejected; nothing else is checked for
    // it.
    if (*c.masked == '\0') {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->masked().text(), c.masked);
  }
  EXPECT_EQ(parseIPPrefix("10.1.2.3/8")->text(), "10.1.2.3/8");  // parsing alone does not mask
}

}  // namespace
}  // namespace mactun
