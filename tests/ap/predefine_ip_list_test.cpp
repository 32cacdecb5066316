/*
 * Checks how access point addresses and domains are chosen for an area code, first with pure
 * functions over in-memory maps, then through the reference-counted PredefineIpList. That object
 * combines the built-in tables, JSON configuration and an advanced area name kept in a key-value
 * store. The built-in tables are shared by the whole process, so tests that install them empty
 * them again at the end. Configuration is normally set before a list is created, because creation
 * reads it directly, while a living list rebuilds only after a debounce on the virtual clock.
 */
#include "ap/predefine_ip_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_predefined.h"
#include "ap_test_support.h"
#include "commons/helpers.h"
#include "commons/kv_store.h"
#include "fakes/scratch_dir.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ScopedConfig;
using testing::ServiceLogCapture;
using ::testing::UnorderedElementsAre;

// ---- pure functions ---------------------------------------------------------------

TEST(AreaNameOfTest, NamesTheSetBits) {
  // Names follow the set bits from lowest to highest: 5 is 1 + 4 and gives CN,EU. Bit 2048 is also
  // named US, so 2050, which is 2048 + 2, gives US twice. Of the negative codes, -1 is special,
  // while -2 is read as a mask with just the CN bit clear.
  const std::pair<int, const char*> cases[] = {
      {-1, "GLOBAL"},  {0, ""},
      {1, "CN"},       {2, "US"},
      {3, "CN,US"},    {5, "CN,EU"},
      {1024, "HK"},    {2048, "US"},
      {2050, "US,US"}, {-2, "US,EU,AS,JP,IN,OC,SA,AF,KR,HK,US"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(name, areaNameOf(code)) << code;
  EXPECT_EQ("GLOBAL", defaultAreaName());
}

// Takes a fresh log capture for each test, so the expected message counts start from zero.
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = std::make_unique<ServiceLogCapture>(); }
  void TearDown() override { logs_.reset(); }
  std::unique_ptr<ServiceLogCapture> logs_;
};

TEST_F(SelectionTest, ParseIpListJsonKeepsDistinctNonEmptyTexts) {
  // Empty text counts as nothing configured: it yields no entries and logs no parse error.
  EXPECT_THAT(parseIpListJson(""), IsEmpty());
  EXPECT_EQ(0, logs_->count("[PIP]"));

  EXPECT_THAT(parseIpListJson("[\"127.0.0.1\", \"\", 5, \"127.0.0.1\", \"not-an-ip\"]"),
              ElementsAre("127.0.0.1", "not-an-ip"));
  // Both "" and the number 5 count as empty, which makes two.
  EXPECT_EQ(2, logs_->count("[PIP]: empty ip found from tds"));
  // The repeated address is logged too, so the message comes before duplicates are removed.
  // "not-an-ip" is kept because this step doesn't check address syntax; selectAreaIps does that
  // later.
  EXPECT_EQ(3, logs_->count("[PIP]: found config ip "));

  // The closing bracket is missing, so the whole text is rejected; the address that could be read
  // is not kept.
  EXPECT_THAT(parseIpListJson("[\"127.0.0.1\""), IsEmpty());
  EXPECT_EQ(1, logs_->count("[PIP]: invalid json format for ip list:[\"127.0.0.1\""));
  // Not an array: no children, nothing taken.
  EXPECT_THAT(parseIpListJson("\"127.0.0.1\""), IsEmpty());
}

// The areas take turns, one address each per round: CN's first, EU's first, CN's second, EU's
// second. IPv6 addresses are held back and appended after the IPv4 ones.
TEST_F(SelectionTest, SeveralAreasInterleaveIpv4ThenIpv6) {
  AreaListMap areas;
  areas[kAreaCn] = {"127.0.1.1", "127.0.1.2", "::1"};
  areas[kAreaEu] = {"127.0.4.1", "127.0.4.2", "::4"};
  areas[kAreaNa] = {"127.0.2.1"};  // not asked for
  areas[kAreaGlobal] = {"127.0.9.9"};
  EXPECT_THAT(selectAreaIps(areas, kAreaCn | kAreaEu),
              ElementsAre("127.0.1.1", "127.0.4.1", "127.0.1.2", "127.0.4.2", "::1", "::4"));
  // One area keeps its own order.
  EXPECT_THAT(selectAreaIps(areas, kAreaEu), ElementsAre("127.0.4.1", "127.0.4.2", "::4"));
  // The global code walks the area order (CN, AS, NA, EU, ...); the list of
  // -1 itself is never used.
  EXPECT_THAT(
      selectAreaIps(areas, kAreaGlobal),
      ElementsAre("127.0.1.1", "127.0.2.1", "127.0.4.1", "127.0.1.2", "127.0.4.2", "::1", "::4"));
  // Code 0 has no area bits. The overseas code has no list of its own here and doesn't fall back
  // on the EU and NA lists, although their bits are set in it.
  EXPECT_THAT(selectAreaIps(areas, 0), IsEmpty());
  EXPECT_THAT(selectAreaIps(areas, kAreaOverseas), IsEmpty());
}

TEST_F(SelectionTest, DuplicatesKeepTheirFirstPlaceAndInvalidTextsAreDropped) {
  AreaListMap areas;
  areas[kAreaCn] = {"127.0.1.1", "10.0.0.1x", "127.0.1.3"};
  areas[kAreaEu] = {"127.0.1.1", "127.0.4.2", "127.0.4.3"};
  // CN's invalid text still takes its turn, so CN's third text comes after
  // EU's second; EU's repeat of CN's first takes none.
  EXPECT_THAT(selectAreaIps(areas, kAreaCn | kAreaEu),
              ElementsAre("127.0.1.1", "127.0.4.2", "127.0.4.3", "127.0.1.3"));
  EXPECT_EQ(1, logs_->count("[PIP]: area -> 1, invalid ip -> 10.0.0.1x"));
  // An IPv6 text takes its turn as well.
  AreaListMap mixed;
  mixed[kAreaCn] = {"::1", "127.0.1.1"};
  mixed[kAreaEu] = {"127.0.4.1", "127.0.4.2"};
  EXPECT_THAT(selectAreaIps(mixed, kAreaCn | kAreaEu),
              ElementsAre("127.0.4.1", "127.0.1.1", "127.0.4.2", "::1"));
}

TEST_F(SelectionTest, OverseasUsesOnlyItsOwnList) {
  AreaListMap areas;
  // Covers the same cleaning on the single-list path: the repeat and "bad" are dropped, and ::2
  // moves behind the IPv4 addresses although it is listed first.
  areas[kAreaOverseas] = {"::2", "127.0.0.2", "127.0.0.2", "bad", "127.0.0.3"};
  areas[kAreaEu] = {"127.0.4.1"};
  EXPECT_THAT(selectAreaIps(areas, kAreaOverseas), ElementsAre("127.0.0.2", "127.0.0.3", "::2"));
  EXPECT_EQ(1, logs_->count("[PIP]: area -> -2, invalid ip -> bad"));
}

// A single area uses its own list. Several areas, overseas and global use the global list, unless
// an advanced name is given for the global code.
TEST_F(SelectionTest, DomainOfOneAreaSeveralAreasOrTheAdvancedName) {
  AreaListMap areas;
  areas[kAreaCn] = {"cn.test"};
  areas[kAreaGlobal] = {"global.test"};
  EXPECT_EQ("cn.test", selectAreaDomain(areas, kAreaCn, kDomainNormal, "ignored"));
  EXPECT_EQ("", selectAreaDomain(areas, kAreaEu, kDomainNormal, ""));
  EXPECT_EQ("", selectAreaDomain(areas, 0, kDomainNormal, ""));
  // CN has a domain of its own here, but as soon as two areas are asked for the choice comes from
  // the global list.
  EXPECT_EQ("global.test", selectAreaDomain(areas, kAreaCn | kAreaEu, kDomainNormal, ""));
  EXPECT_EQ("global.test", selectAreaDomain(areas, kAreaOverseas, kDomainNormal, ""));
  const std::string advanced =
      *advancedDomainPrefix(kDomainTls) + "eu-west" + advancedDomainSuffix();
  // The advanced name takes precedence over global.test, which is present in the map.
  EXPECT_EQ(advanced, selectAreaDomain(areas, kAreaGlobal, kDomainTls, "eu-west"));
  EXPECT_THAT(buildAdvancedDomain("eu-west", kDomainTls), ElementsAre(advanced));
  // No prefix for the type: nothing to choose, even with a global list.
  EXPECT_EQ("", selectAreaDomain(areas, kAreaGlobal, 12, "eu-west"));
  EXPECT_THAT(buildAdvancedDomain("x", 12), IsEmpty());
  AreaListMap noGlobal;
  EXPECT_EQ("", selectAreaDomain(noGlobal, kAreaGlobal, kDomainNormal, ""));
}

// The fixed seed makes the 3000 draws repeatable. Each of three names is expected 1000 times with
// a standard deviation of about 26, so the tolerance of 100 leaves ample room.
TEST_F(SelectionTest, DomainIsChosenUniformly) {
  AreaListMap areas;
  areas[kAreaGlobal] = {"a.test", "b.test", "c.test"};
  commons::seedRandomEngineForTest(99);
  std::map<std::string, int> seen;
  for (int i = 0; i < 3000; ++i) ++seen[selectAreaDomain(areas, kAreaGlobal, kDomainNormal, "")];
  // Needed because the loop below visits just the names that were drawn; a name that never came up
  // would otherwise go unnoticed.
  ASSERT_EQ(3u, seen.size());
  for (const auto& [domain, count] : seen) EXPECT_NEAR(1000, count, 100) << domain;
}

// ---- with tables and configuration ---------------------------------------------------------

// A small built-in table, loopback addresses and ".test" names; one address
// per area, so that the shuffles leave the selections in a known order.
void installTestTables() {
  // Keyed by list type, then by area. Several tests rely on the gaps: there are no proxy or Tds
  // lists, and no global address list, since a global selection is gathered from the areas.
  EndpointTable ips;
  ips[kIpListNormal][kAreaCn] = {"127.0.1.1"};
  ips[kIpListNormal][kAreaNa] = {"127.0.2.1"};
  ips[kIpListNormal][kAreaEu] = {"127.0.4.1"};
  ips[kIpListNormal][kAreaOverseas] = {"127.0.254.1"};
  ips[kIpListTls][kAreaCn] = {"127.1.1.1"};
  ips[kIpListTls][kAreaNa] = {"127.1.2.1"};
  ips[kIpListTls][kAreaEu] = {"::1"};
  setBuiltInIpTable(ips);
  EndpointTable domains;
  // The names are built from the type name, for example "global-Tls.test", so an expectation shows
  // both the area and the type that were chosen. The Tds type is left out, and its lookups must
  // give an empty text.
  for (int type : {kDomainNormal, kDomainTls, kDomainReport}) {
    const std::string name = domainTypeName(type);
    domains[type][kAreaGlobal] = {"global-" + name + ".test"};
    domains[type][kAreaCn] = {"cn-" + name + ".test"};
    domains[type][kAreaEu] = {"eu-" + name + ".test"};
  }
  setBuiltInDomainTable(domains);
}

// Calls the free functions without a PredefineIpList, so neither configuration nor a store takes
// part.
TEST(DefaultSelectionTest, StaticFallbacksReadTheBuiltInTables) {
  installTestTables();
  EXPECT_THAT(defaultEmbeddedIpList(kIpListNormal, kAreaGlobal),
              ElementsAre("127.0.1.1", "127.0.2.1", "127.0.4.1"));
  EXPECT_THAT(defaultEmbeddedIpList(kIpListTls, kAreaNa | kAreaEu),
              ElementsAre("127.1.2.1", "::1"));
  EXPECT_THAT(defaultEmbeddedIpList(kIpListProxy, kAreaGlobal), IsEmpty());
  EXPECT_EQ("cn-Tls.test", defaultDomain(kDomainTls, kAreaCn));
  EXPECT_EQ("global-Tls.test", defaultDomain(kDomainTls, kAreaGlobal));
  EXPECT_EQ("", defaultDomain(kDomainTds, kAreaGlobal));
  // The tables outlive the test, so they are emptied here to keep these addresses out of later
  // tests.
  setBuiltInIpTable({});
  setBuiltInDomainTable({});
}

constexpr int64_t kPredefineIpWallMs = 1700000000000;

// Holds one reference; dropping it lets the main queue delete the object.
class ListRef {
 public:
  // A list comes from create() without a counted reference, so the holder has to take the first
  // one itself.
  explicit ListRef(PredefineIpList* list) : list_(list) { list_->AddRef(); }
  ~ListRef() { reset(); }
  // A copy would release a reference it had never taken, so copying is disabled.
  ListRef(const ListRef&) = delete;
  ListRef& operator=(const ListRef&) = delete;
  // The last Release posts the deletion to the main queue, and draining the queue here makes it
  // happen before reset returns. Clearing the pointer lets the destructor run after an explicit
  // reset without a second Release.
  void reset() {
    if (list_ == nullptr) return;
    list_->Release();
    list_ = nullptr;
    xpal_vclock_run_until_idle();
  }
  PredefineIpList* operator->() const { return list_; }
  PredefineIpList& operator*() const { return *list_; }

 private:
  PredefineIpList* list_;
};

// Gives each test its own store file, configuration and log capture over the small tables. The
// lists are locals of the tests, so they are gone before TearDown closes the store.
class PredefineIpListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock must be on before the main queue is used, because the debounce and the
    // posted deletions are driven from it.
    xpal_vclock_enable(5000, kPredefineIpWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    logs_ = std::make_unique<ServiceLogCapture>();
    installTestTables();
    store_ = std::make_shared<commons::KeyValueStore>();
    ASSERT_TRUE(store_->open(dir_.file("cache.db")));
  }
  void TearDown() override {
    // The configuration is dropped first and the queue drained while the store, tables and log
    // capture still exist, so work queued by that change finds them intact.
    config_.reset();
    xpal_vclock_run_until_idle();
    store_->close();
    setBuiltInIpTable({});
    setBuiltInDomainTable({});
    logs_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  std::unique_ptr<ListRef> make(int area) {
    return std::make_unique<ListRef>(PredefineIpList::create(area, store_));
  }
  // Draining the queue lets the change reach the lists that watch it, but time does not move, so a
  // debounced rebuild stays pending until the test advances the clock.
  void set(const std::string& key, const std::string& json) {
    config_->set(key, json);
    xpal_vclock_run_until_idle();
  }

  ::zorva::testing::ScratchDir dir_;
  std::shared_ptr<commons::KeyValueStore> store_;
  std::unique_ptr<ServiceLogCapture> logs_;
  // Held by pointer so that TearDown can end it before the queue is drained and released; a plain
  // member would last until after TearDown.
  std::unique_ptr<ScopedConfig> config_ = std::make_unique<ScopedConfig>();
};

TEST_F(PredefineIpListTest, GlobalAreaSelectsEveryAreaAndTheGlobalDomains) {
  auto list = make(kAreaGlobal);
  EXPECT_EQ(kAreaGlobal, (*list)->getAreaCode());
  EXPECT_EQ("GLOBAL", (*list)->getAreaName());
  // The tables have no global address list: the result is one address each from CN, NA and EU. The
  // overseas address is not included.
  EXPECT_THAT((*list)->getIpList(kIpListNormal),
              ElementsAre("127.0.1.1", "127.0.2.1", "127.0.4.1"));
  EXPECT_THAT((*list)->getIpList(kIpListTls), ElementsAre("127.1.1.1", "127.1.2.1", "::1"));
  EXPECT_THAT((*list)->getIpList(kIpListProxy), IsEmpty());
  EXPECT_THAT((*list)->getIpList(kIpListTds), IsEmpty());
  EXPECT_EQ("global-Normal.test", (*list)->getDomain(kDomainNormal));
  EXPECT_EQ("global-Report.test", (*list)->getDomain(kDomainReport));
  EXPECT_EQ("", (*list)->getDomain(kDomainTds));
}

TEST_F(PredefineIpListTest, OneAreaSelectsItsOwnListsAndDomains) {
  auto list = make(kAreaEu);
  EXPECT_EQ("EU", (*list)->getAreaName());
  EXPECT_THAT((*list)->getIpList(kIpListNormal), ElementsAre("127.0.4.1"));
  EXPECT_THAT((*list)->getIpList(kIpListTls), ElementsAre("::1"));
  EXPECT_EQ("eu-Tls.test", (*list)->getDomain(kDomainTls));
  // The overseas code reads its own list and ignores EU's, although EU's bit is set in the code.
  auto overseas = make(kAreaOverseas);
  EXPECT_THAT((*overseas)->getIpList(kIpListNormal), ElementsAre("127.0.254.1"));
}

TEST_F(PredefineIpListTest, ConfiguredListsCountOnlyForTheGlobalArea) {
  set(configuredIpListKey(kIpListTls), "[\"127.9.0.1\", \"127.9.0.2\", \"127.9.0.1\"]");
  set(configuredIpListKey(kIpListTds), "[\"127.9.1.1\"]");
  auto global = make(kAreaGlobal);
  // The order is random because a configured list is shuffled, so the test compares contents first
  // and then checks that a second call gives the same order.
  const std::vector<std::string> tls = (*global)->getIpList(kIpListTls);
  EXPECT_THAT(tls, UnorderedElementsAre("127.9.0.1", "127.9.0.2"));
  EXPECT_EQ(tls, (*global)->getIpList(kIpListTls));  // shuffled once, at load
  // The built-in tables have no Tds list, so this address can have come only from configuration.
  EXPECT_THAT((*global)->getIpList(kIpListTds), ElementsAre("127.9.1.1"));
  // Types without a configured list keep the table's selection.
  EXPECT_THAT((*global)->getIpList(kIpListNormal),
              ElementsAre("127.0.1.1", "127.0.2.1", "127.0.4.1"));

  // The same configuration is still set, but a single-area list keeps to the tables, where NA has
  // a Tls address and no Tds list.
  auto na = make(kAreaNa);
  EXPECT_THAT((*na)->getIpList(kIpListTls), ElementsAre("127.1.2.1"));
  EXPECT_THAT((*na)->getIpList(kIpListTds), IsEmpty());
}

TEST_F(PredefineIpListTest, AreaOverrideReplacesTheServiceArea) {
  set(areaOverrideKey(), "5");
  auto list = make(kAreaGlobal);
  // The list was created with the global code, and the configured 5, which is 1 + 4, takes its
  // place before anything is selected.
  EXPECT_EQ(5, (*list)->getAreaCode());
  EXPECT_EQ("CN,EU", (*list)->getAreaName());
  EXPECT_EQ(1, logs_->count("[PIP]: area code update to: 5, name is : CN,EU"));
  EXPECT_THAT((*list)->getIpList(kIpListNormal), ElementsAre("127.0.1.1", "127.0.4.1"));
  EXPECT_THAT((*list)->getIpList(kIpListTls), ElementsAre("127.1.1.1", "::1"));
  // Two areas are in force now, so the domain comes from the global list and not from CN's or
  // EU's.
  EXPECT_EQ("global-Normal.test", (*list)->getDomain(kDomainNormal));
}

TEST_F(PredefineIpListTest, PerAreaKeysReplaceTheTableLists) {
  bool known = false;
  set(*ipListAreaKey(kIpListNormal, kAreaCn, &known), "[\"127.0.5.5\", \"127.0.5.6\"]");
  set(*ipListAreaKey(kIpListNormal, kAreaEu, &known), "[]");
  set(*ipListAreaKey(kIpListProxy, kAreaAs, &known), "[\"127.3.8.1\"]");
  auto list = make(kAreaCn);
  // Order is not checked because the list is shuffled, while the log line below has the two
  // addresses in configured order.
  EXPECT_THAT((*list)->getIpList(kIpListNormal), UnorderedElementsAre("127.0.5.5", "127.0.5.6"));
  EXPECT_EQ(1, logs_->count("[PD] update area CN(1) Normal ip: 127.0.5.5,127.0.5.6"));
  // An empty array is reported for EU even though this list serves CN, so the per-area keys are
  // read for other areas too.
  EXPECT_EQ(1, logs_->count("[PIP]: ip list empty for area:4 with type:0"));
  // A type the table lacks gains it from its per-area key.
  auto as = make(kAreaAs);
  EXPECT_THAT((*as)->getIpList(kIpListProxy), ElementsAre("127.3.8.1"));
}

TEST_F(PredefineIpListTest, DomainDocumentOverridesAreaLists) {
  set(domainConfigKey(),
      R"([{"type":"Normal","template":"ap-*.test","areas":{"CN":"cn","eu":["eu1","eu2",5],"Mars":"x"}},)"
      R"({"type":"TLS","template":"a*b*c","areas":{"CN":"ignored"},"replace":{"CN":["tls-cn.test",""]}},)"
      R"({"type":"report","replace":{"GLOB":[""]}},)"
      R"({"type":"nope","replace":{"CN":"nope.test"}},)"
      R"(5,{"replace":{"CN":"untyped.test"}}])");
  // The star in the template is replaced by the area's value, so "ap-*.test" with "cn" gives
  // ap-cn.test. Type and area names match in any letter case, and the unknown type, unknown area,
  // number and untyped entry have no effect.
  auto cn = make(kAreaCn);
  EXPECT_EQ("ap-cn.test", (*cn)->getDomain(kDomainNormal));
  EXPECT_EQ("tls-cn.test", (*cn)->getDomain(kDomainTls));
  // The report entry replaces just the global list, so CN keeps its domain from the table.
  EXPECT_EQ("cn-Report.test", (*cn)->getDomain(kDomainReport));
  // EU's array has two texts and the number 5; the number is skipped and both texts go through the
  // template.
  EXPECT_EQ(1, logs_->count("[PD] update area EU(4) Normal domain: ap-eu1.test,ap-eu2.test"));

  auto global = make(kAreaGlobal);
  EXPECT_EQ("global-Normal.test", (*global)->getDomain(kDomainNormal));
  // "replace" with only an empty value empties the global list.
  EXPECT_EQ("", (*global)->getDomain(kDomainReport));
}

TEST_F(PredefineIpListTest, LaterEntriesWinAndReplaceWinsOverAreas) {
  set(domainConfigKey(),
      R"([{"type":"normal","template":"a-*.test","areas":{"cn":"1"}},)"
      R"({"type":"normal","template":"b-*.test","areas":{"cn":"2"},"replace":{"cn":"r.test"}},)"
      R"({"type":"normal","template":"c-*.test","areas":{"eu":"3"}}])");
  // For CN the first entry gives a-1.test, the second b-2.test, and its "replace" then puts r.test
  // in their place. The third entry names no CN value and leaves that alone.
  auto cn = make(kAreaCn);
  EXPECT_EQ("r.test", (*cn)->getDomain(kDomainNormal));
  auto eu = make(kAreaEu);
  EXPECT_EQ("c-3.test", (*eu)->getDomain(kDomainNormal));
}

TEST_F(PredefineIpListTest, UnparsableDomainDocumentChangesNothing) {
  set(domainConfigKey(), "\"{\"");
  // The configured value is itself valid JSON, a string holding a lone brace. The failure comes
  // when that string is parsed as the domain document.
  auto cn = make(kAreaCn);
  EXPECT_EQ(1, logs_->count("[PIP] invalid json format for domain: {"));
  EXPECT_EQ("cn-Normal.test", (*cn)->getDomain(kDomainNormal));
}

TEST_F(PredefineIpListTest, AdvancedAreaNamePersistsAndChangesGlobalDomains) {
  const std::string advanced =
      *advancedDomainPrefix(kDomainNormal) + "eu-west" + advancedDomainSuffix();
  {
    // The name is lowercased before it is compared, so the second call repeats the stored name and
    // just one update is logged. The inner block drops this list, so the next one has to read the
    // name from the store.
    auto list = make(kAreaGlobal);
    (*list)->updateAdvancedAreaName("EU-West");
    (*list)->updateAdvancedAreaName("eu-west");
    EXPECT_EQ(1, logs_->count("[PIP]: update advanced area name from  to eu-west"));
    EXPECT_EQ("eu-west", (*list)->advancedAreaName());
    EXPECT_EQ(advanced, (*list)->getDomain(kDomainNormal));
  }
  std::string stored;
  ASSERT_TRUE(
      commons::readString(*store_, advancedAreaCacheSection(), advancedAreaCacheKey(), stored));
  EXPECT_EQ("eu-west", stored);

  // A single area ignores it; a new instance reads it back.
  auto cn = make(kAreaCn);
  EXPECT_EQ(1, logs_->count("[PIP]: get advanced area name from cache: eu-west"));
  // The name was loaded, but a single-area list still chooses from its own table entry.
  EXPECT_EQ("cn-Normal.test", (*cn)->getDomain(kDomainNormal));

  // Cleared, then set to the same name again: written again.
  (*cn)->updateAdvancedAreaName("");
  EXPECT_FALSE(
      commons::readString(*store_, advancedAreaCacheSection(), advancedAreaCacheKey(), stored));
  (*cn)->updateAdvancedAreaName("eu-west");
  // The name has to count as changed after the clearing; a comparison with an older value would
  // skip this write.
  ASSERT_TRUE(
      commons::readString(*store_, advancedAreaCacheSection(), advancedAreaCacheKey(), stored));
  EXPECT_EQ("eu-west", stored);
}

// Without a store the name still takes effect for this object, and updating or clearing it must
// cope with the null pointer.
TEST_F(PredefineIpListTest, AdvancedNameWithoutStorageStaysInMemory) {
  ListRef list(PredefineIpList::create(kAreaGlobal, nullptr));
  list->updateAdvancedAreaName("ap-south");
  EXPECT_EQ(*advancedDomainPrefix(kDomainTls) + "ap-south" + advancedDomainSuffix(),
            list->getDomain(kDomainTls));
  list->updateAdvancedAreaName("");
  // With the name cleared, the choice goes back to the global list of the table.
  EXPECT_EQ("global-Tls.test", list->getDomain(kDomainTls));
}

TEST_F(PredefineIpListTest, BurstOfChangesGivesOneRebuildAfterTheDebounce) {
  auto list = make(kAreaGlobal);
  // Creation itself counts as the first build, so the rebuild after the changes is number two.
  EXPECT_EQ(1u, (*list)->rebuildCountForTest());
  set(areaOverrideKey(), "1");
  xpal_vclock_advance(5);
  set(configuredIpListKey(kIpListNormal), "[\"127.8.0.1\"]");
  xpal_vclock_advance(9);
  // The second change restarted the wait: 14 ms have passed since the first change but 9 ms since
  // the second. The next millisecond completes 10 ms and the rebuild runs.
  EXPECT_EQ(1u, (*list)->rebuildCountForTest());
  xpal_vclock_advance(1);
  EXPECT_EQ(2u, (*list)->rebuildCountForTest());
  EXPECT_EQ(1, (*list)->getAreaCode());
  // Configured lists count for the global area only.
  EXPECT_THAT((*list)->getIpList(kIpListNormal), ElementsAre("127.0.1.1"));
  // No timer from the first change may be left over; it would show up here as a third rebuild.
  xpal_vclock_advance(100);
  EXPECT_EQ(2u, (*list)->rebuildCountForTest());
}

TEST_F(PredefineIpListTest, LastReleaseDeletesOnTheMainQueueAndStopsWatching) {
  // Uses a raw pointer, not ListRef, so that the results of AddRef and Release can be checked one
  // by one.
  PredefineIpList* raw = PredefineIpList::create(kAreaGlobal, store_);
  raw->AddRef();
  EXPECT_TRUE(raw->HasOneRef());
  raw->AddRef();
  EXPECT_FALSE(raw->HasOneRef());
  // Release returns true while a reference remains and false for the last one.
  EXPECT_TRUE(raw->Release());
  EXPECT_FALSE(raw->Release());
  // Deletion happens here, not inside Release, and raw must not be used from this point on.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, logs_->count("[PIP]: ~PredefineIpList"));
  // A change after the end reaches nobody.
  set(areaOverrideKey(), "2");
  // Twenty milliseconds is well past the 10 ms debounce, so a watcher that had survived would have
  // rebuilt and logged the new code.
  xpal_vclock_advance(20);
  EXPECT_EQ(0, logs_->count("area code update to: 2"));
}

}  // namespace
}  // namespace zorva::ap
