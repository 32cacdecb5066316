#include "ap/predefined_domains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_predefined.h"
#include "ap_test_support.h"
#include "commons/helpers.h"

namespace zorva::ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ServiceLogCapture;
using ::testing::UnorderedElementsAreArray;

TEST(PredefinedNamesTest, AreaCodeNames) {
  const std::pair<int, const char*> cases[] = {
      {1, "CN"},      {2, "NA"},         {4, "EU"},      {8, "AS"},    {16, "JP"},
      {32, "IN"},     {64, "OC"},        {128, "SA"},    {256, "AF"},  {512, "KR"},
      {1024, "HKMC"}, {2048, "US"},      {-2, "OVS"},    {-1, "GLOB"}, {3, "UNKNOWN"},
      {0, "UNKNOWN"}, {4096, "UNKNOWN"}, {-3, "UNKNOWN"}};
  for (const auto& [code, name] : cases) EXPECT_STREQ(name, areaCodeName(code)) << code;
}

TEST(PredefinedNamesTest, TypeNamesAndTheirUnknowns) {
  const char* ipNames[] = {"Normal", "Tls", "Proxy", "ProxyTls", "Tds", "TdsTls"};
  for (int t = 0; t < 6; ++t) EXPECT_STREQ(ipNames[t], ipListTypeName(t));
  EXPECT_STREQ("Unknown", ipListTypeName(6));
  EXPECT_STREQ("Unknown", ipListTypeName(-1));

  const char* domainNames[] = {"Normal",    "Normal6", "Tls", "Tls6", "Proxy",  "ProxyTls",
                               "LogUpload", "Report",  "Tds", "Tds6", "TdsTls", "TdsTls6"};
  for (int t = 0; t < 12; ++t) EXPECT_STREQ(domainNames[t], domainTypeName(t));
  EXPECT_STREQ("Unknown", domainTypeName(12));
  EXPECT_STREQ("Unknown", domainTypeName(13));
  EXPECT_STREQ("Unknown", domainTypeName(-1));
}

TEST(PredefinedNamesTest, AreaOrderVisitsEverySingleAreaThenOverseas) {
  EXPECT_THAT(kAreaOrder, ElementsAre(1, 8, 2, 4, 16, 32, 64, 128, 256, 512, 1024, 2048, -2));
}

TEST(PredefinedNamesTest, NameTablesAreTheLowerCaseLogNames) {
  const auto& types = domainTypeNameTable();
  EXPECT_EQ(12u, types.size());
  EXPECT_EQ(kDomainTls6, types.at("tls6"));
  EXPECT_EQ(kDomainLogUpload, types.at("logupload"));
  const auto& areas = areaNameTable();
  EXPECT_EQ(14u, areas.size());
  EXPECT_EQ(kAreaHkmc, areas.at("hkmc"));
  EXPECT_EQ(kAreaOverseas, areas.at("ovs"));
  EXPECT_EQ(kAreaGlobal, areas.at("glob"));
}

TEST(PredefinedNamesTest, JoinListForLog) {
  EXPECT_EQ("", joinListForLog({}));
  EXPECT_EQ("a", joinListForLog({"a"}));
  EXPECT_EQ("a,,b", joinListForLog({"a", "", "b"}));
}

TEST(ShuffleListTest, ShortListsStayAndEveryOrderIsEquallyLikely) {
  std::vector<std::string> none;
  shuffleList(none);
  EXPECT_THAT(none, IsEmpty());
  std::vector<std::string> one = {"x"};
  shuffleList(one);
  EXPECT_THAT(one, ElementsAre("x"));

  commons::seedRandomEngineForTest(424242);
  std::map<std::vector<std::string>, int> seen;
  constexpr int kRounds = 6000;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<std::string> list = {"a", "b", "c"};
    shuffleList(list);
    ++seen[list];
  }
  // A biased walk (a draw over the whole list at each step, say) gives some
  // of the six orders about 889 or 1111 times out of 6000; the spread of a
  // fair one is about 29.
  ASSERT_EQ(6u, seen.size());
  for (const auto& [order, count] : seen) {
    EXPECT_NEAR(kRounds / 6, count, 90) << joinListForLog(order);
  }
}

// Installs small built-in tables for the test and restores the real ones.
class PredefinedDomainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_unique<ServiceLogCapture>();
    EndpointTable ips;
    ips[kIpListNormal][kAreaCn] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    ips[kIpListTls][kAreaEu] = {"127.0.1.1"};
    setBuiltInIpTable(ips);
    EndpointTable domains;
    domains[kDomainNormal][kAreaGlobal] = {"first.test", "second.test", "third.test"};
    domains[kDomainLogUpload][kAreaGlobal] = {"upload.test"};
    domains[kDomainReport][kAreaGlobal] = {};
    setBuiltInDomainTable(domains);
  }
  void TearDown() override {
    setBuiltInIpTable({});
    setBuiltInDomainTable({});
    logs_.reset();
  }

  std::unique_ptr<ServiceLogCapture> logs_;
};

TEST_F(PredefinedDomainsTest, CopyShufflesIpListsButKeepsDomainOrder) {
  commons::seedRandomEngineForTest(7);
  bool reordered = false;
  for (int i = 0; i < 20; ++i) {
    PredefinedDomains d;
    const std::vector<std::string>& cn = d.ipAreas(kIpListNormal)->at(kAreaCn);
    EXPECT_THAT(cn,
                UnorderedElementsAreArray({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    reordered = reordered || cn.front() != "127.0.0.1";
    EXPECT_THAT(d.domainAreas(kDomainNormal)->at(kAreaGlobal),
                ElementsAre("first.test", "second.test", "third.test"));
  }
  EXPECT_TRUE(reordered);
  PredefinedDomains d;
  EXPECT_EQ(nullptr, d.ipAreas(kIpListProxy));
  EXPECT_EQ(nullptr, d.domainAreas(kDomainTds));
}

TEST_F(PredefinedDomainsTest, UpdateIpListReplacesShufflesAndLogs) {
  PredefinedDomains d;
  d.updateIpList(kIpListTls, kAreaCn, {"127.0.2.1", "127.0.2.2"});
  EXPECT_EQ(1, logs_->count("[PD] update area CN(1) Tls ip: 127.0.2.1,127.0.2.2"));
  EXPECT_THAT(d.ipAreas(kIpListTls)->at(kAreaCn),
              UnorderedElementsAreArray({"127.0.2.1", "127.0.2.2"}));
  // Other areas of the type are untouched.
  EXPECT_THAT(d.ipAreas(kIpListTls)->at(kAreaEu), ElementsAre("127.0.1.1"));

  // A new type is created; an empty list is stored as such.
  d.updateIpList(kIpListTds, kAreaOverseas, {});
  EXPECT_EQ(1, logs_->count("[PD] update area OVS(-2) Tds ip: "));
  ASSERT_NE(nullptr, d.ipAreas(kIpListTds));
  EXPECT_THAT(d.ipAreas(kIpListTds)->at(kAreaOverseas), IsEmpty());
}

TEST_F(PredefinedDomainsTest, UpdateDomainListKeepsOrderAndNamesUnknownTypes) {
  PredefinedDomains d;
  d.updateDomainList(kDomainMessagingUpload, kAreaGlobal, {"b.test", "a.test"});
  EXPECT_EQ(1, logs_->count("[PD] update area GLOB(-1) Unknown domain: b.test,a.test"));
  EXPECT_THAT(d.domainAreas(kDomainMessagingUpload)->at(kAreaGlobal),
              ElementsAre("b.test", "a.test"));
  // The copy is the object's own: the built-in table does not change.
  EXPECT_EQ("", PredefinedDomains::getDomain(kDomainMessagingUpload, kAreaGlobal));
}

TEST_F(PredefinedDomainsTest, StaticLookupsReadTheBuiltInTable) {
  EXPECT_EQ("first.test", PredefinedDomains::getDomain(kDomainNormal, kAreaGlobal));
  EXPECT_THAT(PredefinedDomains::getDomainList(kDomainNormal, kAreaGlobal),
              ElementsAre("first.test", "second.test", "third.test"));
  EXPECT_EQ("upload.test", PredefinedDomains::getDomain(kDomainLogUpload, kAreaGlobal));
  EXPECT_EQ(0, logs_->count("fail to get"));

  struct Case {
    int type;
    int area;
    const char* typeName;
    const char* areaName;
  };
  // An empty list, a missing area and a missing type are all undefined.
  const Case cases[] = {{kDomainReport, kAreaGlobal, "Report", "GLOB"},
                        {kDomainNormal, kAreaCn, "Normal", "CN"},
                        {kDomainTds6, kAreaGlobal, "Tds6", "GLOB"}};
  for (const Case& c : cases) {
    logs_->clear();
    EXPECT_EQ("", PredefinedDomains::getDomain(c.type, c.area));
    EXPECT_EQ(1, logs_->count(std::string("[PD] fail to get doamin, undefine domain: ") +
                              c.typeName + ", area: " + c.areaName));
    EXPECT_THAT(PredefinedDomains::getDomainList(c.type, c.area), IsEmpty());
    EXPECT_EQ(1, logs_->count(std::string("[PD] fail to get domainlist undefine domain: ") +
                              c.typeName + ", area: " + c.areaName));
  }
}

TEST(PredefinedDefaultsTest, BuiltInTablesHaveTheirShapeAndUseNoRealAddresses) {
  const EndpointTable ips = builtInIpTable();
  EXPECT_EQ(4u, ips.size());
  for (const auto& [type, areas] : ips) {
    for (const auto& [area, list] : areas) {
      EXPECT_FALSE(list.empty());
      for (const std::string& a : list) {
        const bool documentation = a.rfind("192.0.2.", 0) == 0 || a.rfind("198.51.100.", 0) == 0 ||
                                   a.rfind("203.0.113.", 0) == 0 || a.rfind("2001:db8:", 0) == 0;
        EXPECT_TRUE(documentation) << a;
      }
    }
  }
  const EndpointTable domains = builtInDomainTable();
  for (int type = 0; type < 12; ++type) {
    ASSERT_EQ(1u, domains.count(type)) << type;
    EXPECT_FALSE(domains.at(type).at(kAreaGlobal).empty());
  }
  EXPECT_FALSE(PredefinedDomains::getDomain(kDomainMessagingUpload, kAreaGlobal).empty());
}

TEST(PredefinedDefaultsTest, KeysCoverTheAreasOfEachListType) {
  int normal = 0;
  int proxy = 0;
  bool known = false;
  for (int area : kAreaOrder) {
    if (ipListAreaKey(kIpListNormal, area, &known)) ++normal;
    EXPECT_TRUE(known);
    if (ipListAreaKey(kIpListProxyTls, area, &known)) ++proxy;
  }
  EXPECT_EQ(10, normal);
  EXPECT_EQ(6, proxy);
  EXPECT_FALSE(ipListAreaKey(kIpListTds, kAreaCn, &known));
  EXPECT_FALSE(known);
  EXPECT_EQ(38u, predefinedWatchedKeys().size());
  EXPECT_EQ(1u, predefinedWatchedKeys().count(areaOverrideKey()));
  EXPECT_TRUE(configuredIpListKey(kIpListProxy).empty());
  EXPECT_FALSE(advancedDomainPrefix(12));
  EXPECT_TRUE(advancedDomainPrefix(0));
}

}  // namespace
}  // namespace zorva::ap
