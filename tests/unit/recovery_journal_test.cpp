/*
 * Tests how recovery journals are encoded, decoded, validated, saved and cleared. Two fixture
 * journals, a complete activation and its first save, are paired with their exact encoded text, so
 * encoding is checked byte for byte and decoding by a round trip. Decoding cases show that member
 * names match without regard to case, that extra members are skipped, and that null, empty and
 * missing lists all read as empty. Validation cases each change one field of the complete journal
 * and expect the first error in check order. The file tests run in a RootTreeTest directory and
 * check the mode, the owner, refused symlinks and directories, and leftover temporary files.
 */
#include "mactun/recovery_journal.hpp"

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mactun/ip_address.hpp"
#include "root_tree_fixture.hpp"

namespace mactun {
namespace {

// The journal after a complete activation: Wi-Fi on en0 (index 6) with IPv4 and IPv6, services
// Wi-Fi and Thunderbolt Bridge, the lease on utun6 (index 19).
Journal completeActivation() {
  Journal j;
  // Version 2 is the only version that validation allows to carry egress routes. The "version 1
  // with egress" case fails.
  j.version = 2;
  j.interface = "utun6";
  j.interfaceIndex = 19;
  // The host route plus the four half-space prefixes make five routes. Five is the most validation
  // accepts, and only these tunnel prefixes pass.
  j.routes = {{"inet", "198.18.0.1/32"}, {"inet", "0.0.0.0/1"}, {"inet", "128.0.0.0/1"},
              {"inet6", "::/1"}, {"inet6", "8000::/1"}};
  // A service with no earlier servers is encoded as "original":null, as CompleteActivationFile
  // shows.
  j.dns = {{"Wi-Fi", {"192.168.1.1"}}, {"Thunderbolt Bridge", {}}};
  // There is one egress route per family. The inet6 gateway's zone, %en0, has to name the same
  // interface as the route.
  j.egress = {{"inet", "192.168.1.1", "en0", 6}, {"inet6", "fe80::1%en0", "en0", 6}};
  return j;
}

// The same activation at its first save: services recorded, nothing added yet.
Journal firstSave() {
  // Clearing routes and egress changes the encoding. The empty routes are written as
  // "routes":null, and the empty egress list is left out entirely.
  Journal j = completeActivation();
  j.routes.clear();
  j.egress.clear();
  return j;
}

// The encoder writes members in a fixed order (version, interface, interface_index, routes, dns,
// egress) with no white space. This test compares against exactly that order.
const std::string CompleteActivationFile =
    R"({"version":2,"interface":"utun6","interface_index":19,)"
    R"("routes":[{"family":"inet","prefix":"198.18.0.1/32"},{"family":"inet","prefix":"0.0.0.0/1"},)"
    R"({"family":"inet","prefix":"128.0.0.0/1"},{"family":"inet6","prefix":"::/1"},)"
    R"({"family":"inet6","prefix":"8000::/1"}],)"
    R"("dns":[{"service":"Wi-Fi","original":["192.168.1.1"]},{"service":"Thunderbolt Bridge","original":null}],)"
    R"("egress":[{"family":"inet","gateway":"192.168.1.1","interface":"en0","interface_index":6},)"
    R"({"family":"inet6","gateway":"fe80::1%en0","interface":"en0","interface_index":6}]})";

// No "egress" member appears here, because the first save's egress list is empty.
const std::string FirstSaveFile =
    R"({"version":2,"interface":"utun6","interface_index":19,"routes":null,)"
    R"("dns":[{"service":"Wi-Fi","original":["192.168.1.1"]},{"service":"Thunderbolt Bridge","original":null}]})";

TEST(RecoveryJournal, EncodesTheWorkedExampleByteForByte) {
  EXPECT_EQ(encodeJournal(completeActivation()), CompleteActivationFile);
  EXPECT_EQ(encodeJournal(firstSave()), FirstSaveFile);
  // An all-default journal still encodes. Its empty lists become null or are left out, even though
  // validation would reject version 0.
  EXPECT_EQ(encodeJournal(Journal{}), R"({"version":0,"interface":"","interface_index":0,"routes":null,"dns":null})");
}

TEST(RecoveryJournal, EscapesHTMLSensitiveCharactersInServiceNames) {
  Journal j = firstSave();
  j.dns = {{"A<B>&C", {}}};
  EXPECT_NE(encodeJournal(j).find(R"("service":"A\u003cB\u003e\u0026C")"), std::string::npos);
  auto back = decodeJournal(encodeJournal(j));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->dns, j.dns);
}

TEST(RecoveryJournal, DecodesWhatItEncodes) {
  // Both fixtures must come back equal, including firstSave's absent egress member, which returns
  // as an empty list.
  for (const Journal& j : {completeActivation(), firstSave()}) {
    auto back = decodeJournal(encodeJournal(j));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, j);
  }
}

TEST(RecoveryJournal, DecodingIgnoresCaseAndExtraMembersAndTreatsNullAsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    Journal want;
  };
  // These header values are shared by every case. Cases whose lists are null, empty or missing
  // must decode to exactly this header.
  Journal header;
  header.version = 1;
  header.interface = "utun3";
  header.interfaceIndex = 7;
  Journal withLists = header;
  withLists.routes = {{"inet", "0.0.0.0/1"}};
  withLists.dns = {{"Ethernet", {"10.0.0.1", "fe80::1%en0"}}};
  withLists.egress = {{"inet", "10.0.0.1", "en0", 4}};

  // In the last case, "Version" repeats "version" without regard to case, so the later values 1
  // and utun3 replace 2 and utun9.
  const Case cases[] = {
      {"member names in other cases",
       R"({"Version":1,"INTERFACE":"utun3","Interface_Index":7,"Routes":[{"FAMILY":"inet","Prefix":"0.0.0.0/1"}],)"
       R"("DNS":[{"Service":"Ethernet","ORIGINAL":["10.0.0.1","fe80::1%en0"]}],)"
       R"("Egress":[{"Family":"inet","GATEWAY":"10.0.0.1","Interface":"en0","INTERFACE_INDEX":4}]})",
       withLists},
      {"extra members at every level",
       R"({"version":1,"comment":{"x":[1,2]},"interface":"utun3","interface_index":7,)"
       R"("routes":[{"family":"inet","prefix":"0.0.0.0/1","metric":5}],)"
       R"("dns":[{"service":"Ethernet","original":["10.0.0.1","fe80::1%en0"],"order":1}],)"
       R"("egress":[{"family":"inet","gateway":"10.0.0.1","interface":"en0","interface_index":4,"up":true}]})",
       withLists},
      {"null lists", R"({"version":1,"interface":"utun3","interface_index":7,"routes":null,"dns":null,"egress":null})",
       header},
      {"empty lists", R"({"version":1,"interface":"utun3","interface_index":7,"routes":[],"dns":[],"egress":[]})",
       header},
      {"missing lists", R"({"version":1,"interface":"utun3","interface_index":7})", header},
      {"repeated member, last wins", R"({"version":2,"interface":"utun9","interface_index":7,"Version":1,"interface":"utun3"})",
       header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeJournal(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  // A service's earlier servers, however written when there were none, read back as an empty list.
  for (const char* original : {R"(,"original":null)", R"(,"original":[])", ""}) {
    SCOPED_TRACE(original);
    // Only a version-less journal with one service is decoded here. The validation below then
    // supplies a valid version, interface and index of its own.
    auto got = decodeJournal(std::string(R"({"dns":[{"service":"Wi-Fi")") + original + "}]}");
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->dns.size(), 1u);
    EXPECT_TRUE(got->dns[0].original.empty());
    // A falsy Error means valid: a service with no earlier servers is allowed.
    EXPECT_FALSE(validateJournal(Journal{2, "utun1", 1, {}, got->dns, {}}));
  }
}

TEST(RecoveryJournal, DecodingRejectsWhatIsNotAJournalObject) {
  // The rejected inputs are: no text at all, a non-object, a member of the wrong JSON type (a
  // string version, an object for routes, a string for original), and text after the object.
  for (const char* text : {"", "[]", "null", R"({"version":"2"})", R"({"routes":{}})", R"({"dns":[{"original":"1.1.1.1"}]})",
                           R"({"version":2} trailing)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeJournal(text).ok());
  }
}

TEST(RecoveryJournal, ValidationLimitsAndOrder) {
  const std::string journal = "invalid recovery journal";
  const std::string egress = "invalid recovery egress route";
  const std::string route = "invalid recovery route";
  const std::string service = "invalid recovery DNS service";
  // A bad server reports whatever parseIPAddress says about it, not a fixed message. The test
  // takes that text and makes sure it names the address.
  const std::string badServer = parseIPAddress("1.2.3.4/24", true).error().text();
  ASSERT_NE(badServer.find("1.2.3.4/24"), std::string::npos);

  const RouteSpec tunnelRoute{"inet", "0.0.0.0/1"};
  const EgressRoute inetEgress{"inet", "192.168.1.1", "en0", 6};
  const EgressRoute inet6Egress{"inet6", "fe80::1%en0", "en0", 6};
  // Produces n services with distinct names and one server each, so only the count is tested.
  const auto services = [](std::size_t n) {
    std::vector<DNSState> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back({"Service " + std::to_string(i), {"10.0.0.1"}});
    return list;
  };
  const auto servers = [](std::size_t n) { return std::vector<std::string>(n, "10.0.0.1"); };

  struct Case {
    const char* name;
    std::function<void(Journal&)> change;
    std::string want;  // empty: valid
  };
  // The limits tested here are a utun name with at most six digits, an index of 1 or more, at most
  // 64 services, at most five routes (repeats allowed), at most two egress routes, service names
  // of 1 to 256 bytes, and at most 32 servers.
  const Case cases[] = {
      {"worked example", [](Journal&) {}, ""},
      {"version 1 without egress", [](Journal& j) { j.version = 1; j.egress.clear(); }, ""},
      {"version 1 with egress", [](Journal& j) { j.version = 1; }, journal},
      {"version 0", [](Journal& j) { j.version = 0; }, journal},
      {"version 3", [](Journal& j) { j.version = 3; }, journal},
      {"interface utun0", [](Journal& j) { j.interface = "utun0"; }, ""},
      {"interface utun999999", [](Journal& j) { j.interface = "utun999999"; }, ""},
      {"interface utun1234567", [](Journal& j) { j.interface = "utun1234567"; }, journal},
      {"interface utunx", [](Journal& j) { j.interface = "utunx"; }, journal},
      {"interface en0", [](Journal& j) { j.interface = "en0"; }, journal},
      {"index 1", [](Journal& j) { j.interfaceIndex = 1; }, ""},
      {"index 0", [](Journal& j) { j.interfaceIndex = 0; }, journal},
      {"index -1", [](Journal& j) { j.interfaceIndex = -1; }, journal},
      {"64 services", [&](Journal& j) { j.dns = services(64); }, ""},
      {"65 services", [&](Journal& j) { j.dns = services(65); }, journal},
      {"one route five times", [&](Journal& j) { j.routes.assign(5, tunnelRoute); }, ""},
      {"six routes", [&](Journal& j) { j.routes.assign(6, tunnelRoute); }, journal},
      {"tunnel routes twice each",
       [](Journal& j) { j.routes.insert(j.routes.end(), j.routes.begin(), j.routes.end()); }, journal},
      {"three egress routes", [&](Journal& j) { j.egress.push_back(inetEgress); }, journal},
      {"two egress routes of one family", [&](Journal& j) { j.egress = {inetEgress, inetEgress}; }, egress},
      {"same two in version 1", [&](Journal& j) { j.version = 1; j.egress = {inetEgress, inetEgress}; }, journal},
      {"one egress route", [&](Journal& j) { j.egress = {inet6Egress}; }, ""},
      {"egress zone of another interface", [](Journal& j) { j.egress[1].gateway = "fe80::1%en1"; }, egress},
      {"egress on a tunnel interface", [](Journal& j) { j.egress[0].interface = "utun3"; }, egress},
      {"egress index 0", [](Journal& j) { j.egress[0].interfaceIndex = 0; }, egress},
      {"prefix 0.0.0.0/01", [](Journal& j) { j.routes[1].prefix = "0.0.0.0/01"; }, route},
      {"family in capitals", [](Journal& j) { j.routes[0].family = "INET"; }, route},
      {"prefix under the other family", [](Journal& j) { j.routes[3].family = "inet"; }, route},
      {"a route not of the tunnel", [](Journal& j) { j.routes[2].prefix = "10.0.0.0/8"; }, route},
      {"service name of 256 bytes", [](Journal& j) { j.dns[0].service = std::string(256, 's'); }, ""},
      {"service name of 257 bytes", [](Journal& j) { j.dns[0].service = std::string(257, 's'); }, service},
      {"empty service name", [](Journal& j) { j.dns[1].service.clear(); }, service},
      {"32 earlier servers", [&](Journal& j) { j.dns[0].original = servers(32); }, ""},
      {"33 earlier servers", [&](Journal& j) { j.dns[0].original = servers(33); }, service},
      {"zoned IPv6 server", [](Journal& j) { j.dns[0].original = {"fe80::1%en0", "2001:db8::53"}; }, ""},
      {"server with a prefix length", [](Journal& j) { j.dns[1].original = {"1.2.3.4/24"}; }, badServer},
      // The first failure in check order decides.
      {"bad egress before bad route",
       [](Journal& j) { j.egress[0].interface = "lo0"; j.routes[0].prefix = "::/0"; }, egress},
      {"bad route before bad service", [](Journal& j) { j.routes[0].prefix = "::/0"; j.dns[0].service.clear(); }, route},
      {"services checked one after another",
       [](Journal& j) { j.dns[0].original = {"1.2.3.4/24"}; j.dns[1].service.clear(); }, badServer},
  };
  // Each case starts from a fresh complete activation, so only its own change is under test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j = completeActivation();
    c.change(j);
    EXPECT_EQ(validateJournal(j).text(), c.want);
  }
}

class JournalFileTest : public testing::RootTreeTest {};

TEST_F(JournalFileTest, SaveWritesTheEncodedRecordRootOnly) {
  const std::string file = path("recovery.json");
  // saveJournalAt and clearJournalAt return an Error that is false on success.
  ASSERT_FALSE(saveJournalAt(file, firstSave()));
  EXPECT_EQ(readFile(file), FirstSaveFile);
  auto first = decodeJournal(readFile(file));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->egress.empty());

  // The second save must replace the first file's contents completely.
  ASSERT_FALSE(saveJournalAt(file, completeActivation()));
  EXPECT_EQ(readFile(file), CompleteActivationFile);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The 07777 mask also keeps the setuid, setgid and sticky bits, so only exactly 0600 passes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(leftoverTempFiles(), std::vector<std::string>{});
}

TEST_F(JournalFileTest, ClearRemovesOnlyASafeJournal) {
  const std::string file = path("recovery.json");
  // A missing journal counts as already cleared.
  EXPECT_FALSE(clearJournalAt(file)) << "no journal is success";

  ASSERT_FALSE(saveJournalAt(file, firstSave()));
  EXPECT_FALSE(clearJournalAt(file));
  EXPECT_FALSE(exists(file));

  const std::string elsewhere = path("elsewhere.json");
  writeFile(elsewhere, FirstSaveFile, 0600);
  // The journal path is made a symlink to a valid journal. Clearing must refuse it and leave both
  // the link and its target untouched.
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  EXPECT_EQ(clearJournalAt(file).text(), "unsafe root-owned path: " + file);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(readFile(elsewhere), FirstSaveFile);
  // Removing the link frees the name so the directory case can use it.
  ASSERT_EQ(::unlink(file.c_str()), 0);

  // A directory at the journal's path is refused by its file type and stays in place.
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
  EXPECT_EQ(clearJournalAt(file).text(), "unexpected file type: " + file);
  EXPECT_TRUE(exists(file));
}

}  // namespace
}  // namespace mactun
