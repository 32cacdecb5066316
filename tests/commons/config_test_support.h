// A clean configuration world per test: the virtual clock, the main queue,
// no configuration objects, and a private key-value store behind the
// configuration layer's environment.
#ifndef ZP_TESTS_COMMONS_CONFIG_TEST_SUPPORT_H
#define ZP_TESTS_COMMONS_CONFIG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/kv_store.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons::config_testing {

inline constexpr uint64_t kStartTick = 10000;
inline constexpr int64_t kStartWall = 1700000000000;
inline constexpr char kSection[] = "app1";

// If an assertion in SetUp fails, gtest skips the test body but still runs TearDown, so TearDown
// must cope with a store that was never opened.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kStartTick, kStartWall);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("cfg_") + info->test_suite_name() + "_" + info->name();
    // Names of parameterised tests contain slashes, such as "Suite/0", which the path would
    // otherwise read as directories.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    db_path_ = (std::filesystem::path(::testing::TempDir()) / (name + ".db")).string();
    // An aborted run may have left its file behind; removing a file that does not exist is not an
    // error here.
    std::filesystem::remove(db_path_);
    openStore();
  }

  void TearDown() override {
    // The environment shares ownership of the store, so it is uninstalled before the store is
    // closed and its file deleted.
    setConfigStoreEnvironment(nullptr);
    xpal_vclock_run_until_idle();
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    if (store_) store_->close();
    store_.reset();
    std::filesystem::remove(db_path_);
    xpal_main_put();
    xpal_vclock_disable();
  }

  // (Re)opens the store file and installs it as the environment's.
  void openStore() {
    if (store_) store_->close();
    store_ = std::make_shared<KeyValueStore>();
    ASSERT_TRUE(store_->open(db_path_));
    auto env = std::make_shared<ConfigStoreEnvironment>();
    env->cache_section = kSection;
    env->store = store_;
    setConfigStoreEnvironment(env);
  }

  static std::string table() { return remoteConfigTableName(kSection); }

  // The raw string value of a layer, or "<none>".
  static std::string layerValue(const char* path, const std::string& key) {
    const int64_t h = xpal_kobj_open(0, path, XPAL_KOBJ_OPEN);
    if (h <= 0) return "<none>";
    char* text = nullptr;
    std::string out = "<none>";
    // On success the caller owns the returned text, so it is copied and then released with
    // xpal_free.
    if (xpal_value_get(h, key.c_str(), XPAL_VALUE_STRING, &text) == 0) {
      out = text;
      xpal_free(text);
    }
    xpal_kobj_close(h);
    return out;
  }

  std::string storedEntry(const std::string& key, int64_t* expired = nullptr) {
    std::string text;
    if (!readString(*store_, table(), key, text, expired)) return "<none>";
    return text;
  }

  // The queued lambda holds fn by reference, so this relies on callOnQueue having run it before
  // returning.
  void runOnMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  std::string db_path_;
  std::shared_ptr<KeyValueStore> store_;
};

}  // namespace zorva::commons::config_testing

#endif  // ZP_TESTS_COMMONS_CONFIG_TEST_SUPPORT_H
