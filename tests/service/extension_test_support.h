// Doubles of the extension tests: a counted provider whose offer the test
// sets and which records what the registry asks of it, and a counted filter.
#ifndef ZP_TESTS_SERVICE_EXTENSION_TEST_SUPPORT_H
#define ZP_TESTS_SERVICE_EXTENSION_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/extension_control.h"
#include "service/extension_provider_registry.h"
#include "zorva/zorva_extension.h"

namespace zorva::rtc::testing {

// Counting shared by the doubles; deletes at zero.
template <typename Base>
class Counted : public Base {
 public:
  // The count starts at 0, so a new double belongs to nobody until a zorva_refptr takes the first
  // reference.
  void AddRef() const override { ++refs_; }
  // Returns true while references remain and false when this call deleted the object: going from 2
  // to 1 gives true, from 1 to 0 false. Objects must therefore be created with new.
  bool Release() const override {
    if (--refs_ == 0) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_ == 1; }
  int refs() const { return refs_; }

 private:
  mutable std::atomic<int> refs_{0};
};

class FakeFilter : public Counted<IAudioFilter> {
 public:
  explicit FakeFilter(std::string name) : name(std::move(name)) {}
  // Reports success without writing to the output frame.
  bool processFrame(const rtc::AudioPcmFrame&, rtc::AudioPcmFrame&) override { return true; }
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool enable) override { enabled = enable; }
  bool isEnabled() override { return enabled; }
  int setProperty(const char*, const void*, int) override { return -1; }
  int getProperty(const char*, void*, int) override { return -1; }
  const char* getName() const override { return name.c_str(); }
  std::string name;
  bool enabled = false;
};

class FakeProvider : public Counted<IExtensionProvider> {
 public:
  struct Offer {
    int type;
    // Stored as a bare pointer, so the text must outlive the provider. Null is allowed, to test
    // how the registry skips it.
    const char* name;
  };
  explicit FakeProvider(std::vector<Offer> offers, std::vector<std::string>* log = nullptr)
      : offers_(std::move(offers)), log_(log) {}

  void setExtensionControl(IExtensionControl* c) override {
    control = c;
    controlsSeen.push_back(c);
    note(c ? "control:set" : "control:cleared");
  }
  // On entry count is the capacity of the array, on return the number claimed. With 60 offers, a
  // capacity of 50 and reportedCount 70, it writes 50 entries and returns 70.
  void listExtensions(ExtensionMetaInfo* extensions, int& count) override {
    const int n = reportedCount >= 0 ? reportedCount : static_cast<int>(offers_.size());
    for (int i = 0; i < static_cast<int>(offers_.size()) && i < count; ++i) {
      extensions[i] = {offers_[i].type, offers_[i].name};
    }
    count = n;
  }
  zorva_refptr<IAudioFilter> createAudioFilter(const char* name) override {
    note(std::string("filter:") + name);
    return zorva_refptr<IAudioFilter>(new FakeFilter(name));
  }
  void getExtensionVersion(const char* name, ProviderVersion& version) override {
    versionQueries.push_back(name);
    // The name is pushed first, so the patch number starts at 1: the first query gets 2.5.1, the
    // second 2.5.2.
    version = {2, 5, static_cast<uint32_t>(versionQueries.size())};
  }

  IExtensionControl* control = nullptr;
  std::vector<IExtensionControl*> controlsSeen;
  std::vector<std::string> versionQueries;
  // Negative: the number of offers.
  int reportedCount = -1;

 private:
  void note(const std::string& what) {
    if (log_) log_->push_back(what);
  }
  std::vector<Offer> offers_;
  // Not owned and may be null, in which case nothing is noted.
  std::vector<std::string>* log_;
};

// A registry installed for the test, a clean declaration table, and no
// extension control left behind.
class ExtensionFixture : public ::testing::Test {
 protected:
  // Clearing first keeps declarations from earlier tests out of this one.
  void SetUp() override {
    clearProviderDeclarationsForTest();
    ExtensionProviderRegistry::install(&registry_);
  }
  // The order matters. The control is released while the registry is still installed and filled,
  // so registered providers hear of it; then they are dropped. The registry is uninstalled before
  // the fixture destroys it, so the global pointer does not dangle.
  void TearDown() override {
    ExtensionControlImpl::release();
    registry_.clear();
    ExtensionProviderRegistry::install(nullptr);
    clearProviderDeclarationsForTest();
  }

  ExtensionProviderRegistry registry_;
};

}  // namespace zorva::rtc::testing

#endif  // ZP_TESTS_SERVICE_EXTENSION_TEST_SUPPORT_H
