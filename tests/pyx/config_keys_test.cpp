/*
 * Checks the registered configuration defaults against a table of keys and their stored JSON text.
 * The fixture opens a key directory for the running test and removes it afterwards; registerAll
 * fills it through three registration calls. Values are then read back in two ways: stored()
 * fetches the raw text for comparison with the table, while the typed key objects parse it. Both
 * take the directory handle at each read, so the same keys can be checked against several
 * directories.
 */
#include "pyx/core/config_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx::config {
namespace {

// One expected entry. The stored text is compared character for character, so spacing inside a
// list counts: "[1080,8000,25000]" matches, the same list with blanks after the commas does not.
struct Row {
  const char* key;
  const char* stored;  // the JSON text in the directory
};

// Every registered key, in registration order, with its stored default.
const Row kRows[] = {
    {"pyx.link_address0", R"(["",0])"},
    {"pyx.link_address1", R"(["",0])"},
    {"pyx.vos_address", R"(["",0])"},
    {"pyx.reg_ap_address", R"(["",0])"},
    {"pyx.reg_domain", R"("")"},
    {"pyx.edge_domain_suffix", R"(".edge.pyx.invalid")"},
    {"pyx.link_envs", "3"},
    {"pyx.login_check_interval", "5000"},
    {"pyx.link_max_retries", "2"},
    {"pyx.link_keep_alive_timeout", "10000"},
    {"pyx.sync_request_timeout", "5"},
    {"pyx.ip_area_code", "4294967295"},
    {"pyx.link_encryption", "true"},
    {"pyx.reg_nyt_disable_heartbeat", "true"},
    {"pyx.offline_upload_server_path", R"(["logs.upload.test","/api/v3/upload",443])"},
    {"pyx.connection_timeout_period", "15000"},
    {"pyx.proxy.ap_ports", "[1080,8000,25000]"},
    {"pyx.proxy.ap_nyt_ports", "[8443]"},
    {"pyx.proxy.ap_tls_ports", "[8443]"},
    {"pyx.proxy.tls_443_ports", "[443]"},
    {"pyx.http_proxy.server", R"(["",0])"},
    {"pyx.http_proxy.auth", R"(["",""])"},
    {"pyx.http_proxy.type", "0"},

    {"pyx.channel.count_limit", "50"},
    {"pyx.stream_channel.count_limit", "10"},
    {"pyx.channel.api_timeout", "5000"},
    {"pyx.channel.api_max_retries", "2"},
    {"pyx.peer.api_timeout", "5000"},
    {"pyx.peer.api_max_retries", "2"},
    {"pyx.channel.deduper_sizer", "10000"},
    {"pyx.channel.notice_cache_sizer", "10000"},
    {"pyx.channel.member_count_update_interval", "1000"},
    {"pyx.report.all_enabled", "false"},
    {"pyx.upload_log_request", R"("")"},
    {"pyx.metadata.api_timeout", "5000"},
    {"pyx.metadata.api_max_retries", "2"},
    {"pyx.metadata.metadata_length_limit", "16384"},
    {"pyx.lock.api_timeout", "5000"},
    {"pyx.lock.api_max_retries", "2"},
    {"pyx.report.debug_enabled", "false"},
    {"pyx.log_filter", "-1"},
    {"pyx.login_with_config", "true"},
    {"pyx.presence.max_state_count", "32"},
    {"pyx.presence.state_length_limit", "16384"},
    {"pyx.presence_interval_min_occupancy", "8"},
    {"pyx.presence_interval_max_occupancy", "128"},
    {"pyx.test.mock_crash", "false"},
    {"pyx.app_type", "0"},
    {"pyx.heartbeat_interval", "0"},
    {"pyx.lock_ttl_minimum_value", "0"},
    {"pyx.sync_compact_interval", "0"},
    {"pyx.decouple_sync", "true"},
    {"pyx.fetch_tds_when_login", "true"},

    {"pyx.peer.msg_qps_limit", "60"},
    {"pyx.peer.msg_stat_seconds", "3"},
    {"pyx.peer.msg_rx_cache_limit", "10000"},
    {"pyx.peer.msg_tx_deduper_size", "1024"},
    {"pyx.msg.refex_interval", "1000"},
    {"pyx.msg.tx_timeout", "13000"},
    {"pyx.msg.refex_time_limit_low", "6000"},
    {"pyx.msg.refex_time_limit_high", "7000"},
    {"pyx.msg.refex_time_reconnection_limit", "5000"},
    {"pyx.msg.min_zip_length", "128"},
    {"pyx.msg.msg_length_limit", "32768"},
    {"pyx.history.msg_count_limit", "100"},
};

// Has to agree with the host written out in the pyx.offline_upload_server_path row, because
// registerAll passes this constant and the row holds the resulting text.
constexpr char kUploadHost[] = "logs.upload.test";

// A context-like configuration directory of its own per test.
class ConfigKeysTest : public ::testing::Test {
 protected:
  // The running test's name ends the path, as in PyxContext-test-TypedReadersSeeTheDefaults, so
  // two tests of this fixture do not share stored values.
  void SetUp() override {
    path_ = std::string("/uw/pyx/config/PyxContext-test-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    handle_ = xpal_kobj_open(0, path_.c_str(), XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
  }
  // The handle is closed first and the directory then removed by path, so nothing stored here
  // carries over to a later run under the same name.
  void TearDown() override {
    xpal_kobj_close(handle_);
    xpal_kobj_rm(0, path_.c_str());
  }

  // The order of these three calls is part of what is tested: kRows lists the keys in this
  // sequence, and the order test compares the two.
  void registerAll(int64_t handle) {
    registerMessagingDefaults(handle, kUploadHost);
    registerChannelDefaults(handle);
    registerMessageDefaults(handle);
  }

  // Reads the value as text whatever its type, so a number comes back as "5000". A nonzero return
  // code of whatever kind becomes "<absent>". The text belongs to the caller, hence the copy and
  // the xpal_free.
  static std::string stored(int64_t handle, const char* key) {
    char* text = nullptr;
    if (xpal_value_get(handle, key, XPAL_VALUE_STRING, &text) != 0) return "<absent>";
    std::string out(text);
    xpal_free(text);
    return out;
  }

  std::string path_;
  int64_t handle_ = 0;
};

TEST_F(ConfigKeysTest, EveryKeyIsStoredWithItsDefault) {
  // Fails when a row is added or dropped without a deliberate change of the count. The loop below
  // checks only that listed keys are present; a registered key missing from the table shows up in
  // the order test instead.
  ASSERT_EQ(65u, std::size(kRows));
  registerAll(handle_);
  for (const Row& row : kRows) {
    EXPECT_EQ(row.stored, stored(handle_, row.key)) << row.key;
  }
  // Keys read only from the global layer are not registered.
  EXPECT_EQ("<absent>", stored(handle_, kProtocolType.key().c_str()));
  EXPECT_EQ("<absent>", stored(handle_, kDefaultTlsPort.key().c_str()));
  EXPECT_EQ("<absent>", stored(handle_, "pyx.qps.publish"));
}

// Watches the directory while the defaults are written and collects the changed names. The
// notifications are delivered on the main queue, which is why this test, unlike the others here,
// needs the virtual clock and the queue.
TEST_F(ConfigKeysTest, RegistrationWritesInTableOrder) {
  xpal_vclock_enable(1000, 1700000000000);
  ASSERT_GT(xpal_main_get(), 0);
  std::vector<std::string> names;
  // The watch has to exist before registerAll, or the first writes would go unseen.
  const uint64_t watch = commons::registerKobjNotify(
      handle_, "", 0, xpal_mpq_main(), 0, "test",
      [&names](void*, const char*, const char* name, const xpal_value_t*) {
        names.emplace_back(name ? name : "");
      });
  ASSERT_NE(0u, watch);
  registerAll(handle_);
  // The notifications wait on the main queue until it is run; without this the list would still be
  // empty when the watch is removed.
  xpal_vclock_run_until_idle();
  // The callback holds names by reference, so the watch is removed and the queue drained once more
  // while the vector still exists.
  xpal_kobj_notify_unregister(handle_, watch);
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_disable();

  std::vector<std::string> expected;
  for (const Row& row : kRows) expected.emplace_back(row.key);
  // Comparing the whole lists catches a missing, extra, repeated or misplaced write in one step.
  EXPECT_EQ(expected, names);
}

TEST_F(ConfigKeysTest, TypedReadersSeeTheDefaults) {
  registerAll(handle_);
  EXPECT_EQ(3, kLinkEnvs.read(handle_));
  EXPECT_TRUE(kLinkEncryption.read(handle_));
  EXPECT_EQ(32768, kMsgLengthLimit.read(handle_));
  // The extra parentheses around the expected value keep the preprocessor from splitting the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ((HostPort{"", 0}), kLinkAddress0.read(handle_));
  EXPECT_EQ((PortList{1080, 8000, 25000}), kProxyApPorts.read(handle_));
  EXPECT_EQ((ServerPath{kUploadHost, "/api/v3/upload", 443}),
            kOfflineUploadServerPath.read(handle_));
  EXPECT_EQ((TextPair{"", ""}), kHttpProxyAuth.read(handle_));
  EXPECT_EQ("", kUploadLogRequest.read(handle_));
  EXPECT_EQ(32, kPresenceMaxStateCount.read(handle_));
  EXPECT_TRUE(kDecoupleSync.read(handle_));
  EXPECT_FALSE(kTestMockCrash.read(handle_));

  // All 32 bits set, whichever way they were stored, read back as -1.
  EXPECT_EQ(-1, commons::readParamInt(kLogFilter.key(), handle_));
  // The same stored "-1" read through the typed key is unsigned, so it must give the full 32-bit
  // mask instead of a negative number.
  EXPECT_EQ(0xFFFFFFFFu, kLogFilter.read(handle_));
  // This key is stored as 4294967295, which does not fit a signed 32-bit integer. It is therefore
  // read as 64 bits and then narrowed, which gives -1.
  EXPECT_EQ(-1, static_cast<int32_t>(commons::readParamInt64(kIpAreaCode.key(), handle_)));
}

TEST_F(ConfigKeysTest, NoLogUploadHostLeavesTheHostEmpty) {
  // Only the host slot changes with the argument; the path and port are still written, so the list
  // keeps its three elements.
  registerMessagingDefaults(handle_, "");
  EXPECT_EQ(R"(["","/api/v3/upload",443])", stored(handle_, "pyx.offline_upload_server_path"));
}

// The document names one registered and one unknown key. The first changes from 5000 to 8000; the
// second must not be created by the call.
TEST_F(ConfigKeysTest, ApplicationParametersOverwriteOnlyRegisteredKeys) {
  registerAll(handle_);
  const commons::JsonValue doc(R"({"pyx.metadata.api_timeout": 8000, "pyx.never.registered": 1})");
  commons::ConfigUtil::setParameters(handle_, doc, commons::kLocalParameterPriority, true);
  EXPECT_EQ(8000, kMetadataApiTimeout.read(handle_));
  EXPECT_EQ("<absent>", stored(handle_, "pyx.never.registered"));

  // A directory made afterwards starts again from the defaults.
  const std::string other = path_ + "-next";
  const int64_t next = xpal_kobj_open(0, other.c_str(), XPAL_KOBJ_CREATE);
  ASSERT_GT(next, 0);
  registerAll(next);
  // Reading 5000 here shows that the 8000 was kept in the first directory and did not change the
  // default held by the key.
  EXPECT_EQ(5000, kMetadataApiTimeout.read(next));
  xpal_kobj_close(next);
  xpal_kobj_rm(0, other.c_str());
}

}  // namespace
}  // namespace zorva::pyx::config
