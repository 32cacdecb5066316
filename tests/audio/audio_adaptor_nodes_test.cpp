// The adaptor nodes: the pass-through node, the decoded-frame observer node,
// the playout pull node over the voice engine's transport, the recording
// sink feeding it, and the adaptor around an application's audio sink.
#include "audio/nodes/audio_adaptor_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "commons/clock.h"
#include "service/ref_counted_object.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_transport.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

// A voice-engine transport that records its calls and plays `play_value`.
class AdaptorScriptedTransport : public webrtc::AudioTransport {
 public:
  struct Recorded {
    size_t samples_per_channel;
    size_t bytes_per_sample;
    size_t channels;
    uint32_t rate;
    uint32_t delay;
    int32_t drift;
    uint32_t mic;
    bool key;
    int16_t first;
  };
  int32_t RecordedDataIsAvailable(const void* samples, size_t spc, size_t bytes, size_t channels,
                                  uint32_t rate, uint32_t delay, int32_t drift, uint32_t mic,
                                  bool key, int64_t, const webrtc::AudioFrameInfo*) override {
    recorded.push_back({spc, bytes, channels, rate, delay, drift, mic, key,
                        static_cast<const int16_t*>(samples)[0]});
    return record_result;
  }
  uint32_t SuggestedMicLevel() override { return 77; }
  int32_t NeedMorePlayData(size_t spc, size_t bytes, size_t channels, uint32_t rate, void* samples,
                           size_t& samples_out, int64_t*, int64_t*) override {
    asked_spc = spc;
    asked_bytes = bytes;
    asked_channels = channels;
    asked_rate = rate;
    const size_t n = std::min(spc * channels, play_limit);
    auto* out = static_cast<int16_t*>(samples);
    for (size_t i = 0; i < n; ++i) out[i] = 321;
    samples_out = n;
    return play_result;
  }
  std::vector<Recorded> recorded;
  int record_result = 0;
  int play_result = 0;
  size_t play_limit = 100000;
  size_t asked_spc = 0, asked_bytes = 0, asked_channels = 0;
  uint32_t asked_rate = 0;
};

class AdaptorRecordingSink : public audio::IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& frame) override {
    ++frames;
    rate = frame.sample_rate_hz_;
    channels = frame.num_channels_;
    first = frame.data()[0];
    pts = frame.extra_value_b_;
    return 0;
  }
  int frames = 0;
  int rate = 0;
  size_t channels = 0;
  int16_t first = 0;
  uint64_t pts = 0;
};

class AudioAdaptorNodes : public ::testing::Test {
 protected:
  AudioAdaptorNodes() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioAdaptorNodes() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  AdaptorScriptedTransport transport_;
  std::unique_ptr<webrtc::AudioFrame> frame_ = std::make_unique<webrtc::AudioFrame>();
};

TEST_F(AudioAdaptorNodes, PlayoutSourceAsksTenMillisecondsAndRefusesShortBlocks) {
  using Info = webrtc::AudioMixer::Source::AudioFrameInfo;
  audio::PlayoutSourceNode node(&transport_);
  AdaptorRecordingSink sink;
  node.AddAudioSink(&sink, {});
  EXPECT_EQ(node.GetAudioFrameWithInfo(16000, frame_.get()), Info::kNormal);
  EXPECT_EQ(transport_.asked_spc, 160u);
  EXPECT_EQ(transport_.asked_channels, 2u);
  EXPECT_EQ(transport_.asked_bytes, 4u);
  EXPECT_EQ(transport_.asked_rate, 16000u);
  EXPECT_EQ(frame_->samples_per_channel_, 160u);
  EXPECT_EQ(frame_->num_channels_, 2u);
  EXPECT_EQ(sink.first, 321);
  transport_.play_limit = 300;  // short of 320
  EXPECT_EQ(node.GetAudioFrameWithInfo(16000, frame_.get()), Info::kMuted);
  transport_.play_limit = 100000;
  transport_.play_result = -1;
  EXPECT_EQ(node.GetAudioFrameWithInfo(16000, frame_.get()), Info::kMuted);
  EXPECT_EQ(sink.frames, 1);
  EXPECT_EQ(node.GetPreferredSampleRate(), 48000);
  EXPECT_GT(node.GetSsrc(), 0);
  EXPECT_EQ(node.GetSsrc(), node.Ssrc());
  audio::PlayoutSourceNode none(nullptr);
  EXPECT_EQ(none.GetAudioFrameWithInfo(16000, frame_.get()), Info::kMuted);
}

TEST_F(AudioAdaptorNodes, RecordingSinkPassesFramesAndParameters) {
  audio::RecordingCallbackSink sink(&transport_);
  audio::CaptureParameters p;
  p.total_delay_ms = 40;
  p.mic_level = 200;
  p.key_pressed = true;
  p.clock_drift = -3;
  sink.setCaptureParameters(&p);
  sink.setCaptureParameters(nullptr);  // nothing changes
  std::vector<int16_t> pcm(320, 9);
  frame_->UpdateFrame(0, pcm.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  transport_.record_result = 5;
  EXPECT_EQ(sink.OnFrame(*frame_), 5);
  ASSERT_EQ(transport_.recorded.size(), 1u);
  const auto& r = transport_.recorded[0];
  EXPECT_EQ(r.samples_per_channel, 160u);
  EXPECT_EQ(r.bytes_per_sample, 4u) << "two bytes per channel";
  EXPECT_EQ(r.delay, 40u);
  EXPECT_EQ(r.drift, -3);
  EXPECT_EQ(r.mic, 200u);
  EXPECT_TRUE(r.key);
  EXPECT_EQ(r.first, 9);
  EXPECT_EQ(sink.getMicLevel(), 77u);
  audio::RecordingCallbackSink none(nullptr);
  EXPECT_EQ(none.OnFrame(*frame_), 0);
  EXPECT_EQ(none.getMicLevel(), 0u);
}

TEST_F(AudioAdaptorNodes, ObserverNodeFeedsItsSinksAndRefusesOversizedRecords) {
  audio::AudioFrameObserverNode node(false);
  AdaptorRecordingSink sink;
  node.output().AddAudioSink(&sink, {});
  std::vector<int16_t> pcm(3842, 42);
  audio::DecodedAudioFrame record{pcm.data(), 480, 48000, 2, 1234, 555};
  EXPECT_EQ(node.onFrame(record), 0);
  EXPECT_EQ(sink.frames, 1);
  EXPECT_EQ(sink.rate, 48000);
  EXPECT_EQ(sink.channels, 2u);
  EXPECT_EQ(sink.first, 42);
  EXPECT_EQ(sink.pts, 555u);
  for (const audio::DecodedAudioFrame bad :
       {audio::DecodedAudioFrame{pcm.data(), 1921, 48000, 2, 0, 0},
        audio::DecodedAudioFrame{pcm.data(), 3841, 48000, 1, 0, 0},
        audio::DecodedAudioFrame{nullptr, 480, 48000, 1, 0, 0},
        audio::DecodedAudioFrame{pcm.data(), 480, 48000, 0, 0, 0}}) {
    EXPECT_EQ(node.onFrame(bad), -2);
  }
  EXPECT_EQ(sink.frames, 1);
}

TEST_F(AudioAdaptorNodes, PassThroughNodeForwardsAndKeepsWhenAsked) {
  audio::AudioPassThroughNode keeping(true);
  audio::AudioPassThroughNode plain(false);
  AdaptorRecordingSink sink;
  keeping.AddAudioSink(&plain, {16000, 1});
  plain.AddAudioSink(&sink, {});
  std::vector<int16_t> pcm(960, 5);
  frame_->UpdateFrame(0, pcm.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  EXPECT_EQ(keeping.OnFrame(*frame_), 0);
  EXPECT_EQ(sink.rate, 16000);
  EXPECT_EQ(sink.channels, 1u);
  auto last = std::make_unique<webrtc::AudioFrame>();
  EXPECT_EQ(keeping.GetLastFrame(last.get()), 0);
  EXPECT_EQ(last->sample_rate_hz_, 48000);
  EXPECT_EQ(plain.GetLastFrame(last.get()), -1);
  // The sink node stopping takes itself out of the node feeding it.
  EXPECT_EQ(plain.linkCount(), 1);
  plain.stop();
  EXPECT_EQ(keeping.sinkCount(), 0u);
}

// An application sink that keeps the last record, answers false, and says
// when it is gone.
class AdaptorAppSink : public rtc::IAudioSinkBase {
 public:
  explicit AdaptorAppSink(bool* gone) : gone_(gone) {}
  ~AdaptorAppSink() override { *gone_ = true; }
  bool onAudioFrame(const rtc::AudioPcmFrame& frame) override {
    ++frames;
    last.CopyFrom(frame);
    std::copy(std::begin(frame.data_), std::end(frame.data_), std::begin(last.data_));
    return false;
  }
  int frames = 0;
  rtc::AudioPcmFrame last;

 private:
  bool* gone_;
};

// The sink adaptor holds its sink until it goes, hands each frame over as a
// record that carries nothing of a longer frame before it, and answers 0
// whatever the sink says.
TEST_F(AudioAdaptorNodes, SinkAdaptorHoldsItsSinkAndHandsOverFreshRecords) {
  bool gone = false;
  AdaptorAppSink* app = new service::RefCountedObject<AdaptorAppSink>(&gone);
  auto adaptor = std::make_unique<audio::AudioSinkAdaptor>(zorva_refptr<rtc::IAudioSinkBase>(app));
  std::vector<int16_t> stereo(960, 7);
  frame_->UpdateFrame(0, stereo.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  EXPECT_EQ(0, adaptor->OnFrame(*frame_));
  EXPECT_EQ(480u, app->last.samples_per_channel_);
  EXPECT_EQ(7, app->last.data_[959]);
  std::vector<int16_t> mono(160, 3);
  frame_->UpdateFrame(0, mono.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  xpal_vclock_advance(25);
  EXPECT_EQ(0, adaptor->OnFrame(*frame_));
  EXPECT_EQ(2, app->frames);
  EXPECT_EQ(160u, app->last.samples_per_channel_);
  EXPECT_EQ(1u, app->last.num_channels_);
  EXPECT_EQ(16000, app->last.sample_rate_hz_);
  EXPECT_EQ(2, app->last.bytes_per_sample);
  EXPECT_EQ(static_cast<int64_t>(commons::currentTimeMs()), app->last.capture_timestamp);
  EXPECT_EQ(3, app->last.data_[159]);
  EXPECT_TRUE(std::all_of(app->last.data_ + 160, app->last.data_ + 960, [](int16_t v) { return v == 0; }))
      << "the longer frame before leaves nothing behind the samples";
  EXPECT_FALSE(gone) << "the adaptor holds the only reference";
  adaptor.reset();
  service::waitForMainQueueDeletions();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zorva
