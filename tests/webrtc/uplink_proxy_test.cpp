// The recorded path from the device to the send streams: the frame format
// each capture gives, delivery inline and on the proxy's task, blocks that
// come while stopped, the heartbeat's silent frames, the execution figure,
// and the choice between two microphones.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/xpal_wrappers.h"
#include "call_rig.h"
#include "send_stream_sink.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/audio/uplink_audio_processing_proxy.h"

namespace uplink_proxy_test {

// The recorded path's extra processing: counts frames, optionally spends
// virtual time on each, and says whether it wants heartbeat frames.
class UplinkProcessing final : public zorva::base::XpalRefObject, public webrtc::ExtraAudioProcessing {
 public:
  void ProcessDownlinkFrame(webrtc::AudioFrame*) override {}
  void ProcessDownlinkFramePost(webrtc::AudioFrame*) override {}
  void ProcessUplinkFrame(webrtc::AudioFrame*) override {
    ++frames;
    // Moving the virtual clock from inside the callback makes this frame appear to take exactly
    // spend_ms, so the execution figure does not depend on the machine running the test.
    if (spend_ms > 0) xpal_vclock_advance(spend_ms);
  }
  int HeartbeatFramesWanted() override { return wants_heartbeat; }
  void SetSendChannels(size_t channels) override { send_channels = channels; }
  int frames = 0;
  uint64_t spend_ms = 0;
  int wants_heartbeat = 0;
  size_t send_channels = 0;
};

// Tests share one proxy that starts with two mono 48 kHz sinks. Inline delivery fills the sinks
// during Capture; tests that may have queued work run the virtual clock until idle before they
// look.
class UplinkProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy.UpdateSendingStreams({&a, &b}, 48000, 1);
    proxy.Start();
  }
  void TearDown() override {
    // Stopping comes first, so that the proxy is no longer running when the processing object it
    // was given is destroyed. Tests that installed none skip the second step.
    proxy.Stop();
    if (processing) processing->destroy(true);
  }
  // Feeds one interleaved 10 ms block. The samples alternate in sign at a fixed level, so a test
  // reads the level with std::abs at any index. The division truncates: 22050 Hz gives 220 samples
  // per channel.
  void Capture(uint32_t rate, size_t channels, int16_t c0 = 1000, int16_t c1 = 1000) {
    const size_t n = rate / 100;
    std::vector<int16_t> block(n * channels);
    for (size_t i = 0; i < n; ++i) {
      const int16_t sign = i % 2 ? -1 : 1;
      block[i * channels] = static_cast<int16_t>(sign * c0);
      if (channels > 1) block[i * channels + 1] = static_cast<int16_t>(sign * c1);
    }
    // The third argument is the size in bytes of one sample across all channels: 2 for mono, 4 for
    // stereo.
    proxy.RecordedDataIsAvailable(block.data(), n, 2 * channels, channels, rate, 0, 0, 0, false, 0, nullptr);
  }
  UplinkProcessing* InstallProcessing() {
    processing = new UplinkProcessing();
    proxy.SetExtraAudioProcessing(processing, processing->refId());
    return processing;
  }

  // Declaration order matters here: members are destroyed in reverse, so the proxy goes before the
  // sinks it holds pointers to, and the virtual clock goes last.
  call_rig::VirtualTime time;
  call_rig::LogLines log;
  send_stream_sink::SinkStream a, b;
  webrtc::UplinkAudioProcessingProxy proxy;
  UplinkProcessing* processing = nullptr;
};

TEST_F(UplinkProxy, CaptureRatesBecomeEngineRates) {
  struct Case {
    uint32_t capture;
    int configured;
    int frame_rate;
  };
  // The results fit one rule: take the lower of the two rates and raise it to 16000, 32000 or
  // 48000. So 44100 against 48000 gives 48000, 8000 gives 16000, and a configured rate of 0 ends
  // at 16000.
  const Case cases[] = {{44100, 48000, 48000}, {8000, 48000, 16000}, {48000, 16000, 16000},
                        {32000, 48000, 32000}, {192000, 48000, 48000}, {22050, 0, 16000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    a.frames.clear();
    proxy.UpdateSendingStreams({&a}, c.configured, 1);
    Capture(c.capture, 1);
    xpal_vclock_run_until_idle();
    ASSERT_EQ(1u, a.frames.size());
    EXPECT_EQ(c.frame_rate, a.frames[0]->sample_rate_hz_);
    EXPECT_EQ(static_cast<size_t>(c.frame_rate / 100), a.frames[0]->samples_per_channel_);
    EXPECT_EQ(1u, a.frames[0]->num_channels_);
  }
}

TEST_F(UplinkProxy, EveryStreamGetsItsOwnCopyInlineAndAsync) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    a.frames.clear();
    b.frames.clear();
    proxy.SetAsync(async);
    // Levels of 100, 200 and 300 mark the three blocks, so the order of arrival can be read from
    // the samples.
    for (int i = 0; i < 3; ++i) Capture(48000, 1, static_cast<int16_t>(100 * (i + 1)));
    xpal_vclock_run_until_idle();
    ASSERT_EQ(3u, a.frames.size());
    ASSERT_EQ(3u, b.frames.size());
    for (size_t i = 0; i < 3; ++i) {
      // Different pointers with equal samples show that the streams do not share one frame object.
      EXPECT_NE(a.frames[i].get(), b.frames[i].get());
      EXPECT_EQ(a.frames[i]->data()[100], b.frames[i]->data()[100]);
    }
    // In capture order.
    EXPECT_LT(std::abs(a.frames[0]->data()[200]), std::abs(a.frames[2]->data()[200]));
  }
}

TEST_F(UplinkProxy, BlocksWhileStoppedAreDroppedAndCounted) {
  proxy.Stop();
  Capture(48000, 1);
  Capture(48000, 1);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0u, a.frameCount());
  EXPECT_EQ(2u, proxy.droppedWhileStopped());
  proxy.Start();
  // The sinks were registered before the stop and still receive, so the stream list survives Stop
  // and Start.
  Capture(48000, 1);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, a.frameCount());
}

TEST_F(UplinkProxy, BadBlocksAreRefused) {
  // The buffer is larger than the largest claim below (480 samples of 9 channels, 4320 values), so
  // each refusal concerns the arguments and not the memory behind them.
  std::vector<int16_t> block(48000, 7);
  struct Case {
    const int16_t* data;
    size_t samples;
    size_t channels;
    uint32_t rate;
  };
  // In order: no channels, nine channels, no rate, null data, a 400000 Hz rate whose 4000 samples
  // are a proper 10 ms, and 3841 samples, one more than a WebRTC AudioFrame holds.
  const Case cases[] = {{block.data(), 480, 0, 48000},   {block.data(), 480, 9, 48000},
                        {block.data(), 480, 1, 0},       {nullptr, 480, 1, 48000},
                        {block.data(), 4000, 1, 400000}, {block.data(), 3841, 1, 48000}};
  for (const Case& c : cases) {
    proxy.RecordedDataIsAvailable(c.data, c.samples, 2 * c.channels, c.channels, c.rate, 0, 0, 0, false, 0, nullptr);
  }
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0u, a.frameCount());
  EXPECT_EQ(6u, log.Count("Ignored recorded block"));
}

TEST_F(UplinkProxy, GainAndProcessingRunOnEachFrame) {
  UplinkProcessing* p = InstallProcessing();
  // The processing object must already be installed here, since this update is what tells it the
  // channel count.
  proxy.UpdateSendingStreams({&a}, 48000, 2);
  EXPECT_EQ(2u, p->send_channels);
  proxy.SetRecordingVolume(50);
  Capture(48000, 1, 1000);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, a.frames.size());
  EXPECT_EQ(1, p->frames);
  // Half the level, mono widened to the streams' two channels.
  EXPECT_EQ(2u, a.frames[0]->num_channels_);
  // Frames are interleaved, so 200 and 201 are the two channels of sample 100. Volume 50 turns
  // 1000 into 500.
  EXPECT_NEAR(500, std::abs(a.frames[0]->data()[200]), 20);
  EXPECT_EQ(a.frames[0]->data()[200], a.frames[0]->data()[201]);
}

TEST_F(UplinkProxy, HeartbeatGivesSilentFramesFromTheNthTick) {
  proxy.Stop();
  UplinkProcessing* p = InstallProcessing();
  proxy.UpdateSendingStreams({&a}, 16000, 1);
  proxy.SetHeartbeat(5);
  // Nothing asks for heartbeat frames yet, and these 40 ms do not count towards the five ticks:
  // the next 40 ms still give no frame.
  xpal_vclock_advance(40);
  EXPECT_EQ(0u, a.frameCount());
  p->wants_heartbeat = 1;
  xpal_vclock_advance(40);
  EXPECT_EQ(0u, a.frameCount());
  // The fifth 10 ms tick since frames were wanted gives the first one. After that each tick gives
  // another, so 50 ms more makes six.
  xpal_vclock_advance(10);
  ASSERT_EQ(1u, a.frameCount());
  xpal_vclock_advance(50);
  ASSERT_EQ(6u, a.frameCount());
  EXPECT_EQ(16000, a.frames[0]->sample_rate_hz_);
  EXPECT_EQ(160u, a.frames[0]->samples_per_channel_);
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(0, a.frames[5]->data()[i]);
  // A captured block starts the count again.
  proxy.Start();
  Capture(16000, 1);
  // The seventh frame is the captured block itself. Four ticks after it are one short of five, so
  // no silent frame follows.
  xpal_vclock_advance(40);
  EXPECT_EQ(7u, a.frameCount());
  // Zero and negative counts turn the heartbeat off, even though the processing still wants
  // frames.
  for (int n : {0, -4}) {
    proxy.SetHeartbeat(n);
    xpal_vclock_advance(100);
    EXPECT_EQ(7u, a.frameCount());
  }
  // Ten ticks come nowhere near this count. Multiplied by 10 ms it would not fit in 32 bits, so a
  // wrapped product could show up here as an early frame.
  proxy.SetHeartbeat(1 << 30);
  xpal_vclock_advance(100);
  EXPECT_EQ(7u, a.frameCount());
}

TEST_F(UplinkProxy, SlowExecutionIsLoggedFrom5000Microseconds) {
  UplinkProcessing* p = InstallProcessing();
  proxy.UpdateSendingStreams({&a}, 16000, 1);
  // 199 frames of 5 ms and one of 4 ms: 4995 us on average.
  p->spend_ms = 5;
  // Two hundred 10 ms blocks make up the 2 s period, so the figure is ready right after the last
  // Capture.
  for (int i = 0; i < 199; ++i) Capture(16000, 1);
  p->spend_ms = 4;
  Capture(16000, 1);
  EXPECT_EQ(4995, proxy.lastAverageExecutionUs());
  EXPECT_EQ(0u, log.Count("[UAPMAP] Average uplink execution time"));
  p->spend_ms = 5;
  for (int i = 0; i < 200; ++i) Capture(16000, 1);
  // The second period is averaged on its own; carried over from the first, the figure would be
  // about 4997. The limit is inclusive: 5000 logs, 4995 did not.
  EXPECT_EQ(5000, proxy.lastAverageExecutionUs());
  EXPECT_EQ(1u, log.Count("[UAPMAP] Average uplink execution time is (5000) micro-seconds in 2s period."));
}

// Replaces the base SetUp, so one mono 16 kHz sink is registered and stereo captures have to be
// reduced to one channel. TearDown is inherited.
class MicSelection : public UplinkProxy {
 protected:
  void SetUp() override {
    proxy.UpdateSendingStreams({&a}, 16000, 1);
    proxy.Start();
  }
};

TEST_F(MicSelection, ForcedIndexCopiesThatChannel) {
  struct Case {
    int index;
    int16_t want;
  };
  // Index -1 is reported back as -1, while the audio comes from the first channel.
  for (const Case& c : {Case{1, 3000}, Case{-1, 600}}) {
    a.frames.clear();
    proxy.SetForcedMicSelection(true, c.index);
    // Two blocks: the first fades over from the previous choice.
    Capture(16000, 2, 600, 3000);
    Capture(16000, 2, 600, 3000);
    xpal_vclock_run_until_idle();
    ASSERT_EQ(2u, a.frames.size());
    EXPECT_EQ(c.index, proxy.currentMicIndex());
    EXPECT_NEAR(c.want, std::abs(a.frames[1]->data()[80]), 60);
  }
  // Without a selection both channels are mixed down.
  a.frames.clear();
  proxy.SetForcedMicSelection(false, 0);
  Capture(16000, 2, 600, 3000);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, a.frames.size());
  // The mean of 600 and 3000 is 1800. The bounds leave out both 600 and 3000, so passing a single
  // channel through would fail.
  EXPECT_GT(std::abs(a.frames[0]->data()[80]), 1000);
  EXPECT_LT(std::abs(a.frames[0]->data()[80]), 2800);
}

TEST_F(MicSelection, LouderChannelWinsAfterFiftyBlocks) {
  proxy.SetAutoMicSelection(true);
  for (int i = 0; i < 50; ++i) Capture(16000, 2, 8000, 4000);
  EXPECT_EQ(0, proxy.currentMicIndex());
  // Fifty blocks leave the index at 0; the change comes with block 51.
  Capture(16000, 2, 8000, 4000);
  EXPECT_EQ(1, proxy.currentMicIndex());
  EXPECT_EQ(1u, log.Count("[MICSEL] MicChannelSelection from index = (0) to (1)."));
  EXPECT_EQ(1u, log.Count("[MICSEL] Both mics are recording loud enough signal level"));
  // A stereo stream takes both channels untouched.
  xpal_vclock_run_until_idle();
  // Pending deliveries are drained before clearing, so the single frame expected below is the
  // stereo one.
  a.frames.clear();
  proxy.UpdateSendingStreams({&a}, 16000, 2);
  Capture(16000, 2, 8000, 4000);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, a.frames.size());
  EXPECT_NEAR(8000, std::abs(a.frames[0]->data()[160]), 100);
  EXPECT_NEAR(4000, std::abs(a.frames[0]->data()[161]), 100);
}

TEST_F(MicSelection, WeakMicLogsOnceAndResetsTheSelection) {
  proxy.SetAutoMicSelection(true);
  // Ten blocks more than the switch needs, so that the index stands at 1 and its return to 0 can
  // be seen.
  for (int i = 0; i < 60; ++i) Capture(16000, 2, 8000, 4000);
  ASSERT_EQ(1, proxy.currentMicIndex());
  // Levels of about 60 and 90: one microphone far weaker than the other.
  int blocks = 0;
  // The exact block is not pinned down. The cap of 400 ends the loop if the line is not logged,
  // and the assertion after it reports that case.
  while (log.Count("[MICSEL] One of the mics is recording extremly weak") == 0 && blocks < 400) {
    Capture(16000, 2, 15, 463);
    ++blocks;
  }
  ASSERT_LT(blocks, 400);
  EXPECT_EQ(0, proxy.currentMicIndex());
  EXPECT_EQ(1u, log.Count("[MICSEL] MicChannelSelection from index = (1) to (0)."));
  for (int i = 0; i < 49; ++i) Capture(16000, 2, 15, 463);
  EXPECT_EQ(1u, log.Count("[MICSEL] One of the mics is recording extremly weak"));
  const std::pair<float, float> levels = proxy.micLevels();
  EXPECT_LT(levels.first, 77.0f);
  // 463 against 15 is a ratio of about 31, or roughly 30 dB, so a gap of 15 leaves ample margin.
  EXPECT_GT(levels.second - levels.first, 15.0f);
}

}  // namespace uplink_proxy_test
