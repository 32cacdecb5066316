// Doubles of the device side's neighbours: a filter that offsets samples and
// counts frames, a phase-continuous tone source for the mixers, a voice
// engine transport that records what it is given and plays a tone, and a
// dump writer that keeps what it is asked to write.
#ifndef ZP_TESTS_AUDIO_DEVICE_SIDE_DOUBLES_H
#define ZP_TESTS_AUDIO_DEVICE_SIDE_DOUBLES_H

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_state.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/device/fake_audio_device_module.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_base.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_transport.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "zorva/zorva_audio_filter.h"

namespace zorva::audio::device_doubles {

// Keeps the warning codes a device event manager hands on.
class WarningRecorder final : public AudioDeviceEventHandler {
 public:
  void CallbackOnError(int) override {}
  void CallbackOnWarning(int code) override { warnings.push_back(code); }
  void CallbackOnEvent(int) override {}
  void CallbackOnDeviceStateChanged(int, int, int) override {}
  void CallbackOnDeviceStateChanged(const char*, const char*, int, int) override {}
  void CallbackOnRoutingChanged(int) override {}
  void CallbackOnDeviceVolumeChanged(int, int, bool) override {}
  std::vector<int> warnings;
};

// Adds `add` to every sample; counts the frames it saw.
class OffsetFilter final : public rtc::IAudioFilter {
 public:
  static zorva_refptr<OffsetFilter> make(std::string name, int add) {
    return zorva_refptr<OffsetFilter>(new OffsetFilter(std::move(name), add));
  }
  void AddRef() const override { refs_.fetch_add(1); }
  bool Release() const override {
    if (refs_.fetch_sub(1) == 1) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_.load() == 1; }
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override {
    frames.fetch_add(1);
    out.CopyFrom(in);
    for (size_t i = 0; i < out.samples_per_channel_ * out.num_channels_; ++i) {
      out.data_[i] = static_cast<int16_t>(out.data_[i] + add_);
    }
    return true;
  }
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool) override {}
  bool isEnabled() override { return true; }
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }
  const char* getName() const override { return name_.c_str(); }
  std::atomic<int> frames{0};

 private:
  OffsetFilter(std::string name, int add) : name_(std::move(name)), add_(add) {}
  ~OffsetFilter() override = default;
  std::string name_;
  int add_;
  mutable std::atomic<int> refs_{0};
};

// A tone of `hz` at `amplitude`, continuous across pulls whatever the rate;
// every channel carries the same samples. With `ramp` the samples count up
// instead (channel c of sample i is i * channels + c), to check layouts.
class ToneSource final : public webrtc::AudioMixer::Source {
 public:
  ToneSource(double hz, double amplitude, size_t channels, bool ramp = false)
      : hz_(hz), amplitude_(amplitude), channels_(channels), ramp_(ramp) {}
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    frame->UpdateFrame(0, nullptr, n, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                       channels_, nullptr, 0, nullptr, 0);
    int16_t* out = frame->mutable_data();
    for (size_t i = 0; i < n; ++i) {
      const double v = amplitude_ * std::sin(phase_);
      phase_ += 2 * M_PI * hz_ / rate;
      if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
      for (size_t c = 0; c < channels_; ++c) {
        out[i * channels_ + c] = ramp_ ? static_cast<int16_t>(i * channels_ + c) : static_cast<int16_t>(std::lround(v));
      }
    }
    pulls.fetch_add(1);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 77; }
  int PreferredSampleRate() const override { return 48000; }
  std::atomic<int> pulls{0};

 private:
  const double hz_;
  const double amplitude_;
  const size_t channels_;
  const bool ramp_;
  double phase_ = 0;
};

// The voice engine's transport as the device side sees it: keeps channel 0
// of every recorded buffer; plays a tone of `hz` (mono, duplicated into what
// is asked) or silence when `hz` is 0.
class EngineTransportDouble final : public webrtc::AudioTransport {
 public:
  explicit EngineTransportDouble(double hz = 0, double amplitude = 0) : hz_(hz), amplitude_(amplitude) {}
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t, size_t channels,
                                  uint32_t rate, uint32_t total_delay, int32_t, uint32_t, bool, int64_t,
                                  const webrtc::AudioFrameInfo*) override {
    std::lock_guard<std::mutex> lock(mu);
    const auto* s = static_cast<const int16_t*>(samples);
    for (size_t i = 0; i < samples_per_channel; ++i) recorded.push_back(s[i * channels]);
    last_rate = rate;
    last_delay = total_delay;
    ++frames;
    return 0;
  }
  uint32_t SuggestedMicLevel() override { return 0; }
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t, size_t channels, uint32_t rate, void* out,
                           size_t& samples_out, int64_t* elapsed, int64_t* ntp) override {
    auto* o = static_cast<int16_t*>(out);
    for (size_t i = 0; i < samples_per_channel; ++i) {
      const double v = hz_ > 0 ? amplitude_ * std::sin(phase_) : 0.0;
      phase_ += 2 * M_PI * hz_ / rate;
      if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
      for (size_t c = 0; c < channels; ++c) o[i * channels + c] = static_cast<int16_t>(std::lround(v));
    }
    samples_out = samples_per_channel * channels;
    if (elapsed != nullptr) *elapsed = 0;
    if (ntp != nullptr) *ntp = 0;
    ++play_requests;
    return 0;
  }
  std::mutex mu;
  std::vector<int16_t> recorded;
  uint32_t last_rate = 0;
  uint32_t last_delay = 0;
  int frames = 0;
  int play_requests = 0;

 private:
  const double hz_;
  const double amplitude_;
  double phase_ = 0;
};

// Keeps the segments and bytes a dump would write; `gone` is set when the
// writer is destroyed.
class MemoryDumpWriter final : public AudioDumpWriter {
 public:
  struct Record {
    std::vector<AudioDumpFormat> segments;
    std::vector<uint8_t> bytes;
    bool gone = false;
  };
  explicit MemoryDumpWriter(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~MemoryDumpWriter() override { record_->gone = true; }
  void startSegment(const AudioDumpFormat& format, int64_t) override { record_->segments.push_back(format); }
  void write(const void* bytes, uint32_t length) override {
    const auto* b = static_cast<const uint8_t*>(bytes);
    record_->bytes.insert(record_->bytes.end(), b, b + length);
  }

 private:
  std::shared_ptr<Record> record_;
};

// The device side as the audio engine builds it: the null device module, the
// wrapper and both tees, the voice engine's mixer, both frame processors,
// three no-op processing modules at indexes 0, 1 and 3, and (unless told
// otherwise) the fake device.
inline AudioStateConfig makeDeviceSideConfig(bool with_fake_device = true) {
  AudioStateConfig c;
  c.audio_device_module = NullAudioDeviceModuleWrapper::Create();
  c.transport_wrapper = AudioTransportWrapper::create();
  c.real_tee = AudioTransportWrapperTee::create("real_adm_audio_transport_wrapper_tee", c.transport_wrapper);
  c.fake_tee = AudioTransportWrapperTee::create("fake_adm_audio_transport_wrapper_tee", c.transport_wrapper);
  c.fake_tee->setEnableNeedMorePlayData(false);
  c.mixer = std::shared_ptr<webrtc::AudioMixerImpl>(
      webrtc::AudioMixerImpl::Create(std::make_unique<webrtc::FixedRateCalculator>(), false));
  c.downlink_processor = std::shared_ptr<DownlinkAudioFrameProcessor>(
      new DownlinkAudioFrameProcessor("pre_play_proc"), base::destroyRefObject());
  c.uplink_processor = std::shared_ptr<UplinkAudioFrameProcessor>(new UplinkAudioFrameProcessor("pre_send_proc"),
                                                                  base::destroyRefObject());
  for (auto& module : c.processing_modules) module = NoopAudioProcessing::create();
  c.processing_map = {{0, c.processing_modules[0]}, {1, c.processing_modules[1]}, {3, c.processing_modules[2]}};
  if (with_fake_device) c.fake_device = FakeAudioDeviceModule::create();
  return c;
}

}  // namespace zorva::audio::device_doubles

#endif  // ZP_TESTS_AUDIO_DEVICE_SIDE_DOUBLES_H
