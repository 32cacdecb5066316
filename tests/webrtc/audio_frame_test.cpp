// The audio frame, the sampled level meter and the codec format records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/api/rtp_parameters.h"
#include "webrtc/voice_engine/sampled_level_meter.h"
#include "xpal/xpal_clock.h"

namespace {

// Zero samples count as all zero, so n = 0 returns true without reading data. The caller must make
// sure that n values can be read.
bool allZero(const int16_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Value i is start + i, so ramp(960) holds 1 to 960 and ramp(320, 100) holds 100 to 419. No value
// in those ranges is zero or repeated, so a copy that is shifted, cut short or cleared fails a
// memcmp.
std::vector<int16_t> ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int>(i));
  return v;
}

// A new frame is muted, and data() on a muted frame must yield zeros for the full capacity, not
// just for the length in the header. The value -1 marks times that have not been set, which keeps
// them apart from a real time of 0.
TEST(AudioFrame, NewFrameDefaults) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  EXPECT_TRUE(frame->muted());
  EXPECT_EQ(frame->timestamp_, 0u);
  EXPECT_EQ(frame->elapsed_time_ms_, -1);
  EXPECT_EQ(frame->ntp_time_ms_, -1);
  EXPECT_EQ(frame->speech_type_, webrtc::AudioFrame::kUndefined);
  EXPECT_EQ(frame->vad_activity_, webrtc::AudioFrame::kVadUnknown);
  EXPECT_EQ(frame->TimeSinceCreation(), -1);
  EXPECT_TRUE(allZero(frame->data(), webrtc::AudioFrame::kMaxDataSizeSamples));
}

TEST(AudioFrame, UpdateFrameMutesWithoutSamplesAndCopiesWithThem) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  // 480 samples per channel times 2 interleaved channels makes 960 values.
  const std::vector<int16_t> samples = ramp(960);
  webrtc::AudioFrameInfo info{};
  info.bytes[79] = 9;
  int source = 0;
  frame->UpdateFrame(1234, samples.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 2, &source, 77, &info, 5);
  EXPECT_FALSE(frame->muted());
  EXPECT_EQ(0, std::memcmp(frame->data(), samples.data(), 960 * sizeof(int16_t)));
  EXPECT_EQ(frame->frame_info_.bytes[79], 9);
  EXPECT_EQ(frame->source_, &source);
  EXPECT_EQ(frame->extra_value_b_, 77u);
  EXPECT_EQ(frame->extra_value_c_, 5);
  // Null samples: muted, and the older samples are not seen.
  frame->UpdateFrame(1, nullptr, 480, 48000, webrtc::AudioFrame::kPLC,
                     webrtc::AudioFrame::kVadPassive, 2, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(frame->muted());
  EXPECT_TRUE(allZero(frame->data(), 960));
  EXPECT_EQ(frame->frame_info_.bytes[79], 9);  // kept without new information
  // A muted frame's writer gets zeros; an unmuted one its samples.
  int16_t* writable = frame->mutable_data();
  // Asking for the writable pointer is what clears the muted flag, so this check has to follow the
  // mutable_data() call above it.
  EXPECT_FALSE(frame->muted());
  // The whole storage is cleared, not only the 960 values in use. Otherwise the ramp from the
  // first update would show through once the frame is no longer muted.
  EXPECT_TRUE(allZero(writable, webrtc::AudioFrame::kMaxDataSizeSamples));
  writable[0] = 42;
  // The second call finds an unmuted frame and must not clear it again, or the 42 just written
  // would be lost.
  EXPECT_EQ(frame->mutable_data()[0], 42);
}

TEST(AudioFrame, LengthLimit) {
  // In this style the death test child runs the test binary again instead of carrying on straight
  // after a fork, which matters when the process may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto frame = std::make_unique<webrtc::AudioFrame>();
  // The buffer has room for the refused 481 x 8 = 3848 values too, so only the length check can
  // end that call, not a read past the vector.
  const std::vector<int16_t> samples(481 * 8, 1);
  // 480 x 8 = 3840 is exactly kMaxDataSizeSamples: the limit itself is still accepted.
  frame->UpdateFrame(0, samples.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 8, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(frame->muted());
  // The pattern pins the source line of the check as well as its message, so moving that check
  // within the audio frame source means updating the number here. The call dies in the child
  // process, and the frame in this process stays as it was.
  EXPECT_DEATH(frame->UpdateFrame(0, samples.data(), 481, 48000, webrtc::AudioFrame::kNormalSpeech,
                                  webrtc::AudioFrame::kVadActive, 8, nullptr, 0, nullptr, 0),
               "api/audio/audio_frame, line 104\n.*"
               "Check failed: length <= kMaxDataSizeSamples \\(3848 vs\\. 3840\\)");
  auto big = std::make_unique<webrtc::AudioFrame>();
  // The header is written directly, because UpdateFrame would already refuse this length. 3841 x 1
  // is one above the limit, so CopyFrom has to check the source's header itself.
  big->samples_per_channel_ = 3841;
  big->num_channels_ = 1;
  EXPECT_DEATH(frame->CopyFrom(*big), "line 132\n");
}

// Copying a muted frame takes over its header and muted flag but skips the samples. The old values
// stay in storage, hidden by the flag, until a writer asks for the data or an unmuted copy
// replaces them.
TEST(AudioFrame, CopyFromMutedKeepsTheTargetStorage) {
  auto target = std::make_unique<webrtc::AudioFrame>();
  const std::vector<int16_t> old = ramp(320, 100);
  target->UpdateFrame(9, old.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  auto muted = std::make_unique<webrtc::AudioFrame>();
  muted->timestamp_ = 555;
  muted->samples_per_channel_ = 80;
  muted->num_channels_ = 1;
  muted->sample_rate_hz_ = 8000;
  muted->extra_value_a_ = 3;
  target->CopyFrom(*muted);
  EXPECT_TRUE(target->muted());
  // The raw accessor looks behind the muted flag. data() could not show this, since it gives zeros
  // for a muted frame.
  EXPECT_EQ(0, std::memcmp(target->rawDataForTest(), old.data(), 320 * sizeof(int16_t)))
      << "the samples are not touched";
  EXPECT_EQ(target->timestamp_, 555u);
  EXPECT_EQ(target->sample_rate_hz_, 8000);
  EXPECT_EQ(target->extra_value_a_, 3u);
  EXPECT_TRUE(allZero(target->data(), 320));
  // The storage still held 100 here a moment ago, so the zero proves that mutable_data() clears it
  // when it ends the muting.
  EXPECT_EQ(target->mutable_data()[0], 0);  // writing starts from zeros
  auto source = std::make_unique<webrtc::AudioFrame>();
  source->UpdateFrame(1, old.data(), 160, 16000, webrtc::AudioFrame::kCNG,
                      webrtc::AudioFrame::kVadPassive, 2, nullptr, 0, nullptr, 0);
  target->CopyFrom(*source);
  EXPECT_FALSE(target->muted());
  EXPECT_EQ(0, std::memcmp(target->data(), old.data(), 320 * sizeof(int16_t)));
  EXPECT_EQ(target->speech_type_, webrtc::AudioFrame::kCNG);
  target->CopyFrom(*target);  // nothing happens
  EXPECT_EQ(target->data()[0], 100);
}

TEST(AudioFrame, ScaleSamplesOnlyMonoAndStereo) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  const std::vector<int16_t> three = {-3, 7, 9};
  // One sample in each of three channels: the layout is neither mono nor stereo, so the gain below
  // leaves the values alone.
  frame->UpdateFrame(0, three.data(), 1, 8000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 3, nullptr, 0, nullptr, 0);
  frame->ScaleSamples(0.5f);
  EXPECT_EQ(frame->data()[0], -3);
  // The same three values are now three mono samples and do get scaled: -3 x 0.5 = -1.5 becomes -1
  // and 7 x 0.5 = 3.5 becomes 3, both cut toward zero.
  frame->UpdateFrame(0, three.data(), 3, 8000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  frame->ScaleSamples(0.5f);
  EXPECT_EQ(frame->data()[0], -1);
  EXPECT_EQ(frame->data()[1], 3);
  // The products lie far outside int16_t, and converting such a float directly is undefined in
  // C++, so the clamp has to come before the conversion. Nothing is asserted here; the call only
  // has to finish cleanly under the tools that watch for this.
  frame->ScaleSamples(1e30f);  // stays defined
}

TEST(AudioFrame, ScaleSamplesSaturatesInsteadOfWrapping) {
  struct Case {
    int16_t in;
    float gain;
    int16_t out;
  };
  const Case cases[] = {
      {20000, 2.f, 32767},     // would wrap to -25536
      {-20000, 2.f, -32768},   // would wrap to 25536
      {16383, 2.f, 32766},     // just below the top: unchanged arithmetic
      {-16384, 2.f, -32768},   // exactly the bottom
      {32767, 1.5f, 32767},
      {1000, 1.5f, 1500},
      {-7, 1.5f, -10},         // truncated toward zero
      {-32768, -1.f, 32767},   // negating the bottom does not fit either
      {123, 1e30f, 32767},
      {-123, 1e30f, -32768},
  };
  auto frame = std::make_unique<webrtc::AudioFrame>();
  for (const Case& c : cases) {
    // The frame is filled afresh for each case, so no result is scaled a second time by the next
    // gain.
    frame->UpdateFrame(0, &c.in, 1, 8000, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    frame->ScaleSamples(c.gain);
    EXPECT_EQ(frame->data()[0], c.out) << c.in << " x " << c.gain;
  }
  // Stereo: every meaningful sample of both channels, nothing beyond.
  const int16_t stereo[] = {30000, -30000, 10, -10};
  frame->UpdateFrame(0, stereo, 2, 8000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  // Two samples in two channels use indexes 0 to 3, so index 4 is the first value outside the
  // header's length but still inside the storage. It must stay 30000; if it were scaled by 3 it
  // would show 32767.
  frame->mutable_data()[4] = 30000;
  frame->ScaleSamples(3.f);
  const int16_t expected[] = {32767, -32768, 30, -30, 30000};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frame->data()[i], expected[i]) << i;
}

TEST(AudioFrame, EmptyFramesWork) {
  // Zero channels or zero samples per channel: nothing to copy, no check fails.
  auto frame = std::make_unique<webrtc::AudioFrame>();
  const int16_t one = 5;
  // Only one value lies behind the pointer although the header says 480 per channel. 480 x 0
  // channels is 0 values, so nothing may be read.
  frame->UpdateFrame(7, &one, 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 0, nullptr, 0, nullptr, 0);
  // Muting follows from a null sample pointer, not from an empty length, so this frame counts as
  // unmuted.
  EXPECT_FALSE(frame->muted());
  frame->UpdateFrame(8, &one, 0, 48000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
  frame->ScaleSamples(2.f);
  auto copy = std::make_unique<webrtc::AudioFrame>();
  copy->CopyFrom(*frame);
  EXPECT_FALSE(copy->muted());
  EXPECT_EQ(copy->timestamp_, 8u);
  EXPECT_EQ(copy->samples_per_channel_, 0u);
}

TEST(AudioFrame, CreationTimeOnTheVirtualClock) {
  // With the virtual clock the elapsed time is exactly what the test advances, so the result can
  // be compared with 25 without any tolerance.
  xpal_vclock_enable(10000, 1700000000000);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  frame->StampCreationTime();
  xpal_vclock_advance(25);
  EXPECT_EQ(frame->TimeSinceCreation(), 25);
  frame->ResetHeader();
  EXPECT_EQ(frame->TimeSinceCreation(), -1);
  // The clock calls take no object, so the setting is shared by the process and has to be undone
  // for the tests that follow. The EXPECT checks above do not return early, so this line is
  // reached even when they fail.
  xpal_vclock_disable();
}

TEST(AudioFrame, PcmFrameInit) {
  auto pcm = std::make_unique<webrtc::PcmFrame>();
  // Filling the object with 0xAB first means a field that init() skipped shows up as garbage
  // instead of passing by luck on fresh zeroed memory.
  std::memset(pcm.get(), 0xAB, sizeof(webrtc::PcmFrame));
  pcm->init();
  EXPECT_EQ(pcm->elapsed_time_ms, -1);
  EXPECT_EQ(pcm->ntp_time_ms, -1);
  EXPECT_EQ(pcm->samples_per_channel, 0u);
  EXPECT_EQ(pcm->speech_type, 4);
  EXPECT_EQ(pcm->vad_activity, 2);
  EXPECT_TRUE(pcm->muted);
  // ASSERT stops at the first wrong byte, which avoids one failure message for each byte of the
  // area.
  for (uint8_t b : pcm->area) ASSERT_EQ(b, 0);
}

// Analyze gathers and TakeLevels reads and resets, so levels describe only what was analysed since
// the previous TakeLevels. A change of frame length also throws away what was gathered before it.
TEST(SampledLevelMeter, LevelsAndRestarts) {
  webrtc::SampledLevelMeter meter;
  const std::vector<int16_t> zeros(480, 0);
  meter.Analyze(zeros.data(), zeros.size());
  EXPECT_EQ(meter.TakeLevels(), std::make_pair(0, 0));
  const std::vector<int16_t> full(480, 32767);
  meter.Analyze(full.data(), full.size());
  EXPECT_EQ(meter.TakeLevels(), std::make_pair(127, 114));
  EXPECT_EQ(meter.TakeLevels(), std::make_pair(0, 0));  // nothing analysed since
  // A new frame length starts over: only the 960-sample frame counts.
  const std::vector<int16_t> quiet(960, 100);
  // If this full-scale frame still counted after the longer one, the level below would be 127
  // rather than 77.
  meter.Analyze(full.data(), full.size());
  meter.Analyze(quiet.data(), quiet.size());
  const auto levels = meter.TakeLevels();
  EXPECT_EQ(levels.first, 77);  // 20 log10(100 / 32768) + 127, rounded
  // A null pointer and a zero length must both be harmless. The 127 read at the end comes from the
  // five-sample frame alone.
  meter.Analyze(nullptr, 480);
  meter.Analyze(full.data(), 0);
  meter.Analyze(full.data(), 5);  // shorter than the picks: stays in bounds
  EXPECT_EQ(meter.TakeLevels().first, 127);
}

}  // namespace

namespace {

// Two channels force stereo=1 into the parameters and a bitrate argument adds maxaveragebitrate,
// while a mono format without a bitrate gets none.
TEST(SdpAudioFormat, ParametersFromTheConstructors) {
  const webrtc::SdpAudioFormat stereo("opus", 48000, 2);
  EXPECT_EQ(stereo.parameters, (webrtc::SdpAudioFormat::Parameters{{"stereo", "1"}}));
  const webrtc::SdpAudioFormat with_rate("opus", 48000, 2, uint64_t{32000});
  EXPECT_EQ(with_rate.parameters,
            (webrtc::SdpAudioFormat::Parameters{{"maxaveragebitrate", "32000"}, {"stereo", "1"}}));
  EXPECT_EQ(with_rate.bitrate, 32000u);
  const webrtc::SdpAudioFormat given("opus", 48000, 2,
                                     webrtc::SdpAudioFormat::Parameters{{"stereo", "0"}, {"x", "y"}});
  // The caller passed stereo=0, but the channel count wins over it.
  EXPECT_EQ(given.parameters.at("stereo"), "1");
  EXPECT_EQ(webrtc::SdpAudioFormat("PCMU", 8000, 1).parameters.size(), 0u);
  EXPECT_EQ(with_rate.ToString(),
            "{name: opus, clockrate_hz: 48000, num_channels: 2, parameters: "
            "{maxaveragebitrate: 32000, stereo: 1}}");
}

TEST(SdpAudioFormat, EqualityIgnoresNameCaseOnly) {
  const webrtc::SdpAudioFormat upper("OPUS", 48000, 2);
  const webrtc::SdpAudioFormat lower("opus", 48000, 2);
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(webrtc::SdpAudioFormat("opus", 48000, 2, uint64_t{1}),
            webrtc::SdpAudioFormat("opus", 48000, 2,
                                   webrtc::SdpAudioFormat::Parameters{{"maxaveragebitrate", "1"}}));
  webrtc::SdpAudioFormat extra = lower;
  extra.parameters["useinbandfec"] = "1";
  EXPECT_NE(extra, lower);
  webrtc::SdpAudioFormat cased = lower;
  // The constructor already set stereo=1 for two channels, so this changes nothing. The two
  // formats differ only in the case of the value of x, which shows that parameter values are
  // compared exactly.
  cased.parameters["stereo"] = "1";
  webrtc::SdpAudioFormat other_case = lower;
  other_case.parameters["x"] = "a";
  cased.parameters["x"] = "A";
  EXPECT_NE(cased, other_case);
  EXPECT_NE(lower, webrtc::SdpAudioFormat("opus", 16000, 2));
  EXPECT_NE(lower, webrtc::SdpAudioFormat("opus", 48000, 1));
  // The explicit length 4 keeps the zero byte and the c inside the string. The comparison stops at
  // the zero byte, so the name counts as "ab" and matches "AB".
  EXPECT_EQ(webrtc::SdpAudioFormat(std::string("ab\0c", 4), 8000, 1),
            webrtc::SdpAudioFormat("AB", 8000, 1));  // compared as C texts
}

TEST(SdpAudioFormat, ExtensionText) {
  webrtc::RtpExtensionDescription ext("urn:ietf:params:rtp-hdrext:ssrc-audio-level", 5);
  EXPECT_EQ(ext.ToString(), "{uri: urn:ietf:params:rtp-hdrext:ssrc-audio-level, id: 5}");
  ext.encrypt = true;
  EXPECT_EQ(ext.ToString(), "{uri: urn:ietf:params:rtp-hdrext:ssrc-audio-level, id: 5, encrypt}");
  const webrtc::RtpExtensionDescription long_uri(std::string(400, 'u'), 1);
  // The text would be over 400 characters long, so 255 shows that ToString cuts it off rather than
  // growing with the URI.
  EXPECT_EQ(long_uri.ToString().size(), 255u);
}

}  // namespace
