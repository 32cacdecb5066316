// Application PCM into the engine, end to end: a sender's blocks through a
// PCM source and a buffered mixer input to the uplink's recording sink; and
// the service's mixer of tracks mixing a 440 Hz local and a 1 kHz remote
// tone, each coming out at its own level.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_node_mixer_source_set.h"
#include "audio/nodes/audio_pcm_source.h"
#include "audio/tracks/audio_mixer_source_impl.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio_track_doubles.h"
#include "base/xpal_wrappers.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "webrtc/audio/audio_transport.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_pcm_mix_end_to_end_test {

// The voice engine's recording side as the uplink sink sees it: keeps
// channel 0 of what it is given.
class UplinkRecorder : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t,
                                  size_t channels, uint32_t rate, uint32_t, int32_t, uint32_t,
                                  bool, int64_t, const webrtc::AudioFrameInfo*) override {
    const auto* s = static_cast<const int16_t*>(samples);
    for (size_t i = 0; i < samples_per_channel; ++i) left.push_back(s[i * channels]);
    last_rate = rate;
    ++frames;
    return 0;
  }
  uint32_t SuggestedMicLevel() override { return 0; }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*,
                           int64_t*) override {
    out = 0;
    return 0;
  }
  std::vector<double> left;
  uint32_t last_rate = 0;
  int frames = 0;
};

// Amplitude of the `hz` component of `x` (an integer number of periods).
double toneAmplitude(const std::vector<double>& x, double hz, int rate) {
  double c = 0, s = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / rate;
    c += x[i] * std::cos(phase);
    s += x[i] * std::sin(phase);
  }
  return 2.0 * std::sqrt(c * c + s * s) / static_cast<double>(x.size());
}

class PcmMixEndToEnd : public ::testing::Test {
 protected:
  PcmMixEndToEnd() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~PcmMixEndToEnd() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
};

TEST_F(PcmMixEndToEnd, SenderToneReachesTheUplink) {
  auto* sender = new service::RefCountedObject<AudioPcmDataSenderImpl>();
  zorva_refptr<rtc::IAudioPcmDataSender> app(sender);
  AudioPcmSource pcm_source(false);
  AudioNodeMixerSource input("pcm_source_1");
  input.setSendDelayMs(0);
  pcm_source.AddAudioSink(&input, AudioSinkWants{});
  sender->addReceiver(&pcm_source);
  // The uplink's mix of attached sources, clocked every 10 ms, into the
  // voice engine's recording side.
  auto uplink = AudioNodeMixerSourceSet::create();
  UplinkRecorder transport;
  RecordingCallbackSink recording(&transport);
  uplink->AddAudioSink(&recording, AudioSinkWants{});
  ASSERT_TRUE(uplink->addSource(&input));
  uplink->startMix();

  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 44100, 441 * 100, 6000));
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> len(100, 600);
  size_t pos = 0;
  for (int tick = 0; tick < 100; ++tick) {
    // About 10 ms of audio per tick, in uneven blocks, sent asynchronously.
    const size_t target = std::min(tone.size(), static_cast<size_t>(tick + 1) * 441);
    while (pos < target) {
      const size_t n = std::min(len(rng), target - pos);
      ASSERT_EQ(0, app->sendAudioPcmData(tone.data() + pos, static_cast<uint32_t>(tick * 10), 0,
                                         n, rtc::TWO_BYTES_PER_SAMPLE, 1, 44100));
      pos += n;
    }
    xpal_vclock_advance(10);
  }
  uplink->stopMix();
  ASSERT_GT(transport.frames, 90);
  EXPECT_EQ(transport.last_rate, 48000u);
  // The last half second: the tone, at its level, at 48 kHz.
  ASSERT_GT(transport.left.size(), 24000u);
  const std::vector<double> tail(transport.left.end() - 24000, transport.left.end());
  EXPECT_NEAR(::fakes::dominantFrequencyHz(tail, 48000), 1000.0, 5.0);
  EXPECT_NEAR(20 * std::log10(toneAmplitude(tail, 1000, 48000) / 6000.0), 0.0, 0.2);
  sender->removeReceiver(&pcm_source);
  uplink->removeSource(&input);
  uplink->RemoveAudioSink(&recording);
}

TEST_F(PcmMixEndToEnd, ServiceMixerMixesLocalAndRemoteTonesAtTheirLevels) {
  // The mixer the service builds for a mixed track.
  zorva_refptr<rtc::IRemoteAudioMixerSource> made(
      service::defaultServiceMediaFactory().newAudioMixerSource());
  ASSERT_TRUE(made);
  auto* mixer = static_cast<AudioMixerSourceImpl*>(made.get());
  UplinkRecorder transport;
  RecordingCallbackSink out(&transport);
  mixer->AddAudioSink(&out, AudioSinkWants{});

  zorva_refptr<track_doubles::LocalTrackDouble> local(
      new service::RefCountedObject<track_doubles::LocalTrackDouble>());
  zorva_refptr<track_doubles::RemoteTrackDouble> remote(
      new service::RefCountedObject<track_doubles::RemoteTrackDouble>());
  ASSERT_EQ(0, made->addAudioTrack(local, false, 0));
  ASSERT_EQ(0, made->addAudioTrack(remote, true, 0));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(mixer->trackCountForTest(), 2u);

  constexpr double kLocalAmp = 5000, kRemoteAmp = 9000;
  const std::vector<int16_t> a = ::fakes::toS16(::fakes::makeTone(440, 48000, 480 * 150, kLocalAmp));
  const std::vector<int16_t> b = ::fakes::toS16(::fakes::makeTone(1000, 16000, 160 * 150, kRemoteAmp));
  for (size_t f = 0; f < 150; ++f) {
    rtc::AudioPcmFrame pcm;
    pcm.samples_per_channel_ = 480;
    pcm.sample_rate_hz_ = 48000;
    pcm.num_channels_ = 1;
    std::copy(a.begin() + static_cast<long>(f * 480), a.begin() + static_cast<long>(f * 480 + 480),
              pcm.data_);
    local->push(pcm);
    DecodedAudioFrame decoded;
    decoded.buffer = b.data() + f * 160;
    decoded.samples_per_channel = 160;
    decoded.sample_rate_hz = 16000;
    decoded.channels = 1;
    remote->push(decoded);
    xpal_vclock_advance(10);
  }
  ASSERT_GT(transport.left.size(), 24000u);
  const std::vector<double> tail(transport.left.end() - 24000, transport.left.end());
  EXPECT_NEAR(20 * std::log10(toneAmplitude(tail, 440, 48000) / kLocalAmp), 0.0, 0.2);
  EXPECT_NEAR(20 * std::log10(toneAmplitude(tail, 1000, 48000) / kRemoteAmp), 0.0, 0.2);
  mixer->RemoveAudioSink(&out);
  EXPECT_EQ(0, made->removeAudioTrack(local, false, 0));
  EXPECT_EQ(0, made->removeAudioTrack(remote, true, 0));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(local->sinks.size(), 0u);
  EXPECT_EQ(remote->observer, nullptr);
}

}  // namespace harness_pcm_mix_end_to_end_test
}  // namespace zorva::audio
