// Application PCM records of any shape, sent directly through the PCM data
// sender into a PCM source, whose 10 ms frames queue in a buffered mixer
// input that is pulled at arbitrary rates. Contracts: the sender reads only
// the samples the record names, every frame that leaves the source or the
// input fits one frame's storage, and the queue stays within its bound.
//
// Input: a stream of operations, each an opcode byte and its fields (see
// LLVMFuzzerTestOneInput).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_pcm_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "fuzz/fuzz_support.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"

namespace harness_audio_pcm_chunking {

using zorva::fuzz::check;

class CheckedSink : public zorva::audio::IAudioFrameSink {
 public:
  explicit CheckedSink(zorva::audio::IAudioFrameSink* next) : next_(next) {}
  int OnFrame(const webrtc::AudioFrame& f) override {
    check(f.samples_per_channel_ * f.num_channels_ <= webrtc::AudioFrame::kMaxDataSizeSamples,
          "a frame fits its storage");
    check(f.samples_per_channel_ == static_cast<size_t>(f.sample_rate_hz_ / 100),
          "the source pushes exact 10 ms frames");
    return next_->OnFrame(f);
  }

 private:
  zorva::audio::IAudioFrameSink* next_;
};

class Sender : public zorva::audio::AudioPcmDataSenderImpl {
 public:
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

const uint32_t kRates[] = {0, 7999, 8000, 11025, 16000, 22050, 32000, 44100, 44150,
                           48000, 96000, 192000, 192099, 192100, 384000, UINT32_MAX};

uint32_t word(zorva::fuzz::Choices& c) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | c.byte();
  return v;
}

}  // namespace harness_audio_pcm_chunking

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_audio_pcm_chunking;  // NOLINT: the harness's own helpers
  static const bool started = xpal_main_get() >= 0;
  (void)started;
  zorva::fuzz::Choices choices({data, size});
  Sender sender;
  zorva::audio::AudioPcmSource source(false);
  zorva::audio::AudioNodeMixerSource input("fuzz");
  CheckedSink checked(&input);
  source.AddAudioSink(&checked, zorva::audio::AudioSinkWants{});
  sender.addReceiver(&source);
  auto out = std::make_unique<webrtc::AudioFrame>();
  for (int op = 0; op < 64 && choices.rest().size() > 0; ++op) {
    const uint8_t code = choices.byte() % 4;
    if (code == 0) {
      const size_t channels = choices.byte() % 4;
      const uint32_t rate = (choices.byte() & 1) ? word(choices) : kRates[choices.byte() % 16];
      const size_t samples = (static_cast<size_t>(choices.byte()) << 4) | (choices.byte() & 15);
      const int bytes = choices.byte() % 3 + 1;
      // Exactly the samples the record names, so a read past them is caught.
      std::vector<int16_t> pcm(samples * (channels == 0 ? 1 : channels), 1000);
      const int rc = sender.sendAudioPcmDataDirect(
          pcm.empty() ? nullptr : pcm.data(), 0, static_cast<int64_t>(op), samples,
          static_cast<zorva::rtc::BYTES_PER_SAMPLE>(bytes), channels, rate);
      check(rc == 0 || rc == -200 || rc == -201, "a send answers a listed code");
    } else if (code == 1) {
      const int rate = static_cast<int>(word(choices));
      input.GetAudioFrameWithInfo((choices.byte() & 1) ? rate : 48000, out.get());
      check(out->samples_per_channel_ * out->num_channels_ <=
                webrtc::AudioFrame::kMaxDataSizeSamples,
            "a pull fits the frame");
    } else if (code == 2) {
      input.setSendDelayMs(static_cast<int>(word(choices)));
    } else {
      input.setMaxBufferedFrames(choices.byte() % 40 - 2, choices.byte() & 1);
      input.setVolume(static_cast<float>(choices.byte()) / 32.0f);
    }
    check(input.getStats().queued <= 6001, "the queue stays bounded");
  }
  sender.removeReceiver(nullptr);
  source.RemoveAudioSink(&checked);
  return 0;
}
