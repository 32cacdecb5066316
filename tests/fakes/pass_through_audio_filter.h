// An audio filter that leaves frames as they are, for tests and benchmarks:
// reference counted (the last release deletes it), named, with a preferred
// rate and channel count (0: none), enabled until told otherwise, and
// answering 0 to every property. Doubles that change samples or record what
// they see derive from it and override processFrame.
#ifndef ZP_TESTS_FAKES_PASS_THROUGH_AUDIO_FILTER_H
#define ZP_TESTS_FAKES_PASS_THROUGH_AUDIO_FILTER_H

#include <atomic>
#include <string>
#include <utility>

#include "zorva/zorva_audio_filter.h"

namespace zorva::testing {

class PassThroughAudioFilter : public rtc::IAudioFilter {
 public:
  explicit PassThroughAudioFilter(std::string name, int preferredRate = 0, bool enabled = true)
      : preferred_rate(preferredRate), name_(std::move(name)), enabled_(enabled) {}

  void AddRef() const override { ++refs_; }
  bool Release() const override {
    if (--refs_ != 0) return true;
    delete this;
    return false;
  }
  bool HasOneRef() const override { return refs_ == 1; }
  int refs() const { return refs_; }

  bool processFrame(const rtc::AudioPcmFrame&, rtc::AudioPcmFrame&) override { return true; }
  int getPreferredSampleRate() override { return preferred_rate; }
  int getPreferredChannelCount() override { return preferred_channels; }
  void setEnabled(bool enable) override { enabled_ = enable; }
  bool isEnabled() override { return enabled_; }
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }
  const char* getName() const override { return name_.c_str(); }

  int preferred_rate = 0;
  int preferred_channels = 0;

 protected:
  ~PassThroughAudioFilter() override = default;

 private:
  std::string name_;
  bool enabled_;
  mutable std::atomic<int> refs_{0};
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_PASS_THROUGH_AUDIO_FILTER_H
