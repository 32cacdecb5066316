// A provider library for the extension loading tests. Loading it declares the
// provider "test.plugin" (entry and interface version 2.0.0); its entry
// creates the provider and registers it through the extension control. Every
// step is reported to the test program through zpTestPluginEvent, which the
// test program exports.

#include <atomic>
#include <cstring>
#include <string>

#include "zorva/zorva_extension.h"

// The static registrar hands createProvider over by pointer while the library loads, so no
// provider exists until that entry is called. The entry then creates one counted PluginProvider,
// whose createAudioFilter hands out a new counted PluginFilter per call. Both objects delete
// themselves in Release, so their lifetime follows whoever holds references. The order of the
// reported strings is what shows how far loading, entry, use and teardown have come.
extern "C" void zpTestPluginEvent(const char* what);

namespace {

using zorva::rtc::ExtensionMetaInfo;
using zorva::rtc::IAudioFilter;
using zorva::rtc::IExtensionControl;
using zorva::rtc::IExtensionProvider;
using zorva::rtc::ProviderVersion;

class PluginFilter : public IAudioFilter {
 public:
  void AddRef() const override { ++refs_; }
  bool Release() const override {
    // Nothing may touch refs_ after the delete, so this branch returns a constant; false means the
    // object is gone.
    if (--refs_ == 0) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_ == 1; }

  // The output frame is left unwritten even though the result is true.
  bool processFrame(const zorva::rtc::AudioPcmFrame&, zorva::rtc::AudioPcmFrame&) override {
    return true;
  }
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool) override {}
  bool isEnabled() override { return false; }
  int setProperty(const char*, const void*, int) override { return -1; }
  int getProperty(const char*, void*, int) override { return -1; }
  const char* getName() const override { return "plugin_filter"; }

 private:
  mutable std::atomic<int> refs_{0};
};

class PluginProvider : public IExtensionProvider {
 public:
  void AddRef() const override { ++refs_; }
  bool Release() const override {
    if (--refs_ == 0) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_ == 1; }

  void setExtensionControl(IExtensionControl* control) override {
    zpTestPluginEvent(control != nullptr ? "control:set" : "control:cleared");
  }
  // On entry count is the room in the array, on return the number written: 2 gives the first two
  // entries, 5 gives all three and sets count to 3.
  void listExtensions(ExtensionMetaInfo* extensions, int& count) override {
    static const ExtensionMetaInfo kOffered[] = {
        {10001, "plugin_post"},
        {10000, "plugin_local_playback"},
        {1, "plugin_video"},
    };
    int n = 0;
    for (const ExtensionMetaInfo& e : kOffered) {
      if (n == count) break;
      extensions[n++] = e;
    }
    count = n;
  }
  zorva::zorva_refptr<IAudioFilter> createAudioFilter(const char* name) override {
    // The joined string is a temporary, so the pointer is valid only during this call.
    zpTestPluginEvent((std::string("filter:") + name).c_str());
    return zorva::zorva_refptr<IAudioFilter>(new PluginFilter());
  }
  void getExtensionVersion(const char* name, ProviderVersion& version) override {
    version.major = 2;
    version.minor = 1;
    // The patch number proves which name arrived: "plugin_post" has 11 characters and yields
    // 2.1.11.
    version.patch = static_cast<uint32_t>(std::strlen(name));
  }

 protected:
  ~PluginProvider() override { zpTestPluginEvent("provider:destroyed"); }

 private:
  mutable std::atomic<int> refs_{0};
};

void createProvider() {
  zpTestPluginEvent("entry");
  IExtensionControl* control = getZorvaExtensionControl();
  if (control == nullptr) return;
  // This local reference ends with the function, so the provider outlives the entry only if
  // another reference was taken by then.
  zorva::zorva_refptr<PluginProvider> provider(new PluginProvider());
  control->registerProvider("test.plugin", provider.get());
}

struct Registrar {
  Registrar() {
    registerProviderEntry("test.plugin", &createProvider);
    const ProviderVersion version{2, 0, 0};
    declareProviderVersion("test.plugin", &version);
    // Reported last, so "loaded" means both registration calls have returned.
    zpTestPluginEvent("loaded");
  }
  ~Registrar() { zpTestPluginEvent("unloaded"); }
};
Registrar registrar;

}  // namespace
