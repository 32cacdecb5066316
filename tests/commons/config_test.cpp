/*
 * Checks how parameters are read, layered, persisted and watched, from the global readers down to
 * the parameters of a single object. Local writes go to the global layer; remote documents go to a
 * server layer, to the global one where their priority allows, and to the store, from which later
 * reads reload them on demand. Values are kept as JSON text, so many tests compare that text
 * directly. Change notifications are queued, and a callback is checked only after the virtual
 * clock has run them. The last groups cover the reference-counted accessor and root certificates
 * read from a file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/string_impl.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_internal.h"
#include "commons/config/config_store.h"
#include "commons/config/config_switches.h"
#include "commons/config/param_config.h"
#include "commons/config/parameter_accessor.h"
#include "commons/config/remote_config.h"
#include "commons/crypto/root_certs.h"
#include "commons/json_value.h"
#include "config_test_support.h"
#include "fakes/scratch_dir.h"
#include "fakes/test_pki.h"

namespace zorva::commons {
namespace {

using config_testing::ConfigFixture;
using config_testing::kStartTick;
using config_testing::kStartWall;

// A remote document of one group with the given entries and options.
std::string tdsDoc(const std::string& entries, const std::string& options = "") {
  // Both arguments are pasted in as raw JSON. Entries {"k":1} without options give
  // {"g":["cat",{"k":1}]}, and options become the third item.
  return "{\"g\":[\"cat\"," + entries + (options.empty() ? "" : "," + options) + "]}";
}

// ---- typed readers ------------------------------------------------------------------------

class ConfigReaderTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // One member for each shape the readers must tell apart, including a string that reads "true",
    // numbers beyond 32 and 64 bits, and a string that itself holds JSON.
    ASSERT_EQ(0, setGlobalParameters(R"({"b":true,"n":42,"s":"true","neg":-1,
        "big":3000000000,"huge":1e30,"f":1.5,"arr":[1,2],"obj":{"a":1},
        "js":"{\"x\":1}","plain":"hello","nul":null})",
                                     kLocalParameterPriority));
  }
};

TEST_F(ConfigReaderTest, TypedReadersReturnOnlyTheRequestedType) {
  EXPECT_EQ(getConfigBool("b"), std::optional<bool>(true));
  EXPECT_EQ(getConfigBool("s"), std::nullopt) << "a JSON string \"true\" is not a bool";
  EXPECT_EQ(getConfigBool("n"), std::nullopt);
  EXPECT_EQ(getConfigBool("missing"), std::nullopt);

  EXPECT_EQ(getConfigInt("n"), std::optional<int>(42));
  EXPECT_EQ(getConfigInt("neg"), std::optional<int>(-1));
  // A fraction is cut toward zero, so 1.5 reads as 1.
  EXPECT_EQ(getConfigInt("f"), std::optional<int>(1));
  // Wraps to 3000000000 - 4294967296 = -1294967296 instead of being refused; the 32-bit reader
  // below returns nothing for the same value.
  EXPECT_EQ(getConfigInt("big"), std::optional<int>(static_cast<int>(3000000000u)));
  // 1e30 is beyond 64 bits too, and here even the wrapping reader gives up.
  EXPECT_EQ(getConfigInt("huge"), std::nullopt);
  EXPECT_EQ(getConfigInt("s"), std::nullopt);
  EXPECT_EQ(getConfigInt("b"), std::nullopt);

  EXPECT_EQ(getConfigInt32("n"), std::optional<int32_t>(42));
  EXPECT_EQ(getConfigInt32("neg"), std::optional<int32_t>(-1));
  EXPECT_EQ(getConfigInt32("big"), std::nullopt) << "3000000000 does not fit 32 bits";
  EXPECT_EQ(getConfigInt32("huge"), std::nullopt);

  EXPECT_EQ(getConfigDouble("f"), std::optional<double>(1.5));
  EXPECT_EQ(getConfigFloat("f"), std::optional<float>(1.5f));
  EXPECT_EQ(getConfigDouble("arr"), std::nullopt);

  // Strings come back without their quotes, objects and arrays as JSON text.
  EXPECT_EQ(readConfigValue("s", kConfigString), "true");
  EXPECT_EQ(readConfigValue("obj", kConfigObject), R"({"a":1})");
  EXPECT_EQ(readConfigValue("arr", kConfigAny), "[1,2]");
  // A type mismatch gives an empty text, the same as an empty key, so a caller cannot tell the two
  // apart from the result.
  EXPECT_EQ(readConfigValue("n", kConfigString), "");
  // A stored null is a value of its own and reads as the text null, unlike an absent key.
  EXPECT_EQ(readConfigValue("nul", kConfigAny), "null");
  EXPECT_EQ(readConfigValueAny("plain"), "hello");
  EXPECT_EQ(readConfigValue("", kConfigAny), "");
}

TEST_F(ConfigReaderTest, ConfigJsonParsesTheTextOfStrings) {
  // The stored value is a JSON string, so its content is parsed a second time to reach the object
  // inside.
  auto inner = getConfigJson("js");
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(inner->isObject());
  EXPECT_EQ(inner->getInt("x", 0), 1);
  EXPECT_EQ(getConfigJson("plain"), std::nullopt) << "a string that is not JSON text";
  // A value that is already an array is returned directly, without a second parse.
  auto arr = getConfigJson("arr");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->arraySize(), 2);
  EXPECT_EQ(getConfigJson("missing"), std::nullopt);
}

TEST_F(ConfigReaderTest, NonStringAndNonJsonValuesReadAsAbsent) {
  // Goes around the configuration writers to store values they would not produce. Opened without
  // the create flag, so it relies on the write in SetUp().
  const int64_t h = xpal_kobj_open(0, kGlobalConfigPath, XPAL_KOBJ_OPEN);
  ASSERT_GT(h, 0);
  // Stored as a native integer and not as JSON text, so even the integer reader treats it as
  // absent.
  ASSERT_GE(xpal_value_set_int(h, "intval", 100, 5), 0);
  ASSERT_GE(xpal_value_set_string(h, "garbage", 100, "not json"), 0);
  xpal_kobj_close(h);
  EXPECT_EQ(getConfigInt("intval"), std::nullopt);
  EXPECT_EQ(readConfigValue("garbage", kConfigAny), "");
}

// ---- layers and priorities -------------------------------------------------------------------

TEST_F(ConfigFixture, RemoteValuesOverrideLocalOnesByPriority) {
  // Local priority 50 lies between the two remote groups: the default 90 of the first one wins,
  // the 30 of the second one loses.
  ASSERT_EQ(0, setGlobalParameters(R"({"rtc.a":1,"rtc.b":"local","rtc.c":true})", 50));
  // rtc.c comes with a priority below the local one.
  const std::string doc = R"({"g1":["cat",{"rtc.a":2,"rtc.b":"remote"}],
                              "g2":["cat",{"rtc.c":false},{"priority":30}]})";
  EXPECT_TRUE(applyTdsConfig(doc));

  EXPECT_EQ(getConfigInt("rtc.a"), std::optional<int>(2));
  EXPECT_EQ(readConfigValue("rtc.b", kConfigString), "remote");
  EXPECT_EQ(getConfigBool("rtc.c"), std::optional<bool>(true)) << "priority 30 < 50";
  // The server layer holds JSON text, so a string keeps its quotes here while the typed readers
  // strip them.
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.a"), "2");
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.b"), "\"remote\"");
  EXPECT_EQ(getServerApInt("rtc.a"), std::optional<int>(2));
  EXPECT_EQ(getServerApString("rtc.b"), std::optional<std::string>("remote"));
  // The server layer keeps the remote value even though the global layer refused it.
  EXPECT_EQ(getServerApBool("rtc.c"), std::optional<bool>(false));
  // Applying a document also stamps the wall clock time into the global layer.
  EXPECT_EQ(layerValue(kGlobalConfigPath, kServerApRefreshKey), std::to_string(kStartWall));

  // A later local write cannot undo a remote value.
  ASSERT_EQ(0, setGlobalParameters(R"({"rtc.a":5})", 50));
  // The write returned 0 and yet did not take effect: success does not mean that the value won.
  EXPECT_EQ(getConfigInt("rtc.a"), std::optional<int>(2));
  // Nothing changes on a repeat.
  EXPECT_FALSE(applyTdsConfig(doc));
}

TEST_F(ConfigFixture, ParseTdsKeepsHighestPriorityAndLaterGroupOnTie) {
  // In order: equal priorities, where the later group wins; a higher one that comes first and
  // stays; and a group without options, whose default beats 70.
  struct Case {
    const char* doc;
    const char* expect;
  } cases[] = {
      {R"({"a":["c",{"k":1},{"priority":80}],"b":["c",{"k":2},{"priority":80}]})", "2"},
      {R"({"a":["c",{"k":1},{"priority":90}],"b":["c",{"k":2},{"priority":80}]})", "1"},
      {R"({"a":["c",{"k":1},{"priority":70}],"b":["c",{"k":2}]})", "2"},
  };
  for (const Case& c : cases) {
    const TdsMap map = ParseTds(c.doc);
    ASSERT_EQ(map.size(), 1u) << c.doc;
    EXPECT_EQ(map.at("k").value, c.expect) << c.doc;
  }
}

TEST_F(ConfigFixture, ParseTdsReadsEntriesAndOptions) {
  const TdsMap map = ParseTds(R"({
      "tag1":["cat1",{"s":"text","n":3,"o":{"x":[1]},"":1},{"in_call":true,"store":true,"priority":95}],
      "tag2":[7,{"m":false}],
      "no_entries":["cat"],
      "not_array":{"z":1}})");
  // Four entries survive: s, n, o and m. The entry with an empty key, the group without entries
  // and the member that is no array add nothing.
  ASSERT_EQ(map.size(), 4u);
  const TdsEntry& s = map.at("s");
  // The text is kept without quotes and the type beside it, since the text alone would not show
  // whether 3 was a number or a string.
  EXPECT_EQ(s.value, "text");
  EXPECT_EQ(s.type, kConfigString);
  EXPECT_EQ(s.tag, "tag1");
  EXPECT_EQ(s.category, "cat1");
  EXPECT_TRUE(s.in_call);
  EXPECT_TRUE(s.store);
  EXPECT_EQ(s.priority, 95);
  EXPECT_EQ(map.at("n").value, "3");
  EXPECT_EQ(map.at("n").type, kConfigNumber);
  EXPECT_EQ(map.at("o").value, R"({"x":[1]})");
  EXPECT_EQ(map.at("o").type, kConfigObject);
  // The group is still used; only its category falls back to empty.
  EXPECT_EQ(map.at("m").category, "") << "a category that is not a string";
  EXPECT_EQ(map.at("m").priority, kDefaultRemotePriority);
  EXPECT_FALSE(map.at("m").in_call);

  // Empty text, broken text and a top level that is no object all give an empty map, not an error.
  EXPECT_TRUE(ParseTds("").empty());
  EXPECT_TRUE(ParseTds("{not json").empty());
  EXPECT_TRUE(ParseTds("[1,2]").empty());
}

TEST_F(ConfigFixture, AppliedEntriesArePersistedAsEscapedJson) {
  // Quotes and backslashes in values and tags must not break the record.
  const std::string doc =
      R"({"t\"ag":["c\\at",{"rtc.s":"a\"b\\c","rtc.n":7,"rtc.o":{"k":"v"},"rtc.enable_tds_request":true}]})";
  ASSERT_TRUE(applyTdsConfig(doc));
  // The record is itself JSON, so quotes and backslashes have to be escaped again on the way in;
  // the last check of this test reads the plain value back.
  EXPECT_EQ(storedEntry("rtc.s"),
            R"({"value":"a\"b\\c","tag":"t\"ag","category":"c\\at","priority":90})");
  EXPECT_EQ(storedEntry("rtc.n"), R"({"value":7,"tag":"t\"ag","category":"c\\at","priority":90})");
  EXPECT_EQ(storedEntry("rtc.o"),
            R"({"value":{"k":"v"},"tag":"t\"ag","category":"c\\at","priority":90})");
  // Preset to -1, so that the 0 below proves that an expiry was read, and that ordinary entries
  // have none.
  int64_t expired = -1;
  storedEntry("rtc.n", &expired);
  EXPECT_EQ(expired, 0);
  storedEntry(kTdsRequestSwitchKey, &expired);
  // The request switch is kept for one day, 86400000 ms from the current tick, unlike the other
  // entries.
  EXPECT_EQ(expired, static_cast<int64_t>(kStartTick) + 86400000);
  EXPECT_EQ(readConfigValue("rtc.s", kConfigString), "a\"b\\c");
}

TEST_F(ConfigFixture, FirstApplicationReplacesRemoteStateLaterOnesMerge) {
  const std::string stale = R"({"value":1,"tag":"t","category":"c","priority":90})";
  // Plants a leftover in the store and, below, in the server layer, as an earlier run would have
  // left it.
  ASSERT_TRUE(writeString(*store_, table(), "rtc.stale", stale, 0));
  const int64_t remote = xpal_kobj_open(0, kServerApConfigPath, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  ASSERT_GE(xpal_value_set_string(remote, "rtc.stale", 90, "1"), 0);
  xpal_kobj_close(remote);

  ASSERT_TRUE(applyTdsConfig(tdsDoc(R"({"rtc.first":1})")));
  // The first document drops remote values it does not mention, in the store and in the layer
  // alike.
  EXPECT_EQ(storedEntry("rtc.stale"), "<none>");
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.stale"), "<none>");

  // Moves only the wall clock, so that the refresh stamp of the second document must differ by
  // exactly 5000.
  xpal_vclock_jump_wall(5000);
  ASSERT_TRUE(applyTdsConfig(tdsDoc(R"({"rtc.second":2})")));
  // From the second document on, earlier entries stay beside the new ones.
  EXPECT_NE(storedEntry("rtc.first"), "<none>");
  EXPECT_NE(storedEntry("rtc.second"), "<none>");
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.first"), "1");
  EXPECT_EQ(layerValue(kGlobalConfigPath, kServerApRefreshKey), std::to_string(kStartWall + 5000));
}

TEST_F(ConfigFixture, PersistedEntriesReloadLazilyIntoBothLayers) {
  ASSERT_TRUE(applyTdsConfig(tdsDoc(R"({"rtc.x":11,"rtc.y":"why"})")));
  // A new process: the layers are gone, the store file stays.
  xpal_kobj_rm(0, "/uw/pyx");
  openStore();
  // Opening the store loads nothing yet; the read below is what triggers it.
  EXPECT_EQ(layerValue(kGlobalConfigPath, "rtc.x"), "<none>");

  EXPECT_EQ(getConfigInt("rtc.x"), std::optional<int>(11));
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.x"), "11");
  EXPECT_EQ(layerValue(kGlobalConfigPath, "rtc.x"), "11");
  // A read of the server layer reloads as well, and it fills the global layer too, as the next
  // line shows.
  EXPECT_EQ(getServerApString("rtc.y"), std::optional<std::string>("why"));
  EXPECT_EQ(layerValue(kGlobalConfigPath, "rtc.y"), "\"why\"");
  // A local parameter does not displace the reloaded remote value.
  ASSERT_EQ(0, setGlobalParameters(R"({"rtc.x":1})", 50));
  // The reload restores the value with its remote priority and not as a plain local write, so 50
  // is too low to replace it.
  EXPECT_EQ(getConfigInt("rtc.x"), std::optional<int>(11));

  // A key the store does not have is marked so that it is looked up once.
  EXPECT_EQ(getConfigInt("rtc.unknown"), std::nullopt);
  // The mark is an empty text in the server layer, which differs from having no value at all.
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.unknown"), "");
}

TEST_F(ConfigFixture, ExpiredPersistedEntryIsRemovedNotLoaded) {
  const std::string entry = R"({"value":true,"tag":"t","category":"c","priority":90})";
  // The two entries expire one tick apart. After 100 ticks the first has reached its expiry and
  // counts as expired; the second has one tick left.
  ASSERT_TRUE(writeString(*store_, table(), "rtc.old", entry, kStartTick + 100));
  ASSERT_TRUE(writeString(*store_, table(), "rtc.fresh", entry, kStartTick + 101));
  xpal_vclock_advance(100);
  EXPECT_EQ(getConfigBool("rtc.old"), std::nullopt);
  // Reading an expired entry also deletes it from the store.
  EXPECT_EQ(storedEntry("rtc.old"), "<none>");
  EXPECT_EQ(getConfigBool("rtc.fresh"), std::optional<bool>(true)) << "one tick before expiry";
}

TEST_F(ConfigFixture, WithoutEnvironmentNothingIsPersistedButLayersWork) {
  // Without an environment there is no store to write to or to reload from, so values live only in
  // the layers.
  setConfigStoreEnvironment(nullptr);
  ASSERT_TRUE(applyTdsConfig(tdsDoc(R"({"rtc.z":3})")));
  EXPECT_EQ(getConfigInt("rtc.z"), std::optional<int>(3));
  EXPECT_EQ(storedEntry("rtc.z"), "<none>");
  EXPECT_EQ(getConfigInt("rtc.none"), std::nullopt);
}

TEST_F(ConfigFixture, SecuritySwitchesAreNeverTakenFromRemoteDocuments) {
  // The harmless last member shows that the document as a whole is accepted and that the other
  // keys are refused one by one.
  ASSERT_TRUE(applyTdsConfig(tdsDoc(R"({"rtc.ignore_certificate":true,
      "pyx.link_encryption":false,"RTC.Enable_Crypto_Access":false,"rtc.log_encryption":false,
      "rtc.disable_domain_verification_for_test_purpose":true,"pyx.log.encrypt_log":false,
      "rtc.ok":1})")));
  // A refused key must leave no trace in any of the three places, since a later read could
  // otherwise pick it up from the store.
  for (const char* key :
       {"rtc.ignore_certificate", "pyx.link_encryption", "RTC.Enable_Crypto_Access",
        "rtc.log_encryption", "rtc.disable_domain_verification_for_test_purpose",
        "pyx.log.encrypt_log"}) {
    EXPECT_EQ(layerValue(kGlobalConfigPath, key), "<none>") << key;
    EXPECT_EQ(layerValue(kServerApConfigPath, key), "<none>") << key;
    EXPECT_EQ(storedEntry(key), "<none>") << key;
  }
  EXPECT_EQ(getConfigInt("rtc.ok"), std::optional<int>(1));
  // A persisted entry from an older run is not loaded either.
  ASSERT_TRUE(writeString(*store_, table(), "rtc.ignore_certificate",
                          R"({"value":true,"tag":"t","category":"c","priority":90})", 0));
  EXPECT_EQ(getConfigBool("rtc.ignore_certificate"), std::nullopt);
  // Local parameters still may.
  ASSERT_EQ(0, setGlobalParameters(R"({"rtc.ignore_certificate":true})", 50));
  // The refusal depends on where the value comes from and not on the key alone.
  EXPECT_EQ(getConfigBool("rtc.ignore_certificate"), std::optional<bool>(true));
}

TEST(ConfigLogTextTest, SecretsAreMaskedAtAnyDepth) {
  // The secrets sit at the top level, inside a group's entries, and as items of an array, to cover
  // the nesting a real document has.
  const JsonValue doc(R"({"rtc.log_encryption_salt":"abcdef","n":1,
      "g":["c",{"rtc.encryption.master_key":"k1234","pyx.http_proxy.auth":["user","pw"]}]})");
  const std::string text = configTextForLog(doc);
  EXPECT_EQ(text.find("abcdef"), std::string::npos) << text;
  EXPECT_EQ(text.find("k1234"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"pw\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"n\":1"), std::string::npos) << text;
  // The first and the last character stay readable: abcdef becomes a****f.
  EXPECT_NE(text.find("a****f"), std::string::npos) << text;
}

// ---- watches ------------------------------------------------------------------------------------

class ConfigWatchTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // Watches are bound to the reference id of an owner, so each test needs a live object to name.
    owner_.reset(new base::XpalRefObject(1));
  }
  void TearDown() override {
    // Released before the base fixture ends, while the environment is still there.
    owner_.reset();
    ConfigFixture::TearDown();
  }
  void set(const char* json) { ASSERT_EQ(0, setGlobalParameters(json, 50)); }

  base::XpalRefPtr<base::XpalRefObject> owner_;
};

TEST_F(ConfigWatchTest, WatchCreatesKeyAndFiresOnChangesOnly) {
  int calls = 0;
  const uint64_t handle = watchConfigKey("rtc.w", owner_->refId(), [&] { ++calls; });
  ASSERT_NE(handle, 0u);
  // Watching a key that does not exist creates it with an empty JSON string, so that there is
  // something to watch.
  EXPECT_EQ(layerValue(kGlobalConfigPath, "rtc.w"), "\"\"");
  set(R"({"rtc.w":1})");
  xpal_vclock_run_until_idle();
  // The callback runs from the queue and not inside the write, hence the run before the check.
  EXPECT_EQ(calls, 1);
  set(R"({"rtc.w":1})");
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 1) << "an unchanged write is not a change";
  unwatchConfigKey("rtc.w", handle);
  set(R"({"rtc.w":2})");
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 1);

  // An empty key or a missing callback gives handle 0, the same value the check above treats as
  // failure.
  EXPECT_EQ(watchConfigKey("", owner_->refId(), [] {}), 0u);
  EXPECT_EQ(watchConfigKey("rtc.w", owner_->refId(), nullptr), 0u);
}

TEST_F(ConfigWatchTest, RemovedValueAndDeadOwnerDoNotCallBack) {
  int calls = 0;
  ASSERT_NE(watchConfigKey("rtc.w", owner_->refId(), [&] { ++calls; }), 0u);
  const int64_t h = xpal_kobj_open(0, kGlobalConfigPath, XPAL_KOBJ_OPEN);
  // Removal is a change to the value, but this kind of watch does not report it.
  ASSERT_EQ(0, xpal_value_rm(h, "rtc.w"));
  xpal_kobj_close(h);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 0);

  // The write and the release share one main-thread task, so the notification cannot run in
  // between and must find its owner gone.
  runOnMain([&] {
    set(R"({"rtc.w":3})");
    owner_.reset();  // the notification is queued behind this task
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 0);
}

TEST_F(ConfigWatchTest, ObserverDebouncesBurstsToOneCall) {
  int calls = 0;
  // Both the handles and the timer slot stay with the caller, who has to pass the same ones to
  // removeAll().
  ConfigObserver::Handles handles;
  ConfigObserver::TimerSlot timer;
  runOnMain([&] {
    ConfigObserver::add(
        handles, {"rtc.a", "rtc.b"}, owner_->refId(), [&] { ++calls; }, &timer, 100);
  });
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_TRUE(timer);

  set(R"({"rtc.a":1})");
  // The first change puts the deadline at 100. The two changes at 50 move it to 150, so at 149
  // nothing has fired and at 150 one call covers all three.
  xpal_vclock_advance(50);
  set(R"({"rtc.b":1})");
  set(R"({"rtc.a":2})");
  xpal_vclock_advance(99);
  EXPECT_EQ(calls, 0) << "one tick before the deadline";
  xpal_vclock_advance(1);
  EXPECT_EQ(calls, 1);
  xpal_vclock_advance(1000);
  EXPECT_EQ(calls, 1) << "the timer fires once per burst";

  set(R"({"rtc.b":2})");
  // A change after the burst arms the same timer again.
  xpal_vclock_advance(100);
  EXPECT_EQ(calls, 2);

  // Clears the handles and the timer slot, after which changes no longer reach the callback.
  runOnMain([&] { ConfigObserver::removeAll(handles, &timer); });
  EXPECT_TRUE(handles.empty());
  EXPECT_FALSE(timer);
  set(R"({"rtc.a":9})");
  xpal_vclock_advance(1000);
  EXPECT_EQ(calls, 2);
}

TEST_F(ConfigWatchTest, ObserverWithoutTimerCallsOnEveryChange) {
  int calls = 0;
  ConfigObserver::Handles handles;
  ConfigObserver::add(
      handles, {"rtc.a", "rtc.b"}, owner_->refId(), [&] { ++calls; }, nullptr, 100);
  set(R"({"rtc.a":1,"rtc.b":1})");
  xpal_vclock_run_until_idle();
  // One document changes two keys, and without a timer each change gives its own call; the delay
  // of 100 has no effect here.
  EXPECT_EQ(calls, 2);
  ConfigObserver::removeAll(handles, nullptr);

  // Neither an empty key list nor a missing callback registers anything, so no handles are left to
  // remove.
  ConfigObserver::add(
      handles, {}, owner_->refId(), [&] { ++calls; }, nullptr, 0);
  ConfigObserver::add(handles, {"rtc.a"}, owner_->refId(), nullptr, nullptr, 0);
  EXPECT_TRUE(handles.empty());
}

TEST_F(ConfigWatchTest, TimerCallbackMayEndTheObserver) {
  int calls = 0;
  ConfigObserver::Handles handles;
  ConfigObserver::TimerSlot timer;
  runOnMain([&] {
    ConfigObserver::add(
        handles, {"rtc.a"}, owner_->refId(),
        [&] {
          ++calls;
          // Removes the watches and the timer from inside that timer's own callback, so the timer
          // code must not rely on the slot once the callback returns.
          ConfigObserver::removeAll(handles, &timer);
        },
        &timer, 10);
  });
  set(R"({"rtc.a":1})");
  xpal_vclock_advance(10);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(timer);
}

TEST_F(ConfigWatchTest, SwitchesFollowTheirKeys) {
  // The masking flag is process-wide, so it is set to a known state here and put back at the end
  // for the tests that follow.
  ip::setIpMaskingEnabled(false);
  set(R"({"rtc.desensitize.Ip":true})");
  // Reads the current values once before it starts to follow changes.
  wireConfigSwitches();
  EXPECT_TRUE(ip::isIpMaskingEnabled()) << "applied at wiring";
  set(R"({"rtc.desensitize.Ip":false})");
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(ip::isIpMaskingEnabled());
  set(R"({"rtc.desensitize.Ip":"yes"})");
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(ip::isIpMaskingEnabled()) << "a non-bool leaves it";
  // A remote document reaches the switch in the same way as a local write, through the global
  // layer.
  ASSERT_TRUE(applyTdsConfig(tdsDoc(R"({"rtc.desensitize.Ip":true})")));
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(ip::isIpMaskingEnabled());
  unwireConfigSwitches();
  // A second call with nothing left to undo must do no harm.
  unwireConfigSwitches();
  set(R"({"rtc.desensitize.Ip":false})");
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(ip::isIpMaskingEnabled()) << "no longer followed";
  ip::setIpMaskingEnabled(false);
}

// ---- bulk writer and reader -----------------------------------------------------------------

// A value check that refuses every write of `key`.
int refuseAll(const xpal_value_t*, uintptr_t, uintptr_t*) { return 1; }

TEST_F(ConfigFixture, SetParametersReportsTheLastMember) {
  const int64_t h = xpal_kobj_open(0, "/uw/pyx/config/test", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  ASSERT_GT(h, 0);
  // Registers the check for one key, so that a document can mix a refused member with accepted
  // ones.
  ASSERT_NE(0u, xpal_value_verify_register_args(h, "locked", &refuseAll, nullptr, 0));
  // Has to exist before the cases that only update existing keys.
  ASSERT_GE(xpal_value_set_string(h, "known", 0, "0"), 0);
  // The result is that of the last member: with the refused key last the call gives -1, and with
  // it first it gives 0. An unknown key gives -4 when only existing ones may be written, and so
  // does an empty key.
  struct Case {
    const char* doc;
    bool only_existing;
    int expect;
  } cases[] = {
      {"{}", false, -1},
      {"[1]", false, -2},
      {R"({"a":1,"locked":2})", false, -1},
      {R"({"locked":2,"a":1})", false, 0},
      {R"({"known":1,"unknown":2})", true, -4},
      {R"({"unknown":2,"known":1})", true, 0},
      {R"({"x":1,"":2})", false, -4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigUtil::setParameters(h, JsonValue(c.doc), 0, c.only_existing), c.expect)
        << c.doc;
  }
  // Handle 0 gives -2, while the same empty document with a good handle gives -1 above.
  EXPECT_EQ(ConfigUtil::setParameters(0, JsonValue("{}"), 0, false), -2);
  // In the cases limited to existing keys, the unknown one was not created along the way.
  EXPECT_EQ(layerValue("/uw/pyx/config/test", "unknown"), "<none>");
  // The write of a stands although a later member was refused, so a document is not taken as all
  // or nothing.
  EXPECT_EQ(layerValue("/uw/pyx/config/test", "a"), "1");
  EXPECT_EQ(setGlobalParameters(nullptr, 50), -2);
  EXPECT_EQ(setGlobalParameters("not json", 50), -2);
  xpal_kobj_close(h);
}

TEST_F(ConfigFixture, SetParametersStoresMembersAsJsonText) {
  ASSERT_EQ(0, setGlobalParameters(R"({"s":"q\"uote","n":1.25,"o":{"a":[true,null]}})", 50));
  EXPECT_EQ(layerValue(kGlobalConfigPath, "s"), R"("q\"uote")");
  // Numbers with a fraction are written with six decimals, so the stored text differs from the
  // input.
  EXPECT_EQ(layerValue(kGlobalConfigPath, "n"), "1.250000");
  EXPECT_EQ(layerValue(kGlobalConfigPath, "o"), R"({"a":[true,null]})");
}

TEST_F(ConfigFixture, GetParametersReadsNamedKeys) {
  const int64_t h = xpal_kobj_open(0, "/uw/pyx/config/test", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  ASSERT_GE(xpal_value_set_string(h, "a", 0, "1"), 0);
  ASSERT_GE(xpal_value_set_string(h, "b", 0, "\"bee\""), 0);
  // Not valid JSON, so the key exists but cannot be returned.
  ASSERT_GE(xpal_value_set_string(h, "bad", 0, "{oops"), 0);
  JsonValue out;
  // The part after the colon is not used for the lookup, and the answer is filed under a. Items
  // that cannot be read are skipped, and one hit is enough for 0.
  EXPECT_EQ(ConfigUtil::getParameters(h, R"(["a:x","b","bad","missing",5])", out), 0);
  EXPECT_EQ(out.toString(), R"({"a":1,"b":"bee"})");
  EXPECT_EQ(ConfigUtil::getParameters(h, R"(["missing"])", out), -1);
  // The output is emptied even when nothing is found, so results of the earlier call do not
  // linger.
  EXPECT_EQ(out.toString(), "{}");
  // The list of keys has to be an array; an object or a null pointer is an argument error, -2, and
  // not a miss, -1.
  EXPECT_EQ(ConfigUtil::getParameters(h, R"({"a":1})", out), -2);
  EXPECT_EQ(ConfigUtil::getParameters(h, nullptr, out), -2);
  xpal_kobj_close(h);
}

// ---- parameter objects ----------------------------------------------------------------------

class ParamConfigTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // An object of its own, apart from the global layer, as a single connection would have.
    handle_ = xpal_kobj_open(0, "/uw/pyx/config/conn1", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
  }
  void TearDown() override {
    xpal_kobj_close(handle_);
    ConfigFixture::TearDown();
  }
  void raw(const char* key, const char* text) {
    // Stores the text unchanged, so that tests can plant shapes which the typed writers would not
    // produce.
    ASSERT_GE(xpal_value_set_string(handle_, key, 0, text), 0);
  }
  int64_t handle_ = 0;
};

TEST_F(ParamConfigTest, WritersAndReadersRoundTrip) {
  EXPECT_TRUE(setParamString("s", handle_, "x\"y"));
  EXPECT_TRUE(setParamInt("i", handle_, -7));
  EXPECT_TRUE(setParamBool("b", handle_, true));
  // 4000000000 is above the signed 32-bit range and is read back below through a 64-bit reader.
  EXPECT_TRUE(setParamUint32("u", handle_, 4000000000u));
  EXPECT_TRUE(setParamUint16("p", handle_, 65535));
  EXPECT_TRUE(setParamStringIntPair("hp", handle_, {"host.test", 443}));
  EXPECT_TRUE(setParamServerPath("sp", handle_, {"host.test", "/path", 8080}));
  EXPECT_TRUE(setParamPortList("pl", handle_, {80, 443}));
  EXPECT_TRUE(setParamStringPair("tp", handle_, {"user", "pass"}));
  // An empty key and handle 0 are both refused with false.
  EXPECT_FALSE(setParamInt("", handle_, 1));
  EXPECT_FALSE(setParamInt("i", 0, 1));

  EXPECT_EQ(layerValue("/uw/pyx/config/conn1", "s"), R"("x\"y")");
  EXPECT_EQ(readParamString("s", handle_), "x\"y");
  EXPECT_EQ(readParamInt("i", handle_), -7);
  EXPECT_TRUE(readParamBool("b", handle_));
  EXPECT_EQ(readParamInt64("u", handle_), 4000000000LL);
  EXPECT_EQ(readParamUint16("p", handle_), 65535);
  // A pair is stored as an array, so its parts can also be read one at a time, the leading string
  // or the trailing number.
  EXPECT_EQ(readParamStringNumberPair("hp", handle_), (HostPort{"host.test", 443}));
  EXPECT_EQ(readParamLeadingString("hp", handle_), "host.test");
  EXPECT_EQ(readParamTrailingNumber("hp", handle_), 443u);
  EXPECT_EQ(readParamPortList("pl", handle_), (PortList{80, 443}));
  EXPECT_EQ(readParamStringPair("tp", handle_), (TextPair{"user", "pass"}));
  EXPECT_EQ(readParamStringPairFirst("tp", handle_), "user");
  EXPECT_EQ(readParamStringPairSecond("tp", handle_), "pass");

  ConfigKey<ServerPath> server("sp");
  EXPECT_EQ(server.read(handle_), (ServerPath{"host.test", "/path", 8080}));
  ConfigKey<uint32_t> u("u");
  EXPECT_EQ(u.read(handle_), 4000000000u);
  ConfigKey<TextPair> pair("tp2");
  EXPECT_TRUE(pair.write(handle_, {"a", "b"}));
  EXPECT_EQ(pair.read(handle_), (TextPair{"a", "b"}));
  // Reading the server path as plain JSON shows how it is stored: an array of three items.
  ConfigKey<JsonValue> json("sp");
  EXPECT_EQ(json.read(handle_).arraySize(), 3);
}

// A stored number that is no port is left out, never cut to 16 bits (70000
// would otherwise become port 4464).
TEST_F(ParamConfigTest, PortListsKeepOnlyPorts) {
  struct Case {
    const char* stored;
    PortList ports;
  };
  // Valid ports are 1 to 65535, so 0 and 65536 are both left out. 80.5 is dropped while 443.0
  // counts as whole, and a bad item does not end the list, as 9003 after it shows.
  const Case cases[] = {
      {"[70000]", {}},
      {"[1,65535]", {1, 65535}},
      {"[0,-1,65536,70000,4294967296,1e30,-1e30]", {}},
      {"[80.5,443.0,8443]", {443, 8443}},
      {R"([9000,"9001",null,[9002],9003])", {9000, 9003}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    // Adds the stored text to any failure message, since the cases share the same checks.
    SCOPED_TRACE(c.stored);
    raw("ports", c.stored);
    // The three readers have to agree on every case, so that a port list means the same whichever
    // way it is read.
    EXPECT_EQ(readParamPortList("ports", handle_), c.ports);
    EXPECT_EQ(ConfigKey<PortList>("ports").read(handle_), c.ports);
    EXPECT_EQ(portListOfJson(JsonValue(c.stored)), c.ports);
  }
}

TEST_F(ParamConfigTest, ReadersGiveDefaultsForOtherShapes) {
  raw("three", R"(["h",1,2])");
  raw("mixed", R"([80,"x",443,true])");
  raw("strtrue", R"("true")");
  raw("num", "12");
  raw("bad", "{");
  raw("swapped", R"([1,"h"])");
  // A pair needs exactly two items in the right order. Three items or swapped ones give the
  // default, not a partly filled pair.
  EXPECT_EQ(readParamStringNumberPair("three", handle_), HostPort{});
  EXPECT_EQ(readParamStringNumberPair("swapped", handle_), HostPort{});
  EXPECT_EQ(readParamPortList("mixed", handle_), (PortList{80, 443}));
  EXPECT_EQ(readParamPortList("num", handle_), PortList{});
  EXPECT_FALSE(readParamBool("strtrue", handle_));
  EXPECT_EQ(readParamString("num", handle_), "");
  // Mismatched and damaged values both read as 0, which a caller cannot tell from a stored 0.
  EXPECT_EQ(readParamInt("strtrue", handle_), 0);
  EXPECT_EQ(readParamInt("bad", handle_), 0);
  EXPECT_EQ(readParamStringPair("three", handle_), TextPair{});
  // A native integer is no JSON text, so the reader refuses it even though the key exists.
  ASSERT_GE(xpal_value_set_int(handle_, "intval", 0, 5), 0);
  JsonValue out;
  EXPECT_FALSE(readParamJson("intval", handle_, out));
  EXPECT_FALSE(readParamJson("", handle_, out));
  EXPECT_FALSE(readParamJson("missing", handle_, out));
}

TEST_F(ParamConfigTest, WatcherNotifiesEveryWriteOrOnlyChanges) {
  ConfigKeyWatcher watcher(handle_);
  int every = 0;
  int changes = 0;
  // The last argument selects the mode: 0 reports every write, 1 only writes that change the
  // value.
  watcher.watch(
      "k",
      [&](void* robj, const char*, const char*, const xpal_value_t*) {
        // Calls marked as free-only are not notifications, so they are left out of the count.
        if (!base::isFreeOnly(robj)) ++every;
      },
      0);
  watcher.watch(
      "k",
      [&](void* robj, const char*, const char*, const xpal_value_t*) {
        if (!base::isFreeOnly(robj)) ++changes;
      },
      1);
  EXPECT_EQ(watcher.watchCountForTest("k"), 2u);
  setParamInt("k", handle_, 1);
  setParamInt("k", handle_, 1);
  xpal_vclock_run_until_idle();
  // Two equal writes are two notifications for the first watch and a single change for the second.
  EXPECT_EQ(every, 2);
  EXPECT_EQ(changes, 1);
}

TEST_F(ParamConfigTest, NothingQueuedReachesCallbacksAfterUnwatchAll) {
  ConfigKeyWatcher watcher(handle_);
  int calls = 0;
  watcher.watch(
      "k", [&](void*, const char*, const char*, const xpal_value_t*) { ++calls; }, 0);
  // Writes and unwatches within one task, so the notification is still in the queue when the watch
  // ends.
  runOnMain([&] {
    setParamInt("k", handle_, 5);
    watcher.unwatchAll();
  });
  xpal_vclock_run_until_idle();
  // This callback counts every call without a filter, so not even a free-only one may arrive.
  EXPECT_EQ(calls, 0);
  // The watcher lets go of its object, which shows as handle 0.
  EXPECT_EQ(watcher.handle(), 0);
  EXPECT_EQ(watcher.watchCountForTest("k"), 0u);
  setParamInt("k", handle_, 6);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 0);
  // Calling it again on a watcher that has nothing left is allowed.
  watcher.unwatchAll();
}

TEST_F(ParamConfigTest, CallbackMayEndItsWatcher) {
  auto watcher = std::make_unique<ConfigKeyWatcher>(handle_);
  int calls = 0;
  watcher->watch(
      "k",
      [&](void* robj, const char*, const char*, const xpal_value_t*) {
        if (base::isFreeOnly(robj)) return;
        // Counted before the reset, because ending the watcher may also end this callback and what
        // it has captured; nothing may follow the reset.
        ++calls;
        watcher.reset();
      },
      0);
  setParamInt("k", handle_, 1);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(watcher, nullptr);
  setParamInt("k", handle_, 2);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls, 1);
}

TEST_F(ParamConfigTest, TypedWatchesHandOverMatchingValues) {
  ConfigKeyWatcher watcher(handle_);
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
  // Set before the watches begin, so that there is a current value to hand over.
  setParamInt("n", handle_, 3);
  setParamString("t", handle_, "first");
  // The flag true asks for the current value at once, during this call, without waiting for a
  // change.
  watchParamInt(
      "n", handle_, &watcher, [&](int64_t v) { ints.push_back(v); }, true, 0);
  watchParamString(
      "t", handle_, &watcher, [&](const std::string& v) { texts.push_back(v); }, true, 0);
  // A handle that is not the watcher's own, and below it a missing watcher, must register nothing.
  // Their callbacks would push negated values and so give themselves away.
  watchParamInt(
      "n", handle_ + 1000, &watcher, [&](int64_t v) { ints.push_back(-v); }, true, 0);
  watchParamInt(
      "n", handle_, nullptr, [&](int64_t v) { ints.push_back(-v); }, true, 0);
  EXPECT_EQ(ints, std::vector<int64_t>{3});
  EXPECT_EQ(texts, std::vector<std::string>{"first"});

  raw("n", "1e12");
  raw("n", R"("text")");
  raw("t", "7");
  raw("t", R"("second")");
  xpal_vclock_run_until_idle();
  // 1e12 arrives although it was overwritten before the queue ran, so each notification carries
  // the value written at that time. The text in between does not match the type and is skipped.
  EXPECT_EQ(ints, (std::vector<int64_t>{3, 1000000000000LL}));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ParamConfigTest, BoolWatchFollowsJsonTrueAndRemoval) {
  ConfigKeyWatcher watcher(handle_);
  std::vector<bool> seen;
  // Spaces around the literal are accepted as JSON whitespace.
  raw("b", " true");
  watchParamBool(
      "b", handle_, &watcher, [&](bool v) { seen.push_back(v); }, true, 0);
  EXPECT_EQ(seen, std::vector<bool>{true});
  // A string, a number, a spaced literal and a removal, in that order.
  raw("b", R"("true")");
  raw("b", "1");
  raw("b", "\ttrue ");
  raw("b", "false");
  raw("b", "true");
  // Removal reads as false for this watch.
  ASSERT_EQ(xpal_value_rm(handle_, "b"), 0);
  xpal_vclock_run_until_idle();
  // After the initial true, the six steps give false, false, true, false, true, false. Unlike the
  // integer watch, a value of another type is reported as false and not skipped.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, true, false, true, false}));
}

// ---- ParameterAccessor -------------------------------------------------------------------------

// Applies to and reads from a test object with the configuration writers.
class FakeOwner : public IParameterOwner {
 public:
  explicit FakeOwner(int64_t handle) : handle_(handle) {}
  int applyParameters(const char* json, int priority) override {
    // Recorded before it is applied, so a test sees the document even when the write fails.
    applied.emplace_back(json);
    priorities.push_back(priority);
    return ConfigUtil::setParameters(handle_, JsonValue(json), priority, false);
  }
  int readParameters(const char* keys_json, JsonValue& out) override {
    requests.emplace_back(keys_json);
    // Lets a test choose the owner's error code; the request is still recorded, but nothing is
    // read.
    if (read_result != 0) return read_result;
    const int rc = ConfigUtil::getParameters(handle_, keys_json, out);
    return answer_zero ? 0 : rc;
  }
  std::vector<std::string> applied;
  std::vector<int> priorities;
  std::vector<std::string> requests;
  int read_result = 0;
  // Answers 0 even when no key was found.
  bool answer_zero = false;

 private:
  // Borrowed from the fixture, which opens and closes it.
  int64_t handle_;
};

// Counts its own destruction through a pointer, because a test cannot ask an object that has
// already deleted itself.
class CountedAccessor : public ParameterAccessor {
 public:
  CountedAccessor(IParameterOwner* owner, int* deleted)
      : ParameterAccessor(owner), deleted_(deleted) {}
  ~CountedAccessor() override { ++*deleted_; }

 private:
  int* deleted_;
};

class ParameterAccessorTest : public ParamConfigTest {
 protected:
  void SetUp() override {
    ParamConfigTest::SetUp();
    owner_ = std::make_unique<FakeOwner>(handle_);
    // A plain pointer, since the accessor deletes itself when it is released.
    accessor_ = new CountedAccessor(owner_.get(), &deleted_);
  }
  void TearDown() override {
    // A test that has already used up the references leaves the counter at 1, and a second release
    // would touch freed memory.
    if (deleted_ == 0) accessor_->release();
    ParamConfigTest::TearDown();
  }
  std::unique_ptr<FakeOwner> owner_;
  ParameterAccessor* accessor_ = nullptr;
  int deleted_ = 0;
};

TEST_F(ParameterAccessorTest, SettersApplyOneMemberDocumentsAtPriority50) {
  EXPECT_EQ(accessor_->setBool("b", true), 0);
  EXPECT_EQ(accessor_->setInt("i", -3), 0);
  EXPECT_EQ(accessor_->setUInt("u", 7u), 0);
  EXPECT_EQ(accessor_->setNumber("d", 2.5), 0);
  EXPECT_EQ(accessor_->setString("s", "v\"q"), 0);
  EXPECT_EQ(accessor_->setObject("o", R"({"a":1})"), 0);
  EXPECT_EQ(accessor_->setArray("a", "[1,2]"), 0);
  EXPECT_EQ(accessor_->setParameters(R"({"p":1,"q":2})"), 0);
  // Each setter wraps its value in a document with one member, so the result of the last member is
  // the result for that key. Quotes are escaped, and 2.5 is written with six decimals.
  EXPECT_EQ(owner_->applied,
            (std::vector<std::string>{R"({"b":true})", R"({"i":-3})", R"({"u":7})",
                                      R"({"d":2.500000})", R"({"s":"v\"q"})", R"({"o":{"a":1}})",
                                      R"({"a":[1,2]})", R"({"p":1,"q":2})"}));
  for (int p : owner_->priorities) EXPECT_EQ(p, 50);
}

TEST_F(ParameterAccessorTest, DetachedAccessorAnswersMinus7WithoutReachingTheOwner) {
  ASSERT_EQ(accessor_->setInt("i", 1), 0);
  // Called while the owner is still alive, after which the accessor can outlast it.
  accessor_->detachOwner();
  accessor_->detachOwner();  // the owner may go more than once on its paths
  // The owner is gone: any call into it would be a use after free.
  owner_.reset();
  bool b = false;
  int i = 0;
  util::AString text;
  EXPECT_EQ(accessor_->setInt("i", 2), -7);
  EXPECT_EQ(accessor_->setParameters(R"({"p":1})"), -7);
  EXPECT_EQ(accessor_->getInt("i", i), -7);
  EXPECT_EQ(accessor_->getBool("b", b), -7);
  EXPECT_EQ(accessor_->getArray("a", "x", text), -7);
  // Argument checks still come first.
  EXPECT_EQ(accessor_->setInt(nullptr, 2), -2);
  // The output variable is left alone when a getter fails.
  EXPECT_EQ(i, 0);
}

TEST_F(ParameterAccessorTest, SettersRejectBadArguments) {
  EXPECT_EQ(accessor_->setBool(nullptr, true), -2);
  EXPECT_EQ(accessor_->setInt("", 1), -2);
  EXPECT_EQ(accessor_->setString("s", nullptr), -2);
  EXPECT_EQ(accessor_->setObject("o", "not json"), -2);
  EXPECT_EQ(accessor_->setArray("a", R"({"x":1})"), -2);
  EXPECT_EQ(accessor_->setParameters(""), -2);
  // Bad arguments are refused in the accessor and never reach the owner.
  EXPECT_TRUE(owner_->applied.empty());

  // An accessor created without an owner behaves like a detached one: -7 for good arguments, -2
  // for bad ones.
  ParameterAccessor* orphan = new CountedAccessor(nullptr, &deleted_);
  EXPECT_EQ(orphan->setInt("i", 1), -7);
  EXPECT_EQ(orphan->setInt("", 1), -2);
  int out = 0;
  EXPECT_EQ(orphan->getInt("i", out), -7);
  orphan->release();
  EXPECT_EQ(deleted_, 1);
  // Set back to 0, because the orphan was counted here too and TearDown() would otherwise skip
  // releasing the fixture's own accessor.
  deleted_ = 0;
}

TEST_F(ParameterAccessorTest, SetObjectCannotInjectMembers) {
  // Neither the key nor the value text can add a member of its own.
  EXPECT_EQ(accessor_->setObject(R"(a":1,"b)", "2"), 0);
  EXPECT_EQ(accessor_->setObject("c", R"(3,"d":4)"), 0);
  ASSERT_EQ(owner_->applied.size(), 2u);
  // The key's quotes are escaped, so it stays a single odd name and does not become two members.
  EXPECT_EQ(owner_->applied[0], R"({"a\":1,\"b":2})");
  // The value is parsed and written out again: from the given text only the leading 3 is taken,
  // and the rest is dropped.
  EXPECT_EQ(owner_->applied[1], R"({"c":3})");
  EXPECT_EQ(layerValue("/uw/pyx/config/conn1", "b"), "<none>");
  EXPECT_EQ(layerValue("/uw/pyx/config/conn1", "d"), "<none>");
}

TEST_F(ParameterAccessorTest, GettersCheckTypeAndPresence) {
  ASSERT_EQ(0, accessor_->setParameters(
                   R"({"b":true,"i":-3,"u":7,"d":2.5,"s":"text","o":{"a":1},"a":[1]})"));
  bool b = false;
  int i = 0;
  unsigned u = 0;
  double d = 0;
  util::AString s;
  EXPECT_EQ(accessor_->getBool("b", b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(accessor_->getInt("i", i), 0);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(accessor_->getUInt("u", u), 0);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(accessor_->getNumber("d", d), 0);
  EXPECT_EQ(d, 2.5);
  ASSERT_EQ(accessor_->getString("s", s), 0);
  EXPECT_STREQ(s->c_str(), "text");
  ASSERT_EQ(accessor_->getObject("o", s), 0);
  EXPECT_STREQ(s->c_str(), R"({"a":1})");
  ASSERT_EQ(accessor_->getArray("a", "extra", s), 0);
  EXPECT_STREQ(s->c_str(), "[1]");
  // The filter is joined to the key with a colon, the form in which the reader looks up the part
  // before it.
  EXPECT_EQ(owner_->requests.back(), R"(["a:extra"])");

  // A value that is there but has another type gives -2, which differs from the codes for a
  // missing key.
  EXPECT_EQ(accessor_->getBool("s", b), -2);
  EXPECT_EQ(accessor_->getString("i", s), -2);
  EXPECT_EQ(accessor_->getObject("a", s), -2);
  EXPECT_EQ(accessor_->getArray("o", nullptr, s), -2);
  EXPECT_EQ(accessor_->getInt("missing", i), -1) << "the owner's own code";
  owner_->answer_zero = true;
  // If the owner reports success but the answer lacks the key, the accessor turns that into -7 and
  // does not report a value.
  EXPECT_EQ(accessor_->getInt("missing", i), -7);
  owner_->read_result = -5;
  // Other codes from the owner are passed on unchanged.
  EXPECT_EQ(accessor_->getInt("i", i), -5);
}

TEST_F(ParameterAccessorTest, ConvertPathAndReferenceCounting) {
  util::AString out;
  // Backslashes become slashes, and slashes already there stay.
  ASSERT_EQ(accessor_->convertPath(R"(C:\logs/sub\file.log)", out), 0);
  EXPECT_STREQ(out->c_str(), "C:/logs/sub/file.log");
  EXPECT_EQ(accessor_->convertPath("", out), -2);
  EXPECT_EQ(accessor_->convertPath(nullptr, out), -2);

  accessor_->addRef();
  // The count starts at 0, so one addRef() makes the first reference. Two give 2, the first
  // releaseRef() answers 1, and the second answers 0 and deletes the object.
  EXPECT_TRUE(accessor_->hasOneRef());
  accessor_->addRef();
  EXPECT_FALSE(accessor_->hasOneRef());
  EXPECT_EQ(accessor_->releaseRef(), 1);
  EXPECT_EQ(deleted_, 0);
  EXPECT_EQ(accessor_->releaseRef(), 0);
  EXPECT_EQ(deleted_, 1);
}

TEST_F(ConfigFixture, TrustedRootsComeFromALocalPemFileOnly) {
  zorva::testing::ScratchDir dir;
  const zorva::testing::TestPki& pki = zorva::testing::testPki();
  dir.writeFile("roots.pem", pki.ca.cert + pki.otherCa.cert);
  // Has the opening line of a certificate but no content that decodes, so finding the marker is
  // not enough.
  dir.writeFile("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  // Takes raw JSON, so that a bare number can be passed too. A good member follows the file name
  // on purpose: by the last-member rule it would hide a refusal.
  auto set = [](const std::string& value) {
    return setGlobalParameters(
        ("{\"rtc.trusted_root_certificates\":" + value + ",\"rtc.ok\":1}").c_str(), 50);
  };
  ASSERT_EQ(0, set("\"" + dir.file("roots.pem") + "\""));
  // One file may hold several certificates; both are loaded.
  EXPECT_EQ(2u, configuredTrustedRoots().size());
  // Every refusal is the invalid-argument code and leaves nothing trusted,
  // even when a later member of the same document is taken.
  struct Case {
    const char* what;
    std::string value;
  };
  const Case refused[] = {{"missing", "\"" + dir.file("absent.pem") + "\""},
                          {"no certificate", "\"" + dir.file("junk.pem") + "\""},
                          {"a directory", "\"" + dir.path() + "\""},
                          {"not a string", "5"}};
  for (const Case& c : refused) {
    // Loads good roots before each case, so that the empty list afterwards shows that a refusal
    // clears what was there.
    ASSERT_EQ(0, set("\"" + dir.file("roots.pem") + "\""));
    EXPECT_EQ(-2, set(c.value)) << c.what;
    EXPECT_TRUE(configuredTrustedRoots().empty()) << c.what;
  }
  ASSERT_EQ(0, set("\"" + dir.file("roots.pem") + "\""));
  // An empty name is not an error: it clears the roots and returns 0.
  EXPECT_EQ(0, set("\"\""));
  EXPECT_TRUE(configuredTrustedRoots().empty());
  // A remote document never names the file.
  ASSERT_TRUE(applyTdsConfig(tdsDoc("{\"rtc.trusted_root_certificates\":\"" +
                                    dir.file("roots.pem") + "\",\"rtc.ok\":1}")));
  EXPECT_TRUE(configuredTrustedRoots().empty());
  EXPECT_EQ(layerValue(kServerApConfigPath, "rtc.trusted_root_certificates"), "<none>");
}

}  // namespace
}  // namespace zorva::commons
