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
journal completeActivation() {
  journal j;
  j.Version = 2;
  j.Interface = "utun6";
  j.InterfaceIndex = 19;
  j.Routes = {{"inet", "198.18.0.1/32"}, {"inet", "0.0.0.0/1"}, {"inet", "128.0.0.0/1"},
              {"inet6", "::/1"}, {"inet6", "8000::/1"}};
  j.DNS = {{"Wi-Fi", {"192.168.1.1"}}, {"Thunderbolt Bridge", {}}};
  j.Egress = {{"inet", "192.168.1.1", "en0", 6}, {"inet6", "fe80::1%en0", "en0", 6}};
  return j;
}

// The same activation at its first save: services recorded, nothing added yet.
journal firstSave() {
  journal j = completeActivation();
  j.Routes.clear();
  j.Egress.clear();
  return j;
}

const std::string kCompleteActivationFile =
    R"({"version":2,"interface":"utun6","interface_index":19,)"
    R"("routes":[{"family":"inet","prefix":"198.18.0.1/32"},{"family":"inet","prefix":"0.0.0.0/1"},)"
    R"({"family":"inet","prefix":"128.0.0.0/1"},{"family":"inet6","prefix":"::/1"},)"
    R"({"family":"inet6","prefix":"8000::/1"}],)"
    R"("dns":[{"service":"Wi-Fi","original":["192.168.1.1"]},{"service":"Thunderbolt Bridge","original":null}],)"
    R"("egress":[{"family":"inet","gateway":"192.168.1.1","interface":"en0","interface_index":6},)"
    R"({"family":"inet6","gateway":"fe80::1%en0","interface":"en0","interface_index":6}]})";

const std::string kFirstSaveFile =
    R"({"version":2,"interface":"utun6","interface_index":19,"routes":null,)"
    R"("dns":[{"service":"Wi-Fi","original":["192.168.1.1"]},{"service":"Thunderbolt Bridge","original":null}]})";

TEST(RecoveryJournal, EncodesTheWorkedExampleByteForByte) {
  EXPECT_EQ(encodeJournal(completeActivation()), kCompleteActivationFile);
  EXPECT_EQ(encodeJournal(firstSave()), kFirstSaveFile);
  EXPECT_EQ(encodeJournal(journal{}), R"({"version":0,"interface":"","interface_index":0,"routes":null,"dns":null})");
}

TEST(RecoveryJournal, EscapesHTMLSensitiveCharactersInServiceNames) {
  journal j = firstSave();
  j.DNS = {{"A<B>&C", {}}};
  EXPECT_NE(encodeJournal(j).find(R"("service":"A\u003cB\u003e\u0026C")"), std::string::npos);
  auto back = decodeJournal(encodeJournal(j));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->DNS, j.DNS);
}

TEST(RecoveryJournal, DecodesWhatItEncodes) {
  for (const journal& j : {completeActivation(), firstSave()}) {
    auto back = decodeJournal(encodeJournal(j));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, j);
  }
}

TEST(RecoveryJournal, DecodingIgnoresCaseAndExtraMembersAndTreatsNullAsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    journal want;
  };
  journal header;
  header.Version = 1;
  header.Interface = "utun3";
  header.InterfaceIndex = 7;
  journal withLists = header;
  withLists.Routes = {{"inet", "0.0.0.0/1"}};
  withLists.DNS = {{"Ethernet", {"10.0.0.1", "fe80::1%en0"}}};
  withLists.Egress = {{"inet", "10.0.0.1", "en0", 4}};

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
    auto got = decodeJournal(std::string(R"({"dns":[{"service":"Wi-Fi")") + original + "}]}");
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->DNS.size(), 1u);
    EXPECT_TRUE(got->DNS[0].Original.empty());
    EXPECT_FALSE(validateJournal(journal{2, "utun1", 1, {}, got->DNS, {}}));
  }
}

TEST(RecoveryJournal, DecodingRejectsWhatIsNotAJournalObject) {
  for (const char* text : {"", "[]", "null", R"({"version":"2"})", R"({"routes":{}})", R"({"dns":[{"original":"1.1.1.1"}]})",
                           R"({"version":2} trailing)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeJournal(text).ok());
  }
}

TEST(RecoveryJournal, ValidationLimitsAndOrder) {
  const std::string kJournal = "invalid recovery journal";
  const std::string kEgress = "invalid recovery egress route";
  const std::string kRoute = "invalid recovery route";
  const std::string kService = "invalid recovery DNS service";
  const std::string kBadServer = parseIPAddress("1.2.3.4/24", true).error().text();
  ASSERT_NE(kBadServer.find("1.2.3.4/24"), std::string::npos);

  const routeSpec tunnelRoute{"inet", "0.0.0.0/1"};
  const egressRoute inetEgress{"inet", "192.168.1.1", "en0", 6};
  const egressRoute inet6Egress{"inet6", "fe80::1%en0", "en0", 6};
  const auto services = [](std::size_t n) {
    std::vector<dnsState> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back({"Service " + std::to_string(i), {"10.0.0.1"}});
    return list;
  };
  const auto servers = [](std::size_t n) { return std::vector<std::string>(n, "10.0.0.1"); };

  struct Case {
    const char* name;
    std::function<void(journal&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"worked example", [](journal&) {}, ""},
      {"version 1 without egress", [](journal& j) { j.Version = 1; j.Egress.clear(); }, ""},
      {"version 1 with egress", [](journal& j) { j.Version = 1; }, kJournal},
      {"version 0", [](journal& j) { j.Version = 0; }, kJournal},
      {"version 3", [](journal& j) { j.Version = 3; }, kJournal},
      {"interface utun0", [](journal& j) { j.Interface = "utun0"; }, ""},
      {"interface utun999999", [](journal& j) { j.Interface = "utun999999"; }, ""},
      {"interface utun1234567", [](journal& j) { j.Interface = "utun1234567"; }, kJournal},
      {"interface utunx", [](journal& j) { j.Interface = "utunx"; }, kJournal},
      {"interface en0", [](journal& j) { j.Interface = "en0"; }, kJournal},
      {"index 1", [](journal& j) { j.InterfaceIndex = 1; }, ""},
      {"index 0", [](journal& j) { j.InterfaceIndex = 0; }, kJournal},
      {"index -1", [](journal& j) { j.InterfaceIndex = -1; }, kJournal},
      {"64 services", [&](journal& j) { j.DNS = services(64); }, ""},
      {"65 services", [&](journal& j) { j.DNS = services(65); }, kJournal},
      {"one route five times", [&](journal& j) { j.Routes.assign(5, tunnelRoute); }, ""},
      {"six routes", [&](journal& j) { j.Routes.assign(6, tunnelRoute); }, kJournal},
      {"tunnel routes twice each",
       [](journal& j) { j.Routes.insert(j.Routes.end(), j.Routes.begin(), j.Routes.end()); }, kJournal},
      {"three egress routes", [&](journal& j) { j.Egress.push_back(inetEgress); }, kJournal},
      {"two egress routes of one family", [&](journal& j) { j.Egress = {inetEgress, inetEgress}; }, kEgress},
      {"same two in version 1", [&](journal& j) { j.Version = 1; j.Egress = {inetEgress, inetEgress}; }, kJournal},
      {"one egress route", [&](journal& j) { j.Egress = {inet6Egress}; }, ""},
      {"egress zone of another interface", [](journal& j) { j.Egress[1].Gateway = "fe80::1%en1"; }, kEgress},
      {"egress on a tunnel interface", [](journal& j) { j.Egress[0].Interface = "utun3"; }, kEgress},
      {"egress index 0", [](journal& j) { j.Egress[0].InterfaceIndex = 0; }, kEgress},
      {"prefix 0.0.0.0/01", [](journal& j) { j.Routes[1].Prefix = "0.0.0.0/01"; }, kRoute},
      {"family in capitals", [](journal& j) { j.Routes[0].Family = "INET"; }, kRoute},
      {"prefix under the other family", [](journal& j) { j.Routes[3].Family = "inet"; }, kRoute},
      {"a route not of the tunnel", [](journal& j) { j.Routes[2].Prefix = "10.0.0.0/8"; }, kRoute},
      {"service name of 256 bytes", [](journal& j) { j.DNS[0].Service = std::string(256, 's'); }, ""},
      {"service name of 257 bytes", [](journal& j) { j.DNS[0].Service = std::string(257, 's'); }, kService},
      {"empty service name", [](journal& j) { j.DNS[1].Service.clear(); }, kService},
      {"32 earlier servers", [&](journal& j) { j.DNS[0].Original = servers(32); }, ""},
      {"33 earlier servers", [&](journal& j) { j.DNS[0].Original = servers(33); }, kService},
      {"zoned IPv6 server", [](journal& j) { j.DNS[0].Original = {"fe80::1%en0", "2001:db8::53"}; }, ""},
      {"server with a prefix length", [](journal& j) { j.DNS[1].Original = {"1.2.3.4/24"}; }, kBadServer},
      // The first failure in check order decides.
      {"bad egress before bad route",
       [](journal& j) { j.Egress[0].Interface = "lo0"; j.Routes[0].Prefix = "::/0"; }, kEgress},
      {"bad route before bad service", [](journal& j) { j.Routes[0].Prefix = "::/0"; j.DNS[0].Service.clear(); }, kRoute},
      {"services checked one after another",
       [](journal& j) { j.DNS[0].Original = {"1.2.3.4/24"}; j.DNS[1].Service.clear(); }, kBadServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal j = completeActivation();
    c.change(j);
    EXPECT_EQ(validateJournal(j).text(), c.want);
  }
}

class JournalFileTest : public testing::RootTreeTest {};

TEST_F(JournalFileTest, SaveWritesTheEncodedRecordRootOnly) {
  const std::string file = path("recovery.json");
  ASSERT_FALSE(saveJournalAt(file, firstSave()));
  EXPECT_EQ(readFile(file), kFirstSaveFile);
  auto first = decodeJournal(readFile(file));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->Egress.empty());

  ASSERT_FALSE(saveJournalAt(file, completeActivation()));
  EXPECT_EQ(readFile(file), kCompleteActivationFile);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(leftoverTempFiles(), std::vector<std::string>{});
}

TEST_F(JournalFileTest, ClearRemovesOnlyASafeJournal) {
  const std::string file = path("recovery.json");
  EXPECT_FALSE(clearJournalAt(file)) << "no journal is success";

  ASSERT_FALSE(saveJournalAt(file, firstSave()));
  EXPECT_FALSE(clearJournalAt(file));
  EXPECT_FALSE(exists(file));

  const std::string elsewhere = path("elsewhere.json");
  writeFile(elsewhere, kFirstSaveFile, 0600);
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  EXPECT_EQ(clearJournalAt(file).text(), "unsafe root-owned path: " + file);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(readFile(elsewhere), kFirstSaveFile);
  ASSERT_EQ(::unlink(file.c_str()), 0);

  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
  EXPECT_EQ(clearJournalAt(file).text(), "unexpected file type: " + file);
  EXPECT_TRUE(exists(file));
}

}  // namespace
}  // namespace mactun
