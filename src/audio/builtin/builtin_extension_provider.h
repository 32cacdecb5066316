// The engine's own extensions, offered through the same provider interface
// as loaded ones and registered as "zorva.builtin" when the service starts:
// the built-in audio filters by name and extension type, the inert beauty
// video filter "beauty.builtin" and the I420 file dumper "file.builtin".
//
// Threading: any thread; the provider keeps no state but the control
// pointer. Every create hands a new object with one reference to the caller.
#ifndef ZP_AUDIO_BUILTIN_BUILTIN_EXTENSION_PROVIDER_H
#define ZP_AUDIO_BUILTIN_BUILTIN_EXTENSION_PROVIDER_H

#include <atomic>
#include <mutex>

#include "audio/builtin/extension_video.h"
#include "zorva/zorva_extension.h"

namespace zorva::audio {

class BuiltinExtensionProvider : public rtc::IExtensionProvider {
 public:
  static constexpr int kExtensionCount = 11;

  // A new provider with one reference.
  static zorva_refptr<BuiltinExtensionProvider> create();

  // IExtensionProvider
  // Kept, never used.
  void setExtensionControl(rtc::IExtensionControl* control) override;
  // Writes the 11 rows of the extension table in order, at most `count` of
  // them, and sets count to the number written. A null array leaves count
  // alone; a negative count writes nothing.
  void listExtensions(rtc::ExtensionMetaInfo* extensions, int& count) override;
  // One of the nine audio names, compared exactly; empty otherwise.
  zorva_refptr<rtc::IAudioFilter> createAudioFilter(const char* name) override;
  // "beauty.builtin": a BuiltinBeautyVideoFilter; null otherwise.
  RefCountInterface* createVideoFilter(const char* name) override;
  // "file.builtin": an I420FileDumper; null otherwise.
  RefCountInterface* createVideoSink(const char* name) override;

  rtc::IExtensionControl* extensionControlForTest() const { return control_.load(); }

 protected:
  BuiltinExtensionProvider() = default;
  ~BuiltinExtensionProvider() override = default;

 private:
  std::atomic<rtc::IExtensionControl*> control_{nullptr};
};

// A video filter that changes nothing: it hands the input frame on.
class BuiltinBeautyVideoFilter : public rtc::IExtensionVideoFilter {
 public:
  BuiltinBeautyVideoFilter() = default;

  // IExtensionVideoFilter
  bool onDataStreamWillStart() override { return true; }
  void onDataStreamWillStop() override {}
  bool setEnabled(bool) override { return true; }
  int setProperty(const char*, const void*, int) override { return -4; }
  int getProperty(const char*, void*, int) override { return -4; }
  bool isEnabled() override { return true; }
  void onFrameDropped() override {}
  bool supportsInPlace() override { return true; }
  bool acceptsAnyFormat() override { return true; }
  void getProcessMode(int& mode) override { mode = 0; }
  int setCallback(RefCountInterface* callback) override;
  int clearCallback() override;
  void getVideoFormatWanted(int& format, int& planes) override {
    format = 0;
    planes = 1;
  }
  int getPreferredMemoryType() override { return 1; }
  int adaptVideoFrame(const zorva_refptr<RefCountInterface>& in,
                      zorva_refptr<RefCountInterface>& out) override {
    out = in;
    return 0;
  }
  int flush() override { return 0; }

  RefCountInterface* callbackForTest() const { return callback_.get(); }

 protected:
  ~BuiltinBeautyVideoFilter() override = default;

 private:
  std::mutex mutex_;
  zorva_refptr<RefCountInterface> callback_;  // guarded by mutex_
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_BUILTIN_EXTENSION_PROVIDER_H
