// Extension libraries: a provider library built by the test tree is copied
// into a directory, loaded from there, declares its provider, is created on
// demand and switched on, and is closed again at the service's end.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "extension_test_support.h"
#include "fakes/scratch_dir.h"
#include "service/extension_control.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_globals.h"
#include "service_factory_support.h"
#include "service_test_support.h"

namespace {

std::mutex gPluginMutex;
std::vector<std::string> gPluginEvents;

std::vector<std::string> pluginEvents() {
  std::lock_guard<std::mutex> lock(gPluginMutex);
  return gPluginEvents;
}

}  // namespace

// Called by the test plugin for every step it takes.
extern "C" __attribute__((visibility("default"))) void zpTestPluginEvent(const char* what) {
  std::lock_guard<std::mutex> lock(gPluginMutex);
  gPluginEvents.emplace_back(what);
}

namespace zorva::rtc {
namespace {

class ExtensionLoadingTest : public testing::ExtensionFixture {
 protected:
  void SetUp() override {
    ExtensionFixture::SetUp();
    {
      std::lock_guard<std::mutex> lock(gPluginMutex);
      gPluginEvents.clear();
    }
    // A private copy: the loader keys libraries by file, so each test gets
    // a fresh load of its own.
    pluginPath_ = dir_.file("libzp_provider.so");
    std::filesystem::copy_file(ZP_TEST_EXTENSION_PLUGIN, pluginPath_);
  }

  static bool isLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }

  zorva::testing::ScratchDir dir_;
  std::string pluginPath_;
};

TEST_F(ExtensionLoadingTest, BadPathsAreRefusedAndNothingIsRecorded) {
  testing::ServiceLogCapture log;
  EXPECT_EQ(-2, registry_.loadExtensionLibrary(nullptr, true));
  EXPECT_EQ(-2, registry_.loadExtensionLibrary("", true));
  // A bare name would be searched along the loader's paths.
  EXPECT_EQ(-2, registry_.loadExtensionLibrary("libzp_provider.so", true));
  const std::string missing = dir_.file("missing.so");
  EXPECT_EQ(-1, registry_.loadExtensionLibrary(missing.c_str(), true));
  EXPECT_EQ(1, log.count("[EPR] dlopen " + missing + " fail. error:" + missing));
  EXPECT_EQ(0u, registry_.unloadLibraryCountForTest());
  EXPECT_EQ(0u, registry_.keptLibraryCountForTest());
  EXPECT_TRUE(pluginEvents().empty());
}

TEST_F(ExtensionLoadingTest, ALoadedProviderRegistersEnablesListsAndUnloadsCleanly) {
  testing::ServiceLogCapture log;
  auto control = ExtensionControlImpl::create();
  ASSERT_EQ(0, registry_.loadExtensionLibrary(pluginPath_.c_str(), true));
  EXPECT_EQ(1, log.count("[EPR] load " + pluginPath_ + " success."));
  EXPECT_EQ(pluginEvents(), std::vector<std::string>{"loaded"});

  // Declared by the library itself: entry and interface version 2.0.0.
  const auto declarations = providerDeclarations();
  ASSERT_EQ(1u, declarations.count("test.plugin"));
  EXPECT_NE(nullptr, declarations.at("test.plugin").entry);
  EXPECT_EQ(2u, declarations.at("test.plugin").version.major);

  // The first enable creates the provider through its entry.
  ASSERT_EQ(0, registry_.enableExtension("test.plugin", "plugin_post", nullptr, true));
  ASSERT_EQ(0, registry_.enableExtension("test.plugin", "plugin_local_playback", "t", false));
  // Added (and handed the control), then handed it again by the second
  // enable, which finds it registered.
  EXPECT_EQ(pluginEvents(),
            (std::vector<std::string>{"loaded", "entry", "control:set", "control:set"}));
  EXPECT_STREQ("test.plugin%%plugin_post", registry_.getExtensionId("test.plugin", "plugin_post"));
  const ProviderVersion version =
      registry_.extensionInfoForTest("test.plugin%%plugin_post").version;
  EXPECT_EQ(1u, version.minor);
  EXPECT_EQ(11u, version.patch);  // the plugin's answer for this name

  auto posts = registry_.listExtensionsForTrack("t", 10001);
  ASSERT_EQ(1u, posts.size());
  EXPECT_TRUE(posts[0].autoEnable);
  EXPECT_TRUE(posts[0].audioFilterFactory());
  EXPECT_EQ(1u, registry_.listExtensionsForTrack("t", 10000).size());
  EXPECT_TRUE(registry_.listExtensionsForTrack("other", 10000).empty());
  posts.clear();  // the factories hold the provider too

  // The service's end: providers cleared (told first), the control
  // released, then the library closed.
  registry_.clear();
  control.reset();
  ExtensionControlImpl::release();
  registry_.unloadExtensionLibraries();
  EXPECT_EQ(pluginEvents(),
            (std::vector<std::string>{"loaded", "entry", "control:set", "control:set",
                                      "filter:plugin_post", "control:cleared", "provider:destroyed",
                                      "unloaded"}));
  EXPECT_FALSE(isLoaded(pluginPath_));
  EXPECT_EQ(0u, registry_.unloadLibraryCountForTest());

  // The library's entry went with its code: a later enable finds nothing
  // instead of jumping into it.
  EXPECT_EQ(nullptr, providerDeclarations().at("test.plugin").entry);
  EXPECT_EQ(-3, registry_.enableExtension("test.plugin", "plugin_post", nullptr, false));
}

TEST_F(ExtensionLoadingTest, AProviderStillRegisteredIsToldBeforeTheControlGoesAway) {
  auto control = ExtensionControlImpl::create();
  ASSERT_EQ(0, registry_.loadExtensionLibrary(pluginPath_.c_str(), true));
  ASSERT_EQ(0, registry_.enableExtension("test.plugin", "plugin_post", nullptr, false));
  control.reset();
  ExtensionControlImpl::release();  // before the registry is cleared
  EXPECT_EQ(pluginEvents().back(), "control:cleared");
  EXPECT_EQ(nullptr, getZorvaExtensionControl());
  registry_.clear();
  registry_.unloadExtensionLibraries();
  EXPECT_EQ(pluginEvents().back(), "unloaded");
}

TEST_F(ExtensionLoadingTest, LibrariesWithoutUnloadAfterUseStayOpen) {
  ASSERT_EQ(0, registry_.loadExtensionLibrary(pluginPath_.c_str(), false));
  ASSERT_EQ(0, registry_.loadExtensionLibrary(pluginPath_.c_str(), false));  // two handles
  EXPECT_EQ(2u, registry_.keptLibraryCountForTest());
  registry_.unloadExtensionLibraries();
  EXPECT_TRUE(isLoaded(pluginPath_));
  EXPECT_EQ(2u, registry_.keptLibraryCountForTest());
  // Its declaration stays usable.
  EXPECT_NE(nullptr, providerDeclarations().at("test.plugin").entry);
}

}  // namespace
}  // namespace zorva::rtc

namespace zorva::service::testing {
namespace {

bool libraryIsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

class PartsOnTheRunPath : public ServiceFactoryFixture {
 protected:
  // The process's own registry, which the service clears at its end; other
  // suites of this program install their own and leave none.
  void SetUp() override {
    rtc::ExtensionProviderRegistry::install(rtc::RtcGlobals::instance().extensionRegistry());
    ServiceFactoryFixture::SetUp();
  }
};

// The last release of the service closes what was loaded for this run only,
// after the service let go of the provider the library made.
TEST_F(PartsOnTheRunPath, ServiceReleaseClosesTheLibrariesLoadedForOneRun) {
  {
    std::lock_guard<std::mutex> lock(gPluginMutex);
    gPluginEvents.clear();
  }
  zorva::testing::ScratchDir dir;
  const std::string once = dir.file("libzp_provider_once.so");
  std::filesystem::copy_file(ZP_TEST_EXTENSION_PLUGIN, once);
  initialize(false);
  ASSERT_EQ(0, service_->loadExtensionProvider(once.c_str(), true));
  ASSERT_EQ(0, service_->enableExtension("test.plugin", "plugin_post", nullptr, 1, 0));
  syncMainQueue();
  ASSERT_TRUE(libraryIsLoaded(once));

  // A second user keeps everything open.
  ASSERT_NE(nullptr, createZorvaService());
  EXPECT_EQ(-1, service_->release());
  EXPECT_TRUE(libraryIsLoaded(once));

  EXPECT_EQ(0, service_->release());
  EXPECT_FALSE(libraryIsLoaded(once));
  const std::vector<std::string> events = pluginEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("unloaded", events.back());
  EXPECT_NE(std::find(events.begin(), events.end(), "provider:destroyed"), events.end())
      << "the provider goes before its code";
}

}  // namespace
}  // namespace zorva::service::testing
