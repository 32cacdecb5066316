// An extension provider for the AI processing slots: it creates, under the
// names the AI factories ask for, filters that copy their input to their
// output and record every call; or nothing at all, for the paths where a
// provider yields no filter. Tests register it as the custom providers
// "zorva_custom_ains" and "zorva_custom_aiaec".
//
// Threading: any thread; counts are atomic, the last call's arguments are
// for single-threaded tests.
#ifndef ZP_TESTS_FAKES_PASSTHROUGH_EXTENSION_PROVIDER_H
#define ZP_TESTS_FAKES_PASSTHROUGH_EXTENSION_PROVIDER_H

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "audio/builtin/ai_extension_factories.h"
#include "zorva/zorva_extension.h"

namespace zorva::testing {

// What every filter of one provider reports back.
struct PassThroughRecord {
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
  std::atomic<int> captures{0};
  std::atomic<int> renders{0};
  int32_t last_samples = 0;
  int32_t last_channels = 0;
  int32_t last_rate = 0;
};

class PassThroughAiFilter final : public rtc::IAiAudioExtensionFilter {
 public:
  PassThroughAiFilter(std::string name, std::shared_ptr<PassThroughRecord> record)
      : name_(std::move(name)), record_(std::move(record)) {
    ++record_->created;
  }

  void AddRef() const override { ++refs_; }
  bool Release() const override {
    if (--refs_ != 0) return true;
    delete this;
    return false;
  }
  bool HasOneRef() const override { return refs_ == 1; }

  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override {
    out.CopyFrom(in);
    return true;
  }
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool) override {}
  bool isEnabled() override { return true; }
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }
  const char* getName() const override { return name_.c_str(); }

  // Copies samples x channels int16 values from input to output; returns
  // the sample count.
  int32_t processCapture(const void* input, void* output, int32_t samples, int32_t channels,
                         int32_t rate) override {
    ++record_->captures;
    return copy(input, output, samples, channels, rate);
  }
  int32_t analyzeRender(const void* input, void* output, int32_t samples, int32_t channels,
                        int32_t rate) override {
    ++record_->renders;
    return copy(input, output, samples, channels, rate);
  }
  const char* version() override { return "passthrough 1.0"; }

 private:
  ~PassThroughAiFilter() override { ++record_->deleted; }

  int32_t copy(const void* input, void* output, int32_t samples, int32_t channels, int32_t rate) {
    record_->last_samples = samples;
    record_->last_channels = channels;
    record_->last_rate = rate;
    if (input != nullptr && output != nullptr && samples > 0 && channels > 0) {
      std::memcpy(output, input, static_cast<size_t>(samples) * channels * sizeof(int16_t));
    }
    return samples;
  }

  const std::string name_;
  const std::shared_ptr<PassThroughRecord> record_;
  mutable std::atomic<int> refs_{0};
};

class PassThroughExtensionProvider final : public rtc::IExtensionProvider {
 public:
  // `yields` false: every create answers empty.
  explicit PassThroughExtensionProvider(bool yields = true) : yields_(yields) {}

  void AddRef() const override { ++refs_; }
  bool Release() const override {
    if (--refs_ != 0) return true;
    delete this;
    return false;
  }
  bool HasOneRef() const override { return refs_ == 1; }

  void setExtensionControl(rtc::IExtensionControl*) override {}
  void listExtensions(rtc::ExtensionMetaInfo* extensions, int& count) override {
    if (extensions == nullptr) return;
    static const char* const kNames[] = {"ai_noise_suppression_source",
                                         "ai_echo_cancellation_source"};
    const int room = count;
    count = 0;
    for (const char* name : kNames) {
      if (count >= room) break;
      extensions[count].type = 0;
      extensions[count].extensionName = name;
      ++count;
    }
  }
  zorva_refptr<rtc::IAudioFilter> createAudioFilter(const char* name) override {
    if (!yields_ || name == nullptr) return nullptr;
    if (std::strcmp(name, "ai_noise_suppression_source") != 0 &&
        std::strcmp(name, "ai_echo_cancellation_source") != 0) {
      return nullptr;
    }
    return zorva_refptr<rtc::IAudioFilter>(new PassThroughAiFilter(name, record_));
  }

  const std::shared_ptr<PassThroughRecord>& record() const { return record_; }

 private:
  ~PassThroughExtensionProvider() override = default;

  const bool yields_;
  const std::shared_ptr<PassThroughRecord> record_ = std::make_shared<PassThroughRecord>();
  mutable std::atomic<int> refs_{0};
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_PASSTHROUGH_EXTENSION_PROVIDER_H
