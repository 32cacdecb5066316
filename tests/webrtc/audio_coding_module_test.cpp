// The audio coding module: the send path (input checks, down-mixing and
// resampling, codec and RTP timestamps, packetization with the frame's side
// information), AcmReceiver over the jitter buffer, the 10 ms resampler, the
// quantile delay estimator as the delay manager configures it, and ACM to
// ACM through the jitter buffer on a simulated clock.
#include <gtest/gtest.h>

#ifdef ZP_HAVE_SPANDSP
#include <spandsp.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/alloc_counting.h"
#include "fakes/audio_generators.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/acm2/acm_receiver.h"
#include "webrtc/modules/audio_coding/acm2/acm_resampler.h"
#include "webrtc/modules/audio_coding/acm2/audio_coding_module.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/neteq-new/delay_optimizers.h"
#include "webrtc/modules/audio_coding/neteq-new/tick_timer.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/neteq_test_codecs.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using webrtc::AudioCodingModuleImpl;
using webrtc::AudioEncoder;
using webrtc::AudioFrame;
using webrtc::AudioFrameHandleInfo;
using webrtc::CodecSetting;
using webrtc::RTPHeader;
using webrtc::SdpAudioFormat;

class AcmLogSink final : public rtc::RtcLogSink {
 public:
  // Registers for the lifetime of the object. Tests therefore create the sink right before the
  // call under test, so that earlier log lines cannot satisfy Saw.
  AcmLogSink() { rtc::addRtcLogSink(this, rtc::kRtcLogVerbose); }
  // The logger holds a pointer to this object, so it has to be taken out before the object goes
  // away.
  ~AcmLogSink() override { rtc::removeRtcLogSink(this); }
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    lines.emplace_back(message);
  }
  // A substring search over the lines collected so far. A test can thus look for the stable part
  // of a message without its prefix.
  bool Saw(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines;
};

// An encoder that records what it is given and packs `frames_per_packet`
// blocks into one packet of one byte per block; with `empty_after_first`
// every packet after the first is empty but must be sent.
class AcmScriptedEncoder final : public AudioEncoder {
 public:
  // An `rtp_rate_hz` of 0 means that the RTP clock equals the sample rate; another value lets a
  // test separate the two clocks.
  AcmScriptedEncoder(int rate_hz, size_t channels, size_t frames_per_packet = 1,
                     int rtp_rate_hz = 0)
      : rate_hz_(rate_hz),
        channels_(channels),
        frames_per_packet_(frames_per_packet),
        rtp_rate_hz_(rtp_rate_hz == 0 ? rate_hz : rtp_rate_hz) {}
  int SampleRateHz() const override { return rate_hz_; }
  size_t NumChannels() const override { return channels_; }
  int RtpTimestampRateHz() const override { return rtp_rate_hz_; }
  size_t Num10MsFramesInNextPacket() const override { return frames_per_packet_; }
  size_t Max10MsFramesInAPacket() const override { return frames_per_packet_; }
  int GetTargetBitrate() const override { return 32000; }
  void Reset() override {}

  // Hands out the public `adaptation` field, so a test sets the statistics directly before the
  // module asks for them.
  AdaptationStats GetAdaptationStats() const override { return adaptation; }

  std::vector<uint32_t> timestamps;
  std::vector<std::vector<int16_t>> blocks;
  bool empty_after_first = false;
  int payload_type = 96;
  AdaptationStats adaptation;

 protected:
  // Stores each block and timestamp, then emits a packet when the block count reaches a multiple
  // of `frames_per_packet_`. With two blocks per packet the first call returns an empty info and
  // the second returns two bytes.
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                         rtc::Buffer* encoded) override {
    timestamps.push_back(rtp_timestamp);
    blocks.emplace_back(audio.begin(), audio.end());
    EncodedInfo info;
    if (blocks.size() % frames_per_packet_ != 0) return info;
    // A packet carries the timestamp of its first block: with two blocks per packet, the second
    // call reads timestamps[0].
    info.encoded_timestamp = timestamps[timestamps.size() - frames_per_packet_];
    info.payload_type = payload_type;
    // The block count exceeds `frames_per_packet_` from the second packet on, so the first one
    // still carries bytes and sets the payload type in use.
    if (empty_after_first && blocks.size() > frames_per_packet_) {
      info.send_even_if_empty = true;
      return info;
    }
    for (size_t i = 0; i < frames_per_packet_; ++i) {
      // The bytes are block numbers, newest first: the packet made at block 4 with two blocks per
      // packet holds 4, 3.
      const uint8_t b = static_cast<uint8_t>(blocks.size() - i);
      encoded->AppendData(&b, 1);
    }
    info.encoded_bytes = frames_per_packet_;
    return info;
  }

 private:
  const int rate_hz_;
  const size_t channels_;
  const size_t frames_per_packet_;
  const int rtp_rate_hz_;
};

// A self-contained copy of one transport call, so that tests can inspect it after the module has
// reused its buffers.
struct AcmSentPacket {
  webrtc::AcmFrameType frame_type;
  uint8_t payload_type;
  uint32_t timestamp;
  std::vector<uint8_t> payload;
  int64_t capture_time_ms;
  AudioFrameHandleInfo info;
};

class AcmPacketRecorder final : public webrtc::AudioPacketizationCallback {
 public:
  // Copies the payload and the side information, because both arrive as pointers that belong to
  // the module. A null `handle_info` is recorded as a default-constructed one.
  int32_t SendData(webrtc::AcmFrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                   const uint8_t* payload, size_t payload_size, int64_t capture_time_ms,
                   const webrtc::RTPFragmentationHeader* /*fragmentation*/,
                   const AudioFrameHandleInfo* handle_info) override {
    packets.push_back({frame_type, payload_type, timestamp,
                       std::vector<uint8_t>(payload, payload + payload_size), capture_time_ms,
                       handle_info != nullptr ? *handle_info : AudioFrameHandleInfo{}});
    return 0;
  }
  std::vector<AcmSentPacket> packets;
};

// Fills `frame` with 10 ms at `rate_hz` of `channels` channels, every sample
// of channel c equal to values[c].
void acmFillFrame(AudioFrame* frame, uint32_t timestamp, int rate_hz, size_t channels,
                  std::vector<int16_t> values) {
  frame->timestamp_ = timestamp;
  frame->sample_rate_hz_ = rate_hz;
  // Ten milliseconds are a hundredth of the rate, for example 480 samples per channel at 48000 Hz.
  frame->samples_per_channel_ = static_cast<size_t>(rate_hz / 100);
  frame->num_channels_ = channels;
  int16_t* d = frame->mutable_data();
  for (size_t i = 0; i < frame->samples_per_channel_; ++i) {
    // Samples are interleaved. The modulo repeats the values when fewer are given than there are
    // channels.
    for (size_t c = 0; c < channels; ++c) d[i * channels + c] = values[c % values.size()];
  }
}

// `pacsize` is in samples per channel: 160 at 8000 Hz is a 20 ms packet, 80 is a 10 ms one.
CodecSetting acmCodec(int pltype, const char* name, int plfreq, int pacsize, size_t channels,
                      int rate) {
  CodecSetting c{};
  c.pltype = pltype;
  // Names must be shorter than `plname`, since strncpy adds no terminator when the source fills
  // the whole array.
  std::strncpy(c.plname, name, sizeof(c.plname));
  c.plfreq = plfreq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

// One module on a simulated clock with a recorder as its transport.
struct AcmSendFixture {
  // The clock starts at 1,000,000 µs. It is declared before the module, so it is built first and
  // destroyed last, as the module keeps a pointer to it.
  AcmSendFixture() : clock(1'000'000) {
    webrtc::AudioCodingModuleConfig config;
    config.clock = &clock;
    config.decoder_factory = std::make_shared<neteq_test::TestDecoderFactory>();
    acm = std::make_unique<AudioCodingModuleImpl>(config);
    acm->RegisterTransportCallback(&recorder);
  }
  webrtc::SimulatedClock clock;
  std::unique_ptr<AudioCodingModuleImpl> acm;
  AcmPacketRecorder recorder;
  AudioFrame frame;
};

// ---------------------------------------------------------------------------
// AudioCodingModuleSend

TEST(AudioCodingModuleSend, StereoInputIsDownMixedResampledAndStamped) {
  AcmSendFixture f;
  AcmScriptedEncoder encoder(16000, 1);
  ASSERT_EQ(f.acm->RegisterExternalSendEncoder(&encoder), 0);
  acmFillFrame(&f.frame, 1000, 48000, 2, {1000, -3});
  ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
  ASSERT_EQ(encoder.blocks.size(), 1u);
  // The 480 input samples per channel become 160 mono samples at 16 kHz.
  EXPECT_EQ(encoder.blocks[0].size(), 160u);
  EXPECT_EQ(encoder.timestamps[0], 1000u);
  // Two clocks run side by side. Both start at the first frame's timestamp of 1000; the codec
  // clock then advances by 160 and the input clock by 480.
  EXPECT_EQ(f.acm->expectedCodecTimestampForTest(), 1160u);
  EXPECT_EQ(f.acm->expectedInputTimestampForTest(), 1480u);
  // The resampler settles on the average of (1000 + -3) >> 1 = 498.
  acmFillFrame(&f.frame, 1480, 48000, 2, {1000, -3});
  ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
  // Looks at the second block, because the first still contains the resampler's start-up. The
  // tolerance allows for the filter's rounding.
  EXPECT_NEAR(encoder.blocks[1][120], 498, 3);
  // The second input frame is stamped 1480, yet the encoder sees 1000 + 160: timestamps are
  // counted at the encoder's rate.
  EXPECT_EQ(encoder.timestamps[1], 1160u);
  EXPECT_EQ(f.recorder.packets.size(), 2u);
  EXPECT_EQ(f.recorder.packets[1].timestamp, 1160u);
}

// The average is a right shift of the sum. 1 + -2 = -1 stays -1, where a division by two would
// give 0. -32768 + -32767 = -65535 becomes -32768, and 32767 + 32767 needs a sum wider than 16
// bits. From mono to stereo the sample is duplicated.
TEST(AudioCodingModuleSend, ChannelConversionRoundsTowardMinusInfinity) {
  struct Case {
    size_t in_channels;
    size_t encoder_channels;
    std::vector<int16_t> values;
    std::vector<int16_t> expected_first;
  };
  for (const Case& c : {Case{2, 1, {1, -2}, {-1}}, Case{2, 1, {-32768, -32767}, {-32768}},
                        Case{2, 1, {32767, 32767}, {32767}}, Case{1, 2, {-5}, {-5, -5}}}) {
    AcmSendFixture f;
    AcmScriptedEncoder encoder(16000, c.encoder_channels);
    ASSERT_EQ(f.acm->RegisterExternalSendEncoder(&encoder), 0);
    // Input and encoder share 16 kHz, so no resampling filter blurs the values and exact
    // comparison is possible.
    acmFillFrame(&f.frame, 0, 16000, c.in_channels, c.values);
    ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
    ASSERT_EQ(encoder.blocks[0].size(), 160 * c.encoder_channels);
    for (size_t k = 0; k < c.expected_first.size(); ++k) {
      EXPECT_EQ(encoder.blocks[0][k], c.expected_first[k]) << c.values[0];
      // Also checks sample 158 of 160, so a conversion that stops early in the block would show
      // up.
      EXPECT_EQ(encoder.blocks[0][158 * c.encoder_channels + k], c.expected_first[k]);
    }
  }
}

TEST(AudioCodingModuleSend, InputTimestampJumpMovesTheCodecTimestampByTheTruncatedRatio) {
  // At 48 kHz the 960-tick jump is multiplied by 0, so the codec clock ends at 160 + 160 = 320. At
  // 16 kHz the ratio is 1 and the jump counts in full: 160 + 960 + 160 = 1280.
  struct Case {
    int input_rate;
    uint32_t expected_codec_ts_after_jump;
  };
  // 16000 / 48000 truncates to 0: the jump leaves only the regular advance.
  for (const Case& c : {Case{48000, 160 + 160}, Case{16000, 160 + 960 + 160}}) {
    AcmSendFixture f;
    AcmScriptedEncoder encoder(16000, 1);
    ASSERT_EQ(f.acm->RegisterExternalSendEncoder(&encoder), 0);
    const uint32_t step = static_cast<uint32_t>(c.input_rate / 100);
    acmFillFrame(&f.frame, 0, c.input_rate, 1, {7});
    ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
    // Created after the first frame, so the warning has to come from the frame that jumps.
    AcmLogSink sink;
    // The frame expected next would be stamped `step`; this one is 960 ticks late. It is still
    // accepted, with a warning.
    acmFillFrame(&f.frame, step + 960, c.input_rate, 1, {7});
    ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
    EXPECT_TRUE(sink.Saw("Unexpected input timestamp: " + std::to_string(step + 960) +
                         ", expected: " + std::to_string(step)));
    EXPECT_EQ(f.acm->expectedCodecTimestampForTest(), c.expected_codec_ts_after_jump);
    // The input clock follows the frame it was given: `step` + 960 plus the length of that frame.
    EXPECT_EQ(f.acm->expectedInputTimestampForTest(), 2 * step + 960);
  }
}

// The RTP clock is twice the sample rate, so each 80-sample frame moves the timestamp by 160 from
// the starting value of 500.
TEST(AudioCodingModuleSend, RtpTimestampRunsAtTheEncodersRtpRate) {
  AcmSendFixture f;
  AcmScriptedEncoder encoder(8000, 1, 1, 16000);
  ASSERT_EQ(f.acm->RegisterExternalSendEncoder(&encoder), 0);
  for (uint32_t k = 0; k < 3; ++k) {
    acmFillFrame(&f.frame, 500 + 80 * k, 8000, 1, {1});
    ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
  }
  EXPECT_EQ(encoder.timestamps, (std::vector<uint32_t>{500, 660, 820}));
}

TEST(AudioCodingModuleSend, RtpRateThatIsNoWholeMultipleOfTheSampleRateStopsTheProcess) {
  // Uses the style that restarts the test binary. The module and encoder are built inside the
  // statement, so they exist in the child process that dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first frame only starts the clocks; the second needs the ratio.
  EXPECT_DEATH(
      {
        AcmSendFixture f;
        AcmScriptedEncoder encoder(8000, 1, 1, 12000);
        f.acm->RegisterExternalSendEncoder(&encoder);
        for (uint32_t k = 0; k < 2; ++k) {
          acmFillFrame(&f.frame, 80 * k, 8000, 1, {1});
          f.acm->Add10MsData(f.frame, nullptr);
        }
      },
      "12000 is not evenly divisible by 8000");
}

TEST(AudioCodingModuleSend, TwentyMsCodecDeliversOnTheSecondFrameWithTheFirstFramesInfo) {
  AcmSendFixture f;
  int first_frames = 0;
  f.acm->SetFirstFrameCallback([&] { ++first_frames; });
  ASSERT_EQ(f.acm->RegisterSendCodec(acmCodec(0, "PCMU", 8000, 160, 1, 64000)), 0);
  AudioFrameHandleInfo first_info;
  // Gives each word its own value, so a word the module overwrites can be told from one it passes
  // through.
  for (int w = 0; w < AudioFrameHandleInfo::kWordCount; ++w) first_info.words[w] = 100 + w;
  first_info.last = 77;
  acmFillFrame(&f.frame, 0, 8000, 1, {100});
  webrtc::AcmSetHandleInfo(&f.frame, first_info);
  f.frame.extra_value_a_ = 5'000'000;  // capture time, µs
  const int64_t t0 = f.clock.TimeInMicroseconds();
  // The return value is the number of bytes sent: 0 while the 20 ms codec still waits for its
  // second half, then 160 once the packet is out.
  EXPECT_EQ(f.acm->Add10MsData(f.frame, nullptr), 0);
  EXPECT_TRUE(f.recorder.packets.empty());

  f.clock.AdvanceTimeMilliseconds(10);
  acmFillFrame(&f.frame, 80, 8000, 1, {100});
  AudioFrameHandleInfo second_info;
  // Differs from word 0 of the first frame, 100, so the check below shows which of the two frames
  // supplied the side information.
  second_info.words[0] = 999;
  webrtc::AcmSetHandleInfo(&f.frame, second_info);
  EXPECT_EQ(f.acm->Add10MsData(f.frame, nullptr), 160);
  ASSERT_EQ(f.recorder.packets.size(), 1u);
  const AcmSentPacket& p = f.recorder.packets[0];
  EXPECT_EQ(p.frame_type, webrtc::kAcmAudioFrameSpeech);
  EXPECT_EQ(p.payload_type, 0);
  // The packet is stamped with the start of its first frame, 0, not with the 80 of the frame that
  // completed it.
  EXPECT_EQ(p.timestamp, 0u);
  EXPECT_EQ(p.payload.size(), 160u);
  EXPECT_EQ(p.info.words[0], 100u);
  // The module replaces two words with its own times: word 4 gets the moment the first frame
  // arrived, word 5 the moment the packet was made, 10,000 µs later. Word 8 keeps its 100 + 8.
  EXPECT_EQ(p.info.words[4], static_cast<uint64_t>(t0));
  EXPECT_EQ(p.info.words[5], static_cast<uint64_t>(t0 + 10'000));
  EXPECT_EQ(p.info.words[8], 108u);
  EXPECT_EQ(p.info.last, 77);
  // The field is in microseconds and the packet in milliseconds: 5,000,000 / 1000. The frame
  // object is reused, so the value set before the first call is still there on the second.
  EXPECT_EQ(p.capture_time_ms, 5000);  // the second frame's field, as the record is built
  EXPECT_EQ(first_frames, 1);
}

TEST(AudioCodingModuleSend, EmptyMustSendPacketKeepsThePreviousPayloadType) {
  AcmSendFixture f;
  AcmScriptedEncoder encoder(8000, 1);
  // The second packet will carry no bytes but ask to be sent, which is the path this test is
  // about.
  encoder.empty_after_first = true;
  encoder.payload_type = 101;
  ASSERT_EQ(f.acm->RegisterExternalSendEncoder(&encoder), 0);
  acmFillFrame(&f.frame, 0, 8000, 1, {1});
  ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
  encoder.payload_type = 55;  // an empty packet must not take it
  acmFillFrame(&f.frame, 80, 8000, 1, {1});
  // Returns 0 as if nothing had happened, yet the recorder holds a second packet. The return value
  // alone does not tell whether something was sent.
  ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 0);
  ASSERT_EQ(f.recorder.packets.size(), 2u);
  EXPECT_EQ(f.recorder.packets[1].frame_type, webrtc::kAcmEmptyFrame);
  // The type comes from the last packet that had bytes, 101, although the encoder now reports 55.
  EXPECT_EQ(f.recorder.packets[1].payload_type, 101);
  EXPECT_TRUE(f.recorder.packets[1].payload.empty());
}

TEST(AudioCodingModuleSend, PacketizationDataTakesThePacketInsteadOfTheCallback) {
  AcmSendFixture f;
  ASSERT_EQ(f.acm->RegisterSendCodec(acmCodec(8, "PCMA", 8000, 80, 1, 64000)), 0);
  webrtc::AudioPacketizationData data;
  acmFillFrame(&f.frame, 40, 8000, 1, {0});
  // 2,000,500 µs is not a whole number of milliseconds; the expected 2000 shows that the remainder
  // is cut off.
  f.frame.extra_value_a_ = 2'000'500;
  // With packets of 80 samples a single 10 ms frame completes one, so the result is available
  // after this call.
  ASSERT_EQ(f.acm->Add10MsData(f.frame, &data), 80);
  // Passing a non-null `data` redirects the packet: the registered callback must not get it as
  // well.
  EXPECT_TRUE(f.recorder.packets.empty());
  EXPECT_EQ(data.frame_type, webrtc::kAcmAudioFrameSpeech);
  EXPECT_EQ(data.payload_type, 8);
  EXPECT_EQ(data.timestamp, 40u);
  ASSERT_EQ(data.payload_size, 80u);
  EXPECT_EQ(data.payload[0], 0xD5);  // A-law of 0
  EXPECT_FALSE(data.has_fragmentation);
  ASSERT_NE(data.handle_info, nullptr);
  EXPECT_EQ(data.capture_time_ms, 2000);
}

TEST(AudioCodingModuleSend, BadFramesAreRefusedWithTheirLinesAndChangeNothing) {
  // Each row has one defect. The last two test the order of timestamps modulo 2^32: 100 lies 60
  // behind the expected 160, and a lead of exactly half the range, 0x80000000, also counts as
  // behind.
  struct Case {
    const char* what;
    uint32_t timestamp;
    int rate;
    size_t samples;
    size_t channels;
    const char* line;
  };
  const Case cases[] = {
      {"empty", 160, 16000, 0, 1, "Cannot Add 10 ms audio, payload length is zero"},
      {"96k", 160, 96000, 960, 1, "Cannot Add 10 ms audio, input frequency not valid"},
      {"length", 160, 16000, 320, 1,
       "Cannot Add 10 ms audio, input frequency and length doesn't match"},
      {"3ch", 160, 16000, 160, 3, "Cannot Add 10 ms audio, invalid number of channels."},
      {"back", 100, 16000, 160, 1, "is behind the expected 160"},
      {"wrap", 160 + 0x80000000u, 16000, 160, 1, "is behind the expected 160"},
  };
  AcmSendFixture f;
  AcmScriptedEncoder encoder(16000, 1);
  ASSERT_EQ(f.acm->RegisterExternalSendEncoder(&encoder), 0);
  acmFillFrame(&f.frame, 0, 16000, 1, {3});
  // This accepted frame moves both clocks to 160 and leaves one block in the encoder, the state
  // each bad frame must preserve.
  ASSERT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
  for (const Case& c : cases) {
    AcmLogSink sink;
    AudioFrame bad;
    // Fills a valid frame first and then overwrites the fields under test, so the sample data
    // stays that of an ordinary 16 kHz mono block.
    acmFillFrame(&bad, c.timestamp, 16000, 1, {3});
    bad.sample_rate_hz_ = c.rate;
    bad.samples_per_channel_ = c.samples;
    bad.num_channels_ = c.channels;
    EXPECT_EQ(f.acm->Add10MsData(bad, nullptr), -1) << c.what;
    EXPECT_TRUE(sink.Saw(c.line)) << c.what;
    EXPECT_EQ(encoder.blocks.size(), 1u) << c.what;
    // Validation has to come before the clocks are updated. Otherwise a refused frame would shift
    // the timestamps of the good ones after it.
    EXPECT_EQ(f.acm->expectedInputTimestampForTest(), 160u) << c.what;
    EXPECT_EQ(f.acm->expectedCodecTimestampForTest(), 160u) << c.what;
  }
  // Nothing was disturbed: the next frame in line goes through unchanged.
  acmFillFrame(&f.frame, 160, 16000, 1, {3});
  EXPECT_EQ(f.acm->Add10MsData(f.frame, nullptr), 1);
  EXPECT_EQ(encoder.timestamps.back(), 160u);
}

TEST(AudioCodingModuleSend, SlotsWithoutEncoderOrCodecSettingsFailWithTheirLines) {
  AcmSendFixture f;
  {
    AcmLogSink sink;
    // RED fails in both directions, so even switching it off returns -1.
    EXPECT_EQ(f.acm->SetREDStatus(true), -1);
    EXPECT_EQ(f.acm->SetREDStatus(false), -1);
    EXPECT_TRUE(sink.Saw("  WEBRTC_CODEC_RED is undefined"));
    EXPECT_FALSE(f.acm->REDStatus());
  }
  // Pairs the name expected in the log line with a pointer to the member function, so both calls
  // share one check.
  struct Slot {
    const char* name;
    int (AudioCodingModuleImpl::*call)();
  };
  for (const Slot& s : {Slot{"EnableOpusDtx", &AudioCodingModuleImpl::EnableOpusDtx},
                        Slot{"DisableOpusDtx", &AudioCodingModuleImpl::DisableOpusDtx}}) {
    AcmLogSink sink;
    EXPECT_EQ((f.acm.get()->*s.call)(), -1) << s.name;
    EXPECT_TRUE(sink.Saw(std::string(s.name) + " failed: No send codec is registered.")) << s.name;
  }
  {
    AcmLogSink sink;
    EXPECT_EQ(f.acm->SetOpusApplication(0), -1);
    EXPECT_EQ(f.acm->SetOpusMaxPlaybackRate(16000), -1);
    AudioFrame frame;
    acmFillFrame(&frame, 0, 16000, 1, {0});
    EXPECT_EQ(f.acm->Add10MsData(frame, nullptr), -1);
    EXPECT_TRUE(sink.Saw("SetOpusApplication failed: No send codec is registered."));
    EXPECT_TRUE(sink.Saw("SetOpusMaxPlaybackRate failed: No send codec is registered."));
    EXPECT_TRUE(sink.Saw("Add10MsData failed: No send codec is registered."));
  }
  EXPECT_FALSE(f.acm->SendCodec().has_value());

  // After modifyEncoder the codec settings are gone: every slot that needs
  // them answers with a failure instead of touching them.
  AcmScriptedEncoder* raw = nullptr;
  // ModifyEncoder hands over the owning pointer itself, so the callback may replace the whole
  // stack. `raw` is taken before the move and stays valid while the module keeps that encoder.
  f.acm->ModifyEncoder([&](std::unique_ptr<AudioEncoder>* stack) {
    auto encoder = std::make_unique<AcmScriptedEncoder>(16000, 1, 2);
    raw = encoder.get();
    *stack = std::move(encoder);
  });
  AcmLogSink sink;
  bool dtx = true, vad = true;
  // -1 is not a mode the test sets elsewhere; finding it unchanged below shows that the failing
  // VAD call did not write its outputs.
  int mode = -1;
  EXPECT_EQ(f.acm->RegisterSendCodec(acmCodec(0, "PCMU", 8000, 160, 1, 64000)), -1);
  AcmScriptedEncoder other(8000, 1);
  EXPECT_EQ(f.acm->RegisterExternalSendEncoder(&other), -1);
  // A getter with a bool result cannot signal failure, so it answers false and leaves the reason
  // in the log.
  EXPECT_FALSE(f.acm->REDStatus());
  EXPECT_EQ(f.acm->SetCodecFEC(true), -1);
  EXPECT_FALSE(f.acm->CodecFEC());
  EXPECT_EQ(f.acm->SetVAD(true, true, 1), -1);
  EXPECT_EQ(f.acm->VAD(&dtx, &vad, &mode), -1);
  EXPECT_EQ(mode, -1);
  for (const char* name : {"RegisterSendCodec", "RegisterExternalSendEncoder", "REDStatus",
                           "SetCodecFEC", "CodecFEC", "SetVAD", "VAD"}) {
    EXPECT_TRUE(sink.Saw(std::string(name) + " failed: No codec manager")) << name;
  }
  // The stack the modifier installed is what encodes, and what the send
  // codec reports.
  const std::optional<CodecSetting> codec = f.acm->SendCodec();
  // The description is derived from the encoder, not from stored settings: no payload type (-1), a
  // generic name, and a packet size of two 160-sample blocks, 320.
  ASSERT_TRUE(codec.has_value());
  EXPECT_EQ(codec->pltype, -1);
  EXPECT_STREQ(codec->plname, "external");
  EXPECT_EQ(codec->plfreq, 16000);
  EXPECT_EQ(codec->pacsize, 320);
  AudioFrame frame;
  acmFillFrame(&frame, 0, 16000, 1, {0});
  // Returns 0 because the installed encoder needs two blocks per packet. The block count below
  // shows that this one was nevertheless encoded.
  EXPECT_EQ(f.acm->Add10MsData(frame, nullptr), 0);
  EXPECT_EQ(raw->blocks.size(), 1u);
}

// Once warm, the send path allocates nothing per 10 ms: down-mixing 48 kHz
// stereo, resampling to 8 kHz, encoding G.711 and handing every other frame's
// packet to the transport.
TEST(AudioCodingModuleSend, SteadyInputAllocatesNothingOnceWarm) {
  // Adds up sizes and stores nothing. The usual recorder copies packets into vectors and would
  // itself allocate during the measurement.
  class ByteSink final : public webrtc::AudioPacketizationCallback {
   public:
    int32_t SendData(webrtc::AcmFrameType, uint8_t, uint32_t, const uint8_t*, size_t size,
                     int64_t, const webrtc::RTPFragmentationHeader*,
                     const webrtc::AudioFrameHandleInfo*) override {
      bytes += size;
      return 0;
    }
    size_t bytes = 0;
  };
  webrtc::SimulatedClock clock(1'000'000);
  webrtc::AudioCodingModuleConfig config;
  config.clock = &clock;
  AudioCodingModuleImpl acm(config);
  ByteSink sink;
  acm.RegisterTransportCallback(&sink);
  ASSERT_EQ(acm.RegisterSendCodec(acmCodec(0, "PCMU", 8000, 160, 1, 64000)), 0);
  AudioFrame frame;
  // Filled once; the steps change nothing but the timestamp, so preparing the input cannot
  // allocate either.
  acmFillFrame(&frame, 0, 48000, 2, {1200, -700});
  uint32_t timestamp = 0;
  bool ok = true;
  auto step = [&] {
    frame.timestamp_ = timestamp;
    // The call stands to the left of `&& ok`, so it still runs after an earlier failure. The
    // result is collected in a flag and judged after counting, which keeps the test framework's
    // work out of the measurement.
    ok = acm.Add10MsData(frame, nullptr) >= 0 && ok;
    timestamp += 480;
    clock.AdvanceTimeMilliseconds(10);
  };
  // 200 frames are two seconds and 100 whole packets, so buffers have grown to size and counting
  // starts on a packet boundary.
  for (int i = 0; i < 200; ++i) step();
  const size_t bytes_before = sink.bytes;
  testing_alloc::startCountingThisThread();
  for (int i = 0; i < 400; ++i) step();
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(ok);
  EXPECT_EQ(allocations, 0);
  // 400 frames of 10 ms make 200 packets of 160 bytes. This guards against a zero allocation count
  // that comes from sending nothing.
  EXPECT_EQ(sink.bytes - bytes_before, 200u * 160u);
}

TEST(AudioCodingModuleSend, AdaptationStatsAreTheStacksAndEmptyWithoutOne) {
  AcmSendFixture f;
  const AudioEncoder::AdaptationStats none = f.acm->GetAdaptationStats();
  // With no encoder the statistics are empty optionals, not zeros.
  EXPECT_FALSE(none.bitrate_actions || none.channel_actions || none.dtx_actions ||
               none.fec_actions || none.frame_length_increases || none.frame_length_decreases ||
               none.uplink_packet_loss_fraction);
  // The stack alone answers, with the codec settings dropped too.
  f.acm->ModifyEncoder([](std::unique_ptr<AudioEncoder>* stack) {
    auto encoder = std::make_unique<AcmScriptedEncoder>(16000, 1);
    encoder->adaptation.bitrate_actions = 3;
    // A counter of 0 must arrive as a present 0, distinct from `dtx_actions`, which was never set
    // and must stay absent.
    encoder->adaptation.fec_actions = 0;
    encoder->adaptation.uplink_packet_loss_fraction = 0.25f;
    *stack = std::move(encoder);
  });
  const AudioEncoder::AdaptationStats got = f.acm->GetAdaptationStats();
  EXPECT_EQ(got.bitrate_actions, std::optional<uint32_t>(3));
  EXPECT_EQ(got.fec_actions, std::optional<uint32_t>(0));
  EXPECT_FALSE(got.dtx_actions.has_value());
  EXPECT_EQ(got.uplink_packet_loss_fraction, std::optional<float>(0.25f));
  // An emptied stack must be handled like one that was never installed: no statistics and no
  // access through the null pointer.
  f.acm->ModifyEncoder([](std::unique_ptr<AudioEncoder>* stack) { stack->reset(); });
  EXPECT_FALSE(f.acm->GetAdaptationStats().bitrate_actions.has_value());
}

TEST(AudioCodingModuleSend, VadSettingsRebuildTheStackAroundTheSameCodec) {
  AcmSendFixture f;
  ASSERT_EQ(f.acm->RegisterSendCodec(acmCodec(0, "PCMU", 8000, 80, 1, 64000)), 0);
  // Set after the codec was registered, so the settings have to be applied to an encoder that
  // already exists.
  ASSERT_EQ(f.acm->SetVAD(true, true, 2), 0);
  bool dtx = false, vad = false;
  int mode = 0;
  ASSERT_EQ(f.acm->VAD(&dtx, &vad, &mode), 0);
  EXPECT_TRUE(dtx);
  EXPECT_TRUE(vad);
  EXPECT_EQ(mode, 2);
  ASSERT_EQ(f.acm->SetVAD(false, false, 0), 0);
  ASSERT_EQ(f.acm->VAD(&dtx, &vad, &mode), 0);
  EXPECT_FALSE(dtx);
  AudioFrame frame;
  acmFillFrame(&frame, 0, 8000, 1, {0});
  // The frame is silent, but with VAD and DTX off again it is sent as a full packet of 80 bytes.
  EXPECT_EQ(f.acm->Add10MsData(frame, nullptr), 80);
  // Payload type 0 is that of the registered PCMU: rebuilding the stack twice has not changed
  // which codec encodes.
  EXPECT_EQ(f.recorder.packets.at(0).payload_type, 0);
}

// The callbacks run after the module lock is left: a packet sink may
// change the send codec, and the next frame uses the new one.
class AcmReconfiguringSink final : public webrtc::AudioPacketizationCallback,
                                   public webrtc::ACMVADCallback {
 public:
  // Borrows the module it will call back into, so the module must outlive the last packet
  // delivered here.
  explicit AcmReconfiguringSink(AudioCodingModuleImpl* acm) : acm_(acm) {}
  int32_t SendData(webrtc::AcmFrameType, uint8_t payload_type, uint32_t, const uint8_t*, size_t,
                   int64_t, const webrtc::RTPFragmentationHeader*,
                   const AudioFrameHandleInfo*) override {
    payload_types.push_back(payload_type);
    // Reconfigures on the first packet alone; the second one then shows which codec is in force.
    if (payload_types.size() == 1) {
      register_result = acm_->RegisterSendCodec(acmCodec(8, "PCMA", 8000, 80, 1, 64000));
    }
    return 0;
  }
  int32_t InFrameType(webrtc::AcmFrameType frame_type) override {
    frame_types.push_back(frame_type);
    return 0;
  }
  std::vector<uint8_t> payload_types;
  std::vector<webrtc::AcmFrameType> frame_types;
  // -2 is neither success (0) nor the module's failure value (-1), so the test can tell that the
  // registration was really attempted.
  int register_result = -2;

 private:
  AudioCodingModuleImpl* const acm_;
};

TEST(AudioCodingModuleSend, CallbacksMayReconfigureTheModule) {
  AcmSendFixture f;
  AcmReconfiguringSink sink(f.acm.get());
  // Takes the place of the recorder that the fixture registered. The same object also serves as
  // VAD callback, so both kinds of callback are exercised.
  f.acm->RegisterTransportCallback(&sink);
  f.acm->RegisterVADCallback(&sink);
  ASSERT_EQ(f.acm->RegisterSendCodec(acmCodec(0, "PCMU", 8000, 80, 1, 64000)), 0);
  for (uint32_t k = 0; k < 2; ++k) {
    acmFillFrame(&f.frame, 80 * k, 8000, 1, {0});
    // Both codecs send one byte per sample, so the return value is 80 before and after the switch.
    // The payload types 0 and 8 are what tells them apart.
    EXPECT_EQ(f.acm->Add10MsData(f.frame, nullptr), 80);
  }
  EXPECT_EQ(sink.register_result, 0);
  EXPECT_EQ(sink.payload_types, (std::vector<uint8_t>{0, 8}));
  EXPECT_EQ(sink.frame_types.size(), 2u);
  EXPECT_EQ(sink.frame_types[0], webrtc::kAcmAudioFrameSpeech);
  // The timestamps run on across the codec change.
  EXPECT_EQ(f.acm->expectedCodecTimestampForTest(), 160u);
}

// ---------------------------------------------------------------------------
// AcmResampler

TEST(AcmResampler, CopiesEqualRatesResamplesOthersAndRefusesWhatDoesNotFit) {
  webrtc::acm2::ACMResampler resampler;
  std::vector<int16_t> in(960, 1234);
  std::vector<int16_t> out(960, 0);
  // The fifth argument is the room in samples over all channels, while the result counts one
  // channel: 320 in, 160 out.
  EXPECT_EQ(resampler.resample10ms(in.data(), 16000, 16000, 2, 320, out.data()), 160);
  // Index 319 is the last interleaved sample, so the whole stereo block was copied.
  EXPECT_EQ(out[319], 1234);
  // One sample less than the 2 * 160 needed. The equal-rate copy must respect the limit just as
  // the resampling path does.
  EXPECT_EQ(resampler.resample10ms(in.data(), 16000, 16000, 2, 319, out.data()), -1);
  // The same object now changes rate and channel count from call to call and has to set itself up
  // anew each time.
  EXPECT_EQ(resampler.resample10ms(in.data(), 16000, 48000, 1, 960, out.data()), 480);
  EXPECT_EQ(resampler.resample10ms(in.data(), 48000, 8000, 2, 960, out.data()), 80);
  AcmLogSink sink;
  // 10 ms at 48 kHz need 480 samples and 100 are offered, so the call fails and leaves a log line.
  EXPECT_EQ(resampler.resample10ms(in.data(), 16000, 48000, 1, 100, out.data()), -1);
  EXPECT_TRUE(sink.Saw("failed."));
  // Nine channels are refused while the resampler is being set up, and the log names the three
  // values it was asked for.
  EXPECT_EQ(resampler.resample10ms(in.data(), 16000, 48000, 9, 960, out.data()), -1);
  EXPECT_TRUE(sink.Saw("InitializeIfNeeded(16000, 48000, 9) failed."));
}

// ---------------------------------------------------------------------------
// AcmReceiver

struct AcmReceiverFixture {
  // Builds the receiver without a module around it, so a test reaches the jitter buffer's own
  // state through neteq().
  AcmReceiverFixture() : clock(5'000'000) {
    webrtc::AudioCodingModuleConfig config;
    config.clock = &clock;
    config.decoder_factory = std::make_shared<neteq_test::TestDecoderFactory>();
    receiver = std::make_unique<webrtc::acm2::AcmReceiver>(config);
  }
  // A fixed SSRC makes the packets one stream; the caller varies just the type, sequence number
  // and timestamp.
  int Insert(uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload) {
    RTPHeader header;
    header.payloadType = pt;
    header.sequenceNumber = seq;
    header.timestamp = ts;
    header.ssrc = 0x1234;
    return receiver->InsertPacket(header, payload);
  }
  // Counts entries in the jitter buffer, which need not equal the packets inserted, since a
  // decoder may split a payload into several frames.
  int BufferedPackets() {
    int current = 0, max = 0;
    receiver->neteq()->PacketBufferStatistics(&current, &max);
    return current;
  }
  webrtc::SimulatedClock clock;
  std::unique_ptr<webrtc::acm2::AcmReceiver> receiver;
};

TEST(AcmReceiver, RedBlocksDecodeWithTheCodecTheyName) {
  AcmReceiverFixture f;
  webrtc::AudioDecoderPcmU pcmu(1);
  webrtc::AudioDecoderPcmA pcma(1);
  // Two codecs are registered besides RED, so the receiver has to choose by the type inside the
  // RED payload.
  ASSERT_EQ(f.receiver->AddCodec(-1, 0, 1, 8000, &pcmu, "PCMU"), 0);
  ASSERT_EQ(f.receiver->AddCodec(-1, 8, 1, 8000, &pcma, "PCMA"), 0);
  ASSERT_TRUE(f.receiver->AddCodec(127, SdpAudioFormat("red", 8000, 1)));
  // | 0x80|pt | ts offset (14 bits) and length (10 bits) | 0x00|pt | blocks |
  // A redundant block 160 samples old and the primary block, both PCMU.
  std::vector<uint8_t> red = {0x80 | 0, 0x02, 0x80, 0xA0, 0x00};
  // In the four-byte header 0x02 0x80 0xA0 is the 24-bit value 164000: the upper 14 bits give the
  // offset 160 and the lower 10 bits the length 160. Two blocks of 160 bytes follow; 0xFF is
  // silence in µ-law.
  red.resize(red.size() + 320, 0xFF);
  EXPECT_EQ(f.Insert(127, 1, 160, red), 0);
  CodecSetting last{};
  ASSERT_EQ(f.receiver->LastAudioCodec(&last), 0);
  // The last codec is the one named inside the packet, 0, and not the type 127 of the RED wrapper.
  EXPECT_EQ(last.pltype, 0);
  EXPECT_STREQ(last.plname, "PCMU");
  EXPECT_EQ(f.receiver->last_packet_sample_rate_hz(), 8000);

  struct Case {
    uint8_t first_byte;
    const char* what;
  };
  // A block that names RED itself would nest, and 50 was never registered. Both leave the packet
  // without a usable codec, and the log names the outer type 127.
  for (const Case& c : {Case{0x80 | 127, "red naming red"}, Case{0x80 | 50, "red naming 50"}}) {
    AcmLogSink sink;
    red[0] = c.first_byte;
    EXPECT_EQ(f.Insert(127, 2, 320, red), -1) << c.what;
    EXPECT_TRUE(sink.Saw("InsertPacket: Payload-type 127 is not registered.")) << c.what;
  }
  AcmLogSink sink;
  EXPECT_EQ(f.Insert(9, 3, 480, {1, 2, 3}), -1);
  EXPECT_TRUE(sink.Saw("InsertPacket: Payload-type 9 is not registered."));
  // Refused packets must not overwrite the last codec, which is still the PCMU of the first
  // insertion.
  ASSERT_EQ(f.receiver->LastAudioCodec(&last), 0);
  EXPECT_EQ(last.pltype, 0);
  // An empty payload is noted, not refused, even for an unknown type.
  EXPECT_EQ(f.Insert(9, 4, 640, {}), 0);
  // Both blocks of the first packet are in the jitter buffer, each as the
  // two 10 ms frames the G.711 decoder cuts it into.
  EXPECT_EQ(f.BufferedPackets(), 4);
}

TEST(AcmReceiver, ComfortNoiseAfterStereoIsDroppedButNotAfterMono) {
  AcmReceiverFixture f;
  ASSERT_TRUE(f.receiver->AddCodec(111, SdpAudioFormat("L16", 8000, 2)));
  ASSERT_TRUE(f.receiver->AddCodec(107, SdpAudioFormat("L16", 8000, 1)));
  ASSERT_TRUE(f.receiver->AddCodec(13, SdpAudioFormat("CN", 8000, 1)));
  // 640 bytes of 16-bit stereo are 160 samples per channel, 20 ms at 8 kHz.
  ASSERT_EQ(f.Insert(111, 1, 0, std::vector<uint8_t>(640, 0)), 0);
  ASSERT_EQ(f.BufferedPackets(), 1);
  // The packet is dropped but the call reports success, so the unchanged buffer count is what
  // shows the drop.
  EXPECT_EQ(f.Insert(13, 2, 160, {40}), 0);
  EXPECT_EQ(f.BufferedPackets(), 1);
  CodecSetting last{};
  ASSERT_EQ(f.receiver->LastAudioCodec(&last), 0);
  EXPECT_EQ(last.pltype, 111);

  ASSERT_EQ(f.Insert(107, 3, 320, std::vector<uint8_t>(320, 0)), 0);
  // Taken after the change of codec, since the test makes no assumption about how many packets
  // that change leaves in the buffer.
  const int before = f.BufferedPackets();
  EXPECT_EQ(f.Insert(13, 4, 480, {40}), 0);
  EXPECT_EQ(f.BufferedPackets(), before + 1);
  ASSERT_EQ(f.receiver->LastAudioCodec(&last), 0);
  // Comfort noise was accepted this time, but it does not become the last audio codec: that stays
  // the mono L16 it accompanies.
  EXPECT_EQ(last.pltype, 107);
}

TEST(AcmReceiver, AdaptiveChannelStreamReRegistersAndFlushesOncePerSwitch) {
  AcmReceiverFixture f;
  ASSERT_TRUE(f.receiver->AddCodec(122, SdpAudioFormat("L16", 16000, 2)));
  // The first payload byte is read as a TOC whose 0x04 bit says stereo; the
  // payloads hold whole stereo sample pairs either way.
  const std::vector<uint8_t> stereo(640, 0x04);
  const std::vector<uint8_t> mono(640, 0x00);
  struct Step {
    const std::vector<uint8_t>* payload;
    size_t channels;
    int buffered;
  };
  // The last column shows the flush. A payload of the same kind adds one packet, while a switch
  // empties the buffer first, so the count restarts at 1. The decoder was registered as stereo, so
  // the first step is not a switch.
  const Step steps[] = {{&stereo, 2, 1}, {&stereo, 2, 2}, {&mono, 1, 1},
                        {&mono, 1, 2},   {&stereo, 2, 1}, {&mono, 1, 1}};
  uint16_t seq = 1;
  uint32_t ts = 0;
  for (const Step& s : steps) {
    ASSERT_EQ(f.Insert(122, seq++, ts, *s.payload), 0);
    ts += 320;
    // Asks the jitter buffer itself, because a switch has to register the payload type again there
    // with the new channel count.
    const std::optional<SdpAudioFormat> format = f.receiver->neteq()->GetDecoderFormat(122);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->num_channels, s.channels) << seq;
    EXPECT_EQ(format->name, "L16");
    EXPECT_EQ(f.BufferedPackets(), s.buffered) << seq;
  }
}

TEST(AcmReceiver, OutputRateFollowsTheRequestAndCountsCalls) {
  AcmReceiverFixture f;
  webrtc::AudioDecoderPcm16B l16(16000, 1);
  ASSERT_EQ(f.receiver->AddCodec(-1, 108, 1, 16000, &l16, "L16"), 0);
  uint32_t ts = 0;
  // Five packets of 320 samples are 100 ms of audio, more than the 60 ms the six calls below take
  // out.
  for (uint16_t seq = 0; seq < 5; ++seq, ts += 320) {
    ASSERT_EQ(f.Insert(108, seq, ts, std::vector<uint8_t>(640, 0x10)), 0);
  }
  AudioFrame frame;
  bool muted = false;
  struct Case {
    int desired;
    size_t samples;
    int rate;
  };
  // -1 makes no request and gives the decoder's own 16000 Hz. The order goes into resampling,
  // stays there for one call and comes back out, so stale resampler state would show.
  for (const Case& c : {Case{-1, 160, 16000}, Case{48000, 480, 48000}, Case{48000, 480, 48000},
                        Case{-1, 160, 16000}, Case{8000, 80, 8000}, Case{16000, 160, 16000}}) {
    ASSERT_EQ(f.receiver->GetAudio(c.desired, &frame, &muted), 0) << c.desired;
    EXPECT_EQ(frame.samples_per_channel_, c.samples) << c.desired;
    EXPECT_EQ(frame.sample_rate_hz_, c.rate) << c.desired;
    f.clock.AdvanceTimeMilliseconds(10);
  }
  webrtc::AudioDecodingCallStats stats;
  f.receiver->GetDecodingCallStatistics(&stats);
  EXPECT_EQ(stats.calls_to_neteq, 6);
  // Each call falls into exactly one of these classes, so they add up to the number of calls.
  EXPECT_EQ(stats.decoded_normal + stats.decoded_plc + stats.decoded_cng + stats.decoded_plc_cng,
            6);
}

TEST(AcmReceiver, RemovingTheLastDecoderClearsTheLastValues) {
  AcmReceiverFixture f;
  webrtc::AudioDecoderPcmU pcmu(1);
  ASSERT_EQ(f.receiver->AddCodec(-1, 0, 1, 8000, &pcmu, "PCMU"), 0);
  ASSERT_EQ(f.Insert(0, 1, 0, std::vector<uint8_t>(160, 0xFF)), 0);
  // Makes sure the values exist before the removal; otherwise the checks for their absence would
  // prove nothing.
  ASSERT_TRUE(f.receiver->last_packet_sample_rate_hz().has_value());
  // Payload type 0 is the sole registration, so removing it leaves nothing that the last codec,
  // format or rate could refer to.
  EXPECT_EQ(f.receiver->RemoveCodec(0), 0);
  CodecSetting last{};
  EXPECT_EQ(f.receiver->LastAudioCodec(&last), -1);
  EXPECT_FALSE(f.receiver->LastAudioFormat().has_value());
  EXPECT_FALSE(f.receiver->last_packet_sample_rate_hz().has_value());
  // Packets of the removed type are refused from now on.
  AcmLogSink sink;
  EXPECT_EQ(f.Insert(0, 2, 160, std::vector<uint8_t>(160, 0xFF)), -1);
  EXPECT_TRUE(sink.Saw("Payload-type 0 is not registered."));
}

// ---------------------------------------------------------------------------
// AudioCodingModuleReceive

TEST(AudioCodingModuleReceive, RegistrationAndRangeChecksRefuseWithTheirLines) {
  AcmSendFixture f;
  webrtc::AudioDecoderPcmU pcmu(1);
  // Every row wraps one call in a function that returns -1 on refusal, so calls with different
  // signatures share one loop.
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"3 channels", [&] { return f.acm->RegisterExternalReceiveCodec(0, &pcmu, 8000, 3, "PCMU"); },
       "Unsupported number of channels: 3"},
      {"pt 128", [&] { return f.acm->RegisterExternalReceiveCodec(128, &pcmu, 8000, 1, "PCMU"); },
       "Invalid payload-type 128 for external decoder."},
      {"format pt 128",
       [&] { return f.acm->RegisterReceiveCodec(128, SdpAudioFormat("PCMU", 8000, 1)) ? 0 : -1; },
       "RegisterReceiveCodec: Invalid payload-type 128 for decoder."},
      {"unknown codec",
       [&] { return f.acm->RegisterReceiveCodec(acmCodec(0, "nope", 8000, 160, 1, 0)); },
       "Wrong codec params to be registered as receive codec"},
      {"setting pt",
       [&] { return f.acm->RegisterReceiveCodec(acmCodec(130, "PCMU", 8000, 160, 1, 64000)); },
       "Invalid payload type 130 for PCMU"},
      {"delay -1", [&] { return f.acm->SetExtraPlayoutDelay(-1, false, false); },
       "Delay must be in the range of 0-10000 milliseconds."},
      {"delay 10001", [&] { return f.acm->SetExtraPlayoutDelay(10001, false, false); },
       "Delay must be in the range of 0-10000 milliseconds."},
      {"base delay", [&] { return f.acm->SetBaseMinimumPlayoutDelay(10001); },
       "Delay must be in the range of 0-10000 milliseconds."},
      {"acc 101", [&] { return f.acm->SetAudioAcceleration(101); },
       "acc percent must be in the range of 0-100."},
      {"dece -1", [&] { return f.acm->SetAudioDeceleration(-1); },
       "dece percent must be in the range of 0-100."},
  };
  for (const Case& c : cases) {
    AcmLogSink sink;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_TRUE(sink.Saw(c.line)) << c.what;
  }
  // The same module accepts valid values afterwards, among them payload type 0 that was refused
  // with 3 channels. The refusals therefore left nothing half registered.
  EXPECT_EQ(f.acm->RegisterExternalReceiveCodec(0, &pcmu, 8000, 1, "PCMU"), 0);
  EXPECT_EQ(f.acm->RegisterReceiveCodec(acmCodec(107, "L16", 8000, 80, 1, 128000)), 0);
  EXPECT_EQ(f.acm->SetExtraPlayoutDelay(500, false, false), 0);
  // 0 is the lower end of the delay range and is allowed; -1 above is the first value outside it.
  EXPECT_EQ(f.acm->SetExtraPlayoutDelay(0, false, false), 0);
}

TEST(AudioCodingModuleReceive, ReceiveFrequencyFollowsPacketsAndInitializeForgetsDecoders) {
  AcmSendFixture f;
  webrtc::AudioDecoderPcm16B l16(32000, 1);
  ASSERT_EQ(f.acm->RegisterExternalReceiveCodec(109, &l16, 32000, 1, "L16"), 0);
  // Before any packet there is no received rate to report, so the receive frequency falls back to
  // the playout frequency.
  const int idle_rate = f.acm->ReceiveFrequency();
  EXPECT_EQ(idle_rate, f.acm->PlayoutFrequency());
  RTPHeader header;
  header.payloadType = 109;
  // 1280 bytes are 640 samples, 20 ms at 32 kHz.
  std::vector<uint8_t> payload(1280, 0);
  ASSERT_EQ(f.acm->IncomingPacket(payload.data(), payload.size(), header), 0);
  // Insertion alone changes the receive frequency; the playout frequency follows after audio has
  // been pulled.
  EXPECT_EQ(f.acm->ReceiveFrequency(), 32000);
  AudioFrame frame;
  bool muted = false;
  ASSERT_EQ(f.acm->PlayoutData10Ms(-1, &frame, &muted), 0);
  EXPECT_EQ(f.acm->PlayoutFrequency(), 32000);
  ASSERT_EQ(f.acm->InitializeReceiver(), 0);
  CodecSetting codec{};
  EXPECT_EQ(f.acm->ReceiveCodec(&codec), -1);
  AcmLogSink sink;
  // The very packet accepted before is now refused, because initializing dropped the decoder
  // registration and not just the buffered audio.
  EXPECT_EQ(f.acm->IncomingPacket(payload.data(), payload.size(), header), -1);
  EXPECT_TRUE(sink.Saw("Payload-type 109 is not registered."));
}

TEST(AudioCodingModuleReceive, PlayoutBeforePacketsConcealsAndBadDecodersFailTheCall) {
  using neteq_test::ScriptedDecoder;
  {
    // No packet yet: the jitter buffer plays silence, which is no failure.
    AcmSendFixture f;
    AudioFrame frame;
    bool muted = false;
    EXPECT_EQ(f.acm->PlayoutData10Ms(-1, &frame, &muted), 0);
    EXPECT_GT(frame.samples_per_channel_, 0u);
    const int16_t* data = frame.data();
    // Covers the samples of all channels, not just those of the first.
    EXPECT_TRUE(std::all_of(data, data + frame.samples_per_channel_ * frame.num_channels_,
                            [](int16_t v) { return v == 0; }));
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
  };
  // One payload makes the decoder report an error, the other makes it return more samples than the
  // jitter buffer asked for. Both must surface as the same failed call.
  const Case cases[] = {
      {"decoder error", ScriptedDecoder::Payload(ScriptedDecoder::kError, 320, 0)},
      {"more than asked", ScriptedDecoder::Payload(ScriptedDecoder::kSpeechFrame, 0xFFFF, 7)},
  };
  for (const Case& c : cases) {
    AcmSendFixture f;
    ASSERT_TRUE(f.acm->RegisterReceiveCodec(100, neteq_test::FakeFormat(16000, 16000)));
    RTPHeader header;
    header.payloadType = 100;
    header.ssrc = 7;
    const std::vector<uint8_t> good = ScriptedDecoder::Payload(ScriptedDecoder::kSpeechFrame, 320, 50);
    // Five good packets of 20 ms come first, so playout is running normally when the bad sixth one
    // is reached.
    for (uint16_t k = 0; k < 5; ++k) {
      header.sequenceNumber = k;
      header.timestamp = k * 320u;
      ASSERT_EQ(f.acm->IncomingPacket(good.data(), good.size(), header), 0) << c.what;
    }
    header.sequenceNumber = 5;
    header.timestamp = 5 * 320u;
    ASSERT_EQ(f.acm->IncomingPacket(c.payload.data(), c.payload.size(), header), 0) << c.what;
    AcmLogSink sink;
    AudioFrame frame;
    bool muted = false;
    int failures = 0;
    int calls = 0;
    // The loop ends at the first failure. `calls` is incremented after that failing round as well,
    // so it includes the failed call. 14 calls cover 140 ms, more than the 120 ms inserted.
    for (int i = 0; i < 14 && failures == 0; ++i, ++calls) {
      if (f.acm->PlayoutData10Ms(-1, &frame, &muted) != 0) ++failures;
      f.clock.AdvanceTimeMilliseconds(10);
    }
    EXPECT_EQ(failures, 1) << c.what;
    EXPECT_TRUE(sink.Saw("AcmReceiver::GetAudio - NetEq Failed.")) << c.what;
    EXPECT_TRUE(sink.Saw("PlayoutData failed, RecOut Failed")) << c.what;
    // The failed call is not counted as a playout call.
    webrtc::AudioDecodingCallStats stats;
    f.acm->GetDecodingCallStatistics(&stats);
    // One less than the calls made: the statistics are updated for the calls that succeeded.
    EXPECT_EQ(stats.calls_to_neteq, calls - 1) << c.what;
  }
}

// Once warm, a steady stream allocates nothing per 10 ms: not the packet's
// copy, its frames or the jitter buffer's arrival records on insertion, and
// nothing on playout. One 20 ms packet every other call, as a sender paces
// them; the count runs past the jitter buffer's 10 s logging period.
TEST(AudioCodingModuleReceive, SteadyStreamAllocatesNothingOnceWarm) {
  struct Case {
    const char* what;
    // Passed on as the NetEq version, so the same stream is measured on both jitter buffer
    // implementations.
    int generation;
    bool g711;            // PCMU (two 10 ms frames a packet), else L16 at 16 kHz (one frame)
    size_t payload_bytes;  // 20 ms
    uint32_t timestamp_step;
  };
  const Case cases[] = {
      {"L16, generation 0", 0, false, 640, 320},
      {"PCMU, generation 0", 0, true, 160, 160},
      {"L16, generation 1", 1, false, 640, 320},
      {"PCMU, generation 1", 1, true, 160, 160},
  };
  // The shipped decoders by format, as a channel registers them.
  class Factory final : public webrtc::AudioDecoderFactory {
   public:
    // Adds PCMU to the formats the L16 factory knows; both methods have to agree on what is
    // supported.
    bool IsSupportedDecoder(const SdpAudioFormat& format) override {
      return format.name == "PCMU" || l16_.IsSupportedDecoder(format);
    }
    std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
        const SdpAudioFormat& format, std::optional<webrtc::AudioCodecPairId> id) override {
      if (format.name == "PCMU") return std::make_unique<webrtc::AudioDecoderPcmU>(1);
      return l16_.MakeAudioDecoder(format, id);
    }

   private:
    webrtc::L16DecoderFactory l16_;
  };
  for (const Case& c : cases) {
    webrtc::SimulatedClock clock(1'000'000);
    webrtc::AudioCodingModuleConfig config;
    config.clock = &clock;
    config.neteq_config.neteq_version = c.generation;
    config.decoder_factory = std::make_shared<Factory>();
    AudioCodingModuleImpl acm(config);
    const int pt = c.g711 ? 0 : 108;
    ASSERT_TRUE(acm.RegisterReceiveCodec(pt, c.g711 ? SdpAudioFormat("PCMU", 8000, 1)
                                                    : SdpAudioFormat("L16", 16000, 1)))
        << c.what;
    std::vector<uint8_t> payload(c.payload_bytes);
    // A varying byte pattern, so the decoded audio is not silence or a constant, which could lead
    // playout along a simpler path.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    RTPHeader header;
    header.payloadType = static_cast<uint8_t>(pt);
    header.ssrc = 1;
    AudioFrame frame;
    bool muted = false;
    uint64_t k = 0;
    bool ok = true;
    auto step = [&] {
      // Packets hold 20 ms and playout takes 10 ms, so inserting on even steps keeps the buffer
      // level steady.
      if (k % 2 == 0) {
        header.sequenceNumber = static_cast<uint16_t>(k / 2);
        // k / 2 is the packet number: step 6 inserts packet 3, which for L16 is stamped 960.
        header.timestamp = static_cast<uint32_t>(k / 2 * c.timestamp_step);
        // As on the send side, the call stands before `&& ok` so that it is made even after a
        // failure.
        ok = acm.IncomingPacket(payload.data(), payload.size(), header) == 0 && ok;
      }
      ok = acm.PlayoutData10Ms(-1, &frame, &muted) == 0 && ok;
      clock.AdvanceTimeMilliseconds(10);
      ++k;
    };
    // Ten simulated seconds let buffers, histories and lists reach their final size before
    // counting starts.
    for (int i = 0; i < 1000; ++i) step();
    testing_alloc::startCountingThisThread();
    for (int i = 0; i < 1200; ++i) step();
    // Counting stops before the first expectation, since a failing one would build messages and
    // allocate.
    const long allocations = testing_alloc::stopCounting();
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(allocations, 0) << c.what;
    // Decoded speech came out all along, not concealment.
    webrtc::AudioDecodingCallStats stats;
    acm.GetDecodingCallStatistics(&stats);
    // There are 2200 playout calls in all, so at most a small share, such as the start, may be
    // something other than normal decoding.
    EXPECT_GT(stats.decoded_normal, 2000) << c.what;
  }
}

// ---------------------------------------------------------------------------
// QuantileDelayEstimator, as the delay manager configures it: quantile 0.97,
// forget factor 0.9993, start forget weight 2, no interval.

constexpr int kAcmQuantileQ30 = 1041529569;
// 0.9993 * 32768 = 32745.06, cut to an integer; the quantile above is 0.97 * 2^30 in the same
// manner.
constexpr int kAcmForgetQ15 = 32745;

// Buckets are 20 ms wide and the estimate is the upper edge of the bucket found: 45 ms falls into
// bucket 2 and gives 60. 2000 and 70000 lie beyond the last bucket and are not registered, so 120
// is what the freshly reset histogram yields by itself.
TEST(QuantileDelayEstimator, FirstDelayAfterResetAndBucketEdges) {
  webrtc::neteq1::TickTimer timer;
  struct Case {
    int delay_ms;
    int estimate_ms;
  };
  for (const Case& c : {Case{0, 20}, Case{19, 20}, Case{20, 40}, Case{45, 60}, Case{1999, 2000},
                        Case{2000, 120}, Case{70000, 120}}) {
    webrtc::neteq1::QuantileDelayEstimator estimator(&timer, kAcmQuantileQ30, kAcmForgetQ15, 2,
                                                     std::nullopt);
    estimator.Update(900);  // a history the reset must wipe
    estimator.Reset();
    // After a reset there is no estimate until the next Update, not even a default one.
    EXPECT_FALSE(estimator.GetOptimalDelayMs().has_value());
    estimator.Update(c.delay_ms);
    ASSERT_TRUE(estimator.GetOptimalDelayMs().has_value()) << c.delay_ms;
    EXPECT_EQ(*estimator.GetOptimalDelayMs(), c.estimate_ms) << c.delay_ms;
    // Registered or not, the histogram's mass stays whole.
    int64_t sum = 0;
    // The bucket weights are fractions in Q30, so together they must make 2^30, which stands for
    // 1. Rounding in the updates must not let that sum drift.
    for (int w : estimator.histogram().buckets()) sum += w;
    EXPECT_EQ(sum, int64_t{1} << 30) << c.delay_ms;
  }
}

TEST(QuantileDelayEstimator, DropsDelaysBeyondTheLastBucketButRecomputes) {
  webrtc::neteq1::TickTimer timer;
  webrtc::neteq1::QuantileDelayEstimator estimator(&timer, kAcmQuantileQ30, kAcmForgetQ15, 2,
                                                   std::nullopt);
  estimator.Reset();
  // Alternates between the first and the last bucket. With far more than 3 percent of the weight
  // in the last one, the 0.97 quantile lies there, at 2000.
  for (int i = 0; i < 50; ++i) estimator.Update(i % 2 == 0 ? 0 : 1999);
  const std::vector<int> before = estimator.histogram().buckets();
  const int estimate = *estimator.GetOptimalDelayMs();
  // 2000 / 20 is bucket 100, one past the last index 99. The update may neither write there nor
  // age the other buckets.
  estimator.Update(2000);
  EXPECT_EQ(estimator.histogram().buckets(), before);
  EXPECT_EQ(*estimator.GetOptimalDelayMs(), estimate);
  EXPECT_EQ(estimate, 2000);
}

TEST(QuantileDelayEstimator, SeededDelaysKeepTheEstimateInRange) {
  webrtc::neteq1::TickTimer timer;
  webrtc::neteq1::QuantileDelayEstimator estimator(&timer, kAcmQuantileQ30, kAcmForgetQ15, 2,
                                                   std::nullopt);
  estimator.Reset();
  uint32_t state = 1012;
  for (int i = 0; i < 3000; ++i) {
    // Unsigned overflow wraps by definition, so the sequence is the same on every platform.
    state = state * 1664525u + 1013904223u;
    // Drops the low bits, which repeat quickly in such a generator. Values reach 3999, so about
    // half of the delays exceed the last bucket and take the path that registers nothing.
    estimator.Update(static_cast<int>((state >> 8) % 4000));
    const int estimate = *estimator.GetOptimalDelayMs();
    ASSERT_GE(estimate, 20);
    ASSERT_LE(estimate, 2000);
    // The estimate is a bucket edge, hence a multiple of 20 between 20 for the first bucket and
    // 2000 for the hundredth.
    ASSERT_EQ(estimate % 20, 0);
  }
}

TEST(QuantileDelayEstimator, IntervalRegistersOnlyTheOldPeak) {
  webrtc::neteq1::TickTimer timer;
  // One tick stands for 10 ms, so the argument has to be a multiple of 10.
  auto advance = [&](int ms) {
    for (int i = 0; i < ms / 10; ++i) timer.Increment();
  };
  webrtc::neteq1::QuantileDelayEstimator estimator(&timer, kAcmQuantileQ30, kAcmForgetQ15, 2, 500);
  estimator.Reset();
  estimator.Update(100);  // starts the interval, 100 is the peak
  advance(490);
  estimator.Update(300);
  advance(10);  // exactly 500 ms: still inside
  estimator.Update(50);
  // Three updates have come in, but none lies past the interval, so nothing is in the histogram
  // yet.
  EXPECT_FALSE(estimator.GetOptimalDelayMs().has_value());
  advance(10);
  estimator.Update(40);  // registers the peak 300, not 40
  ASSERT_TRUE(estimator.GetOptimalDelayMs().has_value());
  // The peak of 300 ms falls into bucket 15, whose upper edge is 16 * 20 = 320.
  EXPECT_EQ(*estimator.GetOptimalDelayMs(), 320);
  // The next interval started at that update and has 40 as its peak.
  advance(510);
  estimator.Update(1500);
  // 40 ms belongs to bucket 2. Its weight shows that the second interval registered its peak of 40
  // and not the 1500 that closed it.
  EXPECT_EQ(estimator.histogram().buckets()[2] > estimator.histogram().buckets()[3], true);

  estimator.Reset();
  EXPECT_FALSE(estimator.GetOptimalDelayMs().has_value());
  // The reset also drops the running interval, so this delay opens a new one instead of completing
  // the old.
  estimator.Update(60);  // a new timer after the reset
  EXPECT_FALSE(estimator.GetOptimalDelayMs().has_value());

  // With an interval of 0 the elapsed time still has to exceed it, so at least one tick must pass
  // before anything is registered.
  webrtc::neteq1::QuantileDelayEstimator zero(&timer, kAcmQuantileQ30, kAcmForgetQ15, 2, 0);
  zero.Reset();
  zero.Update(500);
  zero.Update(600);  // the same tick: nothing registered
  EXPECT_FALSE(zero.GetOptimalDelayMs().has_value());
  timer.Increment();
  zero.Update(0);
  ASSERT_TRUE(zero.GetOptimalDelayMs().has_value());
  // The peak of the two delays in the same tick was 600, in bucket 30, whose upper edge is 620.
  // The 0 that closed the interval only opens the next.
  EXPECT_EQ(*zero.GetOptimalDelayMs(), 620);
}

// ---------------------------------------------------------------------------
// AcmLoopback: one module sends, the other receives through its jitter
// buffer; 10 ms steps of a simulated clock, packets delivered at once.

class AcmLoopbackLink final : public webrtc::AudioPacketizationCallback {
 public:
  explicit AcmLoopbackLink(AudioCodingModuleImpl* receiver) : receiver_(receiver) {}
  // Delivers inside the sender's call, without loss or delay, so any delay measured later comes
  // from the receiving side. The frame type is kept for the DTX test, as the RTP header does not
  // carry it.
  int32_t SendData(webrtc::AcmFrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                   const uint8_t* payload, size_t payload_size, int64_t /*capture_time_ms*/,
                   const webrtc::RTPFragmentationHeader* /*fragmentation*/,
                   const AudioFrameHandleInfo* /*handle_info*/) override {
    RTPHeader header;
    header.payloadType = payload_type;
    // Numbers the packets as they are handed over, so the receiver sees no gaps in the sequence.
    header.sequenceNumber = seq_++;
    header.timestamp = timestamp;
    header.ssrc = 0x5EED;
    frame_types.push_back(frame_type);
    return receiver_->IncomingPacket(payload, payload_size, header);
  }
  std::vector<webrtc::AcmFrameType> frame_types;

 private:
  AudioCodingModuleImpl* const receiver_;
  uint16_t seq_ = 100;
};

struct AcmLoopbackFixture {
  // Both modules read the same clock, so sending and playout advance together. The receiver must
  // exist before the link that points to it.
  AcmLoopbackFixture() : clock(10'000'000) {
    webrtc::AudioCodingModuleConfig config;
    config.clock = &clock;
    config.decoder_factory = std::make_shared<neteq_test::TestDecoderFactory>();
    sender = std::make_unique<AudioCodingModuleImpl>(config);
    receiver = std::make_unique<AudioCodingModuleImpl>(config);
    link = std::make_unique<AcmLoopbackLink>(receiver.get());
    sender->RegisterTransportCallback(link.get());
  }
  // Sends `input` in 10 ms frames at `rate` and plays out as many frames
  // at the same rate; returns the played samples.
  std::vector<int16_t> Run(const std::vector<int16_t>& input, int rate) {
    const size_t block = static_cast<size_t>(rate / 100);
    std::vector<int16_t> output;
    output.reserve(input.size());
    AudioFrame in;
    AudioFrame out;
    bool muted = false;
    // Stops before an incomplete last block, so the output is shorter than the input unless the
    // length is a multiple of 10 ms.
    for (size_t k = 0; k + block <= input.size(); k += block) {
      // The sample index serves as timestamp, so it advances by exactly one block per frame and
      // the sender sees no jump.
      in.UpdateFrame(static_cast<uint32_t>(k), input.data() + k, block, rate,
                     AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
      EXPECT_GE(sender->Add10MsData(in, nullptr), 0);
      // Playout runs from the first step on, even before a packet has arrived, so the output stays
      // aligned with the input up to a constant delay once settled.
      EXPECT_EQ(receiver->PlayoutData10Ms(rate, &out, &muted), 0);
      EXPECT_EQ(out.samples_per_channel_, block);
      output.insert(output.end(), out.data(), out.data() + block);
      clock.AdvanceTimeMilliseconds(10);
    }
    return output;
  }
  webrtc::SimulatedClock clock;
  std::unique_ptr<AudioCodingModuleImpl> sender;
  std::unique_ptr<AudioCodingModuleImpl> receiver;
  std::unique_ptr<AcmLoopbackLink> link;
};

TEST(AcmLoopback, L16PlaysBackTheInputSampleForSampleAfterSettling) {
  AcmLoopbackFixture f;
  ASSERT_EQ(f.sender->RegisterSendCodec(acmCodec(108, "L16", 16000, 320, 1, 256000)), 0);
  webrtc::AudioDecoderPcm16B l16(16000, 1);
  ASSERT_EQ(f.receiver->RegisterExternalReceiveCodec(108, &l16, 16000, 1, "L16"), 0);
  // Noise does not repeat, so a run of equal samples singles out one delay; a tone would match at
  // each of its periods.
  const std::vector<int16_t> input = fakes::toS16(fakes::makeWhiteNoise(16000 * 3, 3000.0, 1012));
  const std::vector<int16_t> output = f.Run(input, 16000);
  ASSERT_EQ(output.size(), input.size());
  // Find the delay over the settled second, then demand every sample.
  const size_t from = 16000 * 2;
  std::optional<size_t> delay;
  // Tries delays up to 3200 samples, 200 ms. The comparison starts at sample 32000, so n - d
  // cannot drop below zero.
  for (size_t d = 0; d <= 16000 / 5 && !delay; ++d) {
    bool equal = true;
    // 64 equal samples are enough to propose a delay; the loop further down then verifies it over
    // the whole last second.
    for (size_t n = from; n < from + 64 && equal; ++n) equal = output[n] == input[n - d];
    if (equal) delay = d;
  }
  ASSERT_TRUE(delay.has_value());
  // The jitter buffer holds audio back, so a delay of 0 would mean that the comparison is not
  // looking at the playout path.
  EXPECT_GT(*delay, 0u);
  size_t mismatches = 0;
  for (size_t n = from; n < output.size(); ++n)
    mismatches += output[n] != input[n - *delay] ? 1 : 0;
  EXPECT_EQ(mismatches, 0u) << "delay " << *delay;
}

// The delay at which `output` repeats `input` best over [from, to): the
// smallest squared error.
size_t acmBestDelay(const std::vector<int16_t>& input, const std::vector<int16_t>& output,
                    size_t from, size_t to, size_t max_delay) {
  // Requires `from` to be at least `max_delay`, because n - d is unsigned and would wrap.
  size_t best = 0;
  // A negative value marks that no delay has been tried yet, since a sum of squares cannot be
  // negative.
  double best_error = -1;
  for (size_t d = 0; d <= max_delay; ++d) {
    double error = 0;
    for (size_t n = from; n < to; ++n) {
      const double e = static_cast<double>(output[n]) - input[n - d];
      error += e * e;
    }
    // The strict comparison keeps the smallest delay among equals. That matters for a tone: 440 Hz
    // at 8 kHz repeats every 200 samples, so several delays fit equally well.
    if (best_error < 0 || error < best_error) {
      best_error = error;
      best = d;
    }
  }
  return best;
}

// Signal power over error power in dB, with `reference` shifted by `delay`. As in acmBestDelay,
// `from` must not be below the delay.
double acmSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
                size_t from, size_t to, size_t delay) {
  double signal = 0, noise = 0;
  for (size_t n = from; n < to; ++n) {
    const double x = reference[n - delay];
    const double e = static_cast<double>(test[n]) - x;
    signal += x * x;
    noise += e * e;
  }
  // The lower bound on the noise avoids a division by zero when the two signals are identical; the
  // result is then a very large but finite number.
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The range must not be empty, since its length is the divisor.
double acmRms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t n = from; n < to; ++n) sum += static_cast<double>(x[n]) * x[n];
  return std::sqrt(sum / static_cast<double>(to - from));
}

#ifdef ZP_HAVE_SPANDSP
TEST(AcmLoopback, PcmuMatchesADirectG711RoundTrip) {
  AcmLoopbackFixture f;
  ASSERT_EQ(f.sender->RegisterSendCodec(acmCodec(0, "PCMU", 8000, 160, 1, 64000)), 0);
  webrtc::AudioDecoderPcmU pcmu(1);
  ASSERT_EQ(f.receiver->RegisterExternalReceiveCodec(0, &pcmu, 8000, 1, "PCMU"), 0);
  const std::vector<int16_t> input = fakes::toS16(fakes::makeTone(440, 8000, 8000 * 3, 9000.0));
  const std::vector<int16_t> output = f.Run(input, 8000);
  std::vector<int16_t> direct(input.size());
  // Runs the same input through the companding of an independent library, sample by sample, which
  // gives the quality G.711 allows without modules or jitter buffer.
  for (size_t n = 0; n < input.size(); ++n) direct[n] = ulaw_to_linear(linear_to_ulaw(input[n]));
  const size_t from = 8000 * 2;
  // Searches over 800 samples, 100 ms, with delays up to 200 ms, starting after two seconds when
  // playout has settled.
  const size_t delay = acmBestDelay(input, output, from, from + 800, 1600);
  const double loopback_snr = acmSnrDb(input, output, from, output.size(), delay);
  const double direct_snr = acmSnrDb(input, direct, from, direct.size(), 0);
  // Checks the yardstick first: if the direct round trip were poor, agreeing with it would mean
  // little.
  EXPECT_GT(direct_snr, 30.0);
  // The whole path may cost no more than a tenth of a dB against the direct conversion, so
  // concealment or time stretching in the measured second would show.
  EXPECT_NEAR(loopback_snr, direct_snr, 0.1) << "delay " << delay;
}
#endif

TEST(AcmLoopback, DtxPausesSendSidsAndPlayComfortNoiseOfTheirLevel) {
  AcmLoopbackFixture f;
  ASSERT_EQ(f.sender->RegisterSendCodec(acmCodec(0, "PCMU", 8000, 160, 1, 64000)), 0);
  ASSERT_EQ(f.sender->SetVAD(true, true, 3), 0);
  webrtc::AudioDecoderPcmU pcmu(1);
  ASSERT_EQ(f.receiver->RegisterExternalReceiveCodec(0, &pcmu, 8000, 1, "PCMU"), 0);
  // The receiver needs a decoder for comfort noise as well, or the SIDs sent in the pause would be
  // refused as an unregistered type.
  ASSERT_TRUE(f.receiver->RegisterReceiveCodec(13, SdpAudioFormat("CN", 8000, 1)));
  const fakes::SpeechLikeSignal speech = fakes::makeSpeechLike(8000, 2, 1000, 12000.0, 1012);
  // Noise 30 dB below the speech gives the pause a level of its own, which the SIDs can describe
  // and the last checks can measure.
  const std::vector<int16_t> input = fakes::toS16(fakes::addNoiseAtSnr(speech.samples, 30.0, 1013));
  const std::vector<int16_t> output = f.Run(input, 8000);
  // Each 20 ms packet: the gap between the phrases is sent as SIDs, the
  // phrases as speech.
  const auto packet_of = [](size_t sample) { return sample / 160; };
  // A sample position is turned into an index into this list by dividing by 160, which relies on
  // one callback for each 20 ms of input.
  const auto& types = f.link->frame_types;
  // 2400 samples are 300 ms, during which the detector may still report speech after the phrase
  // has ended.
  const size_t gap_begin = speech.phrases[0].second + 2400;  // past the hangover
  const size_t gap_end = speech.phrases[1].first;
  size_t sids = 0, speech_in_gap = 0;
  for (size_t p = packet_of(gap_begin); p < packet_of(gap_end) && p < types.size(); ++p) {
    sids += types[p] == webrtc::kAcmAudioFrameCN ? 1 : 0;
    speech_in_gap += types[p] == webrtc::kAcmAudioFrameSpeech ? 1 : 0;
  }
  // Not every packet in the gap has to be a SID, as some may carry nothing, but none may be
  // speech.
  EXPECT_GT(sids, 0u);
  EXPECT_EQ(speech_in_gap, 0u);
  // Looks 800 samples, 100 ms, into the second phrase, which gives the detector time to switch
  // back to speech.
  const size_t resumed = packet_of(speech.phrases[1].first + 800);
  ASSERT_LT(resumed, types.size());
  EXPECT_EQ(types[resumed], webrtc::kAcmAudioFrameSpeech);
  // The comfort noise played during the gap has the gap's level within a
  // factor of two.
  const double sent_level = acmRms(input, gap_begin, gap_end - 800);
  // Starts 1600 samples, 200 ms, later than the input range, so that the playout delay does not
  // pull the end of the phrase into the measurement.
  const double played_level = acmRms(output, gap_begin + 1600, gap_end);
  EXPECT_GT(played_level, sent_level / 2) << sent_level;
  EXPECT_LT(played_level, sent_level * 2) << sent_level;
  webrtc::AudioDecodingCallStats stats;
  f.receiver->GetDecodingCallStatistics(&stats);
  // Both kinds of playout must have occurred: a matching level alone could also come from plain
  // decoding or concealment.
  EXPECT_GT(stats.decoded_cng, 0);
  EXPECT_GT(stats.decoded_normal, 0);
}

}  // namespace
