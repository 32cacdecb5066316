// The jitter buffer end to end, in both generations: configuration,
// insertion, 10 ms output with its operations, and seeded packet traces, all
// on a simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commons/diag/trace_recorder.h"
#include "fakes/packet_trace.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/neteq/neteq.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_impl.h"
#include "webrtc/modules/audio_coding/neteq/neteq_impl.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/neteq_dsp_signals.h"
#include "webrtc/neteq_harness.h"
#include "webrtc/neteq_test_codecs.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using neteq_test::Harness;
using neteq_test::kPt80;
using neteq_test::kPtCn;
using neteq_test::kPtDtmf;
using neteq_test::kPtFake;
using neteq_test::kPtL16;
using neteq_test::kPtL16At48k;
using neteq_test::kPtSplit;
using neteq_test::kPtStereo;
using neteq_test::L16Bytes;
using neteq_test::L16Stream;
using neteq_test::NetEqE2eFactory;
using neteq_test::NetEqE2eLogSink;
using webrtc::AudioFrame;
using webrtc::NetEq;
using webrtc::NetEqWrapper;
using webrtc::RTPHeader;
using webrtc::SdpAudioFormat;

std::string GenName(const testing::TestParamInfo<int>& info) {
  return "Gen" + std::to_string(info.param);
}

// The fixtures hold no state; they group the tests by theme, and their parameter is the generation
// under test, 0 or 1. Tests written with plain TEST pick the generation themselves.
class NetEqConfig : public testing::TestWithParam<int> {};
class NetEqInsert : public testing::TestWithParam<int> {};
class NetEqGetAudio : public testing::TestWithParam<int> {};
class NetEqOperations : public testing::TestWithParam<int> {};
class NetEqTrace : public testing::TestWithParam<int> {};

// ---------------------------------------------------------------------------
// Configuration

TEST(NetEqConfig, VersionPicksTheGeneration) {
  // Only version 1 selects generation 1. Other values, here 2 and -1, fall back to generation 0
  // instead of failing. The harness is there just to lend its clock.
  for (const auto& [version, generation] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 0}, {-1, 0}}) {
    Harness h(0);
    NetEq::Config config;
    config.neteq_version = version;
    NetEqWrapper wrapper(config, &h.clock, std::make_shared<NetEqE2eFactory>());
    EXPECT_EQ(wrapper.generation(), generation) << version;
  }
}

TEST_P(NetEqConfig, UnsupportedRateFallsBackTo8000WithItsLine) {
  NetEqE2eLogSink sink;
  // The sink has to be in place before the harness is built, because the rate is checked during
  // construction.
  rtc::addRtcLogSink(&sink, rtc::kRtcLogError);
  NetEq::Config config;
  config.sample_rate_hz = 44100;
  Harness h(GetParam(), config);
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(sink.Saw("Sample rate 44100 Hz not supported. Changing to 8000 Hz.")) << sink.lines.size();
  EXPECT_EQ(h.neteq->last_output_sample_rate_hz(), 8000);
  ASSERT_EQ(h.Pull(), 0);
  EXPECT_EQ(h.frame.sample_rate_hz_, 8000);
  // 10 ms at the fallback rate of 8000 Hz.
  EXPECT_EQ(h.frame.samples_per_channel_, 80u);
}

TEST(NetEqConfig, AccelerationPercents) {
  struct Case {
    int percent;
    int factor;
    bool disabled;
  };
  // The factor is 100 minus the percentage, so 40 gives 60. A percentage above 100 is clamped, so
  // 150 gives 0 just as 100 does. Zero percent does not merely give factor 100 but also sets the
  // disabled flag.
  for (const Case c : {Case{0, 100, true}, Case{100, 0, false}, Case{150, 0, false}, Case{40, 60, false}}) {
    NetEq::Config config;
    config.acceleration_percent = c.percent;
    Harness h(0, config);
    h.WithImpl([&](auto& impl) {
      EXPECT_EQ(impl.AccelerateFactorForTest(), c.factor) << c.percent;
      EXPECT_EQ(impl.AccelerationDisabledForTest(), c.disabled) << c.percent;
    });
  }
}

TEST_P(NetEqConfig, MaximumDelayAbove10000IsRefused) {
  Harness h(GetParam());
  EXPECT_FALSE(h.neteq->SetMaximumDelay(10001));
  EXPECT_TRUE(h.neteq->SetMaximumDelay(10000));
  EXPECT_FALSE(h.neteq->SetMinimumDelay(10001, false, false));
  // The call runs in both generations, but its result counts only in generation 1. Generation 0
  // accepts values above the limit, as GenerationStubs shows with 20000.
  EXPECT_FALSE(h.neteq->SetBaseMinimumDelayMs(10001) && GetParam() == 1);
}

// Pins what each generation answers to calls that only the other one carries out, so that callers
// of the shared interface can rely on those answers.
TEST(NetEqConfig, GenerationStubs) {
  Harness g0(0);
  Harness g1(1);
  EXPECT_EQ(g0.neteq->GetBaseMinimumDelayMs(), -1);
  EXPECT_TRUE(g0.neteq->SetBaseMinimumDelayMs(20000));
  EXPECT_EQ(g1.neteq->MuteRemoteFromTimestamp(1234), 0);
  EXPECT_EQ(g1.neteq->UnmuteRemoteFromTimestamp(1234), 0);
  EXPECT_FALSE(g1.neteq->AdjustAudioAcceleration(50));
  EXPECT_FALSE(g1.neteq->AdjustAudioDeceleration(50));
  EXPECT_EQ(g1.neteq->EnableStablePlayout(true), 0);
  EXPECT_EQ(g1.neteq->SetMaximumTargetDelay(100), 0);
  EXPECT_EQ(g1.neteq->CurrentDelayMs(), 0);
  EXPECT_TRUE(g1.neteq->SetBaseMinimumDelayMs(100));
  EXPECT_EQ(g1.neteq->GetBaseMinimumDelayMs(), 100);
  // The odd start value shows whether the call writes its outputs. Generation 1 leaves them alone,
  // so a caller has to initialise them.
  int current = -7, max = -7;
  g1.neteq->PacketBufferStatistics(&current, &max);
  EXPECT_EQ(current, -7);
  EXPECT_EQ(g0.neteq->GetOperationsAndState().current_buffer_size_ms, 0u);
}

TEST_P(NetEqConfig, PlayoutTimestampEmptyBeforeFirstPacketAndDuringComfortNoise) {
  Harness h(GetParam());
  EXPECT_FALSE(h.neteq->GetPlayoutTimestamp());
  ASSERT_EQ(h.Pull(), 0);
  EXPECT_FALSE(h.neteq->GetPlayoutTimestamp());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
  for (size_t k = 0; k < 10; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    h.Pull();
    h.Pull();
  }
  const std::optional<uint32_t> ts = h.neteq->GetPlayoutTimestamp();
  ASSERT_TRUE(ts);
  // The playout point lies within the sent stream, behind its newest packet.
  EXPECT_LE(static_cast<int32_t>(*ts - s.Ts(0)), static_cast<int32_t>(10 * 320));
  // The difference is taken as a signed 32-bit number, so the comparison also holds when the RTP
  // timestamp wraps. Ten packets of 320 samples bound it by 3200.
  EXPECT_GE(static_cast<int32_t>(*ts - s.Ts(0)), 0);
  // A SID frame after the speech: comfort noise, no playout timestamp.
  const std::vector<uint8_t> sid = {40, 10, 20, 30};
  ASSERT_EQ(h.Insert(kPtCn, s.Seq(10), s.Ts(10), sid), 0);
  bool saw_cng = false;
  // 600 ms of pulls, enough to play out the speech still buffered before the SID frame takes
  // effect. The timestamp is checked only on frames marked as comfort noise.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(h.Pull(), 0);
    if (h.frame.speech_type_ == AudioFrame::kCNG) {
      saw_cng = true;
      EXPECT_FALSE(h.neteq->GetPlayoutTimestamp());
    }
  }
  EXPECT_TRUE(saw_cng);
}

TEST(NetEqConfig, TextFormsNameTheGenerationAndKeepTheKeyOrder) {
  NetEq::Config config;
  EXPECT_NE(config.ToString().find(", neteq_version=M78,"), std::string::npos);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(config.ToString().rfind("sample_rate_hz=16000, enable_post_decode_vad=false", 0), 0u);
  config.neteq_version = 1;
  EXPECT_NE(config.ToString().find(", neteq_version=M95,"), std::string::npos);
  // The plain text leaves the minimum delay out, while the JSON form below contains it.
  EXPECT_EQ(config.ToString().find("min_delay_ms"), std::string::npos);
  const std::string json = config.ToJson();
  const std::vector<std::string> keys = {
      "sample_rate_hz", "enable_post_decode_vad", "max_packets_in_buffer", "max_delay_ms",
      "min_delay_ms", "enable_fast_accelerate", "acceleration_percent", "deceleration_percent",
      "enable_muted_state", "enable_rtx_handling", "for_test_no_time_stretching",
      "target_level_optimization", "aqm_voice_threshold", "max_target_delay_ms", "neteq_version"};
  size_t at = 0;
  for (const std::string& key : keys) {
    // Each search starts where the previous key was found, so a key out of order is not found. The
    // quotes and the colon in the pattern keep a key from matching as a part of a longer one.
    const size_t found = json.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << json;
    at = found;
  }
  EXPECT_NE(json.find("\"enable_post_decode_vad\":false"), std::string::npos);
  // The closing brace in the pattern shows that the generation is the last entry.
  EXPECT_NE(json.find("\"neteq_version\":1}"), std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// ---------------------------------------------------------------------------
// Insertion

TEST_P(NetEqInsert, EmptyPayloadIsRefusedAndChangesNothing) {
  Harness h(GetParam());
  EXPECT_EQ(h.neteq->InsertPacket(Harness::Header(kPtL16, 1, 0), {}, 0), -1);
  EXPECT_FALSE(h.neteq->GetPlayoutTimestamp());
  h.WithImpl([](auto& impl) { EXPECT_TRUE(impl.PacketBufferForTest().Empty()); });
  // The same sequence number and timestamp are accepted afterwards, so the refused packet left no
  // trace that would make this one look like a duplicate.
  EXPECT_EQ(h.Insert(kPtL16, 1, 0, std::vector<uint8_t>(640, 0)), 0);
}

TEST(NetEqInsert, PayloadType80DuplicatesByTopBit) {
  Harness h(0);
  h.neteq->RegisterPayloadType(kPt80, neteq_test::FakeFormat(16000, 16000));
  // A one-byte payload is accepted and dropped.
  EXPECT_EQ(h.Insert(kPt80, 1, 640, {0x01}), 0);
  h.WithImpl([](auto& impl) { EXPECT_TRUE(impl.PacketBufferForTest().Empty()); });
  const std::vector<uint8_t> plain = {0x00, 0x01, 0x40, 7};
  // Differs from the plain payload in the top bit of the first byte only, which is what tells the
  // two halves of one timestamp apart.
  const std::vector<uint8_t> flagged = {0x80, 0x01, 0x40, 7};
  EXPECT_EQ(h.Insert(kPt80, 2, 1280, plain), 0);
  size_t after_first = 0;
  h.WithImpl([&](auto& impl) { after_first = impl.PacketBufferForTest().NumPacketsInBuffer(); });
  EXPECT_EQ(after_first, 1u);
  // The same timestamp and top bit again: a duplicate.
  EXPECT_EQ(h.Insert(kPt80, 3, 1280, plain), 0);
  // The repeated packet has a new sequence number and is still dropped: timestamp and top bit
  // decide, not the sequence number.
  h.WithImpl([&](auto& impl) { EXPECT_EQ(impl.PacketBufferForTest().NumPacketsInBuffer(), 1u); });
  // The other half (top bit set) is taken in, merged with its partner.
  EXPECT_EQ(h.Insert(kPt80, 4, 1280, flagged), 0);
  h.WithImpl([&](auto& impl) {
    ASSERT_EQ(impl.PacketBufferForTest().NumPacketsInBuffer(), 1u);
    const auto* p = impl.PacketBufferForTest().PeekNextPacket();
    ASSERT_NE(p, nullptr);
    // The merged payload holds both halves and two more bytes, 2 + 4 + 4 = 10. The number of
    // buffered packets therefore stays at one.
    EXPECT_EQ(p->payload.size(), 2u + plain.size() + flagged.size());
  });
}

TEST_P(NetEqInsert, SsrcChangeFlushesOnlyInGeneration0) {
  Harness h(GetParam());
  L16Stream s(std::vector<int16_t>(320, 100));
  for (size_t k = 0; k < 3; ++k) ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  // A DTMF event goes to the event buffer and not to the packet buffer. It is there to show
  // whether the SSRC change empties both.
  ASSERT_EQ(h.neteq->InsertPacket(Harness::Header(kPtDtmf, s.Seq(3), s.Ts(3)),
                                  std::vector<uint8_t>{5, 10, 0, 160}, 0),
            0);
  ASSERT_EQ(h.Insert(kPtL16, s.Seq(4), s.Ts(4), s.Payload(4), 0x9999), 0);
  h.WithImpl([&](auto& impl) {
    // Generation 0 flushes and keeps only the packet with the new SSRC. Generation 1 keeps the
    // three earlier audio packets as well, which makes four.
    const size_t expected = GetParam() == 0 ? 1u : 4u;
    EXPECT_EQ(impl.PacketBufferForTest().NumPacketsInBuffer(), expected);
    EXPECT_EQ(impl.DtmfBufferForTest().Length(), GetParam() == 0 ? 0u : 1u);
  });
}

TEST_P(NetEqInsert, DtmfOnlyPacketFillsTheEventBufferOnly) {
  Harness h(GetParam());
  // The four bytes are the event number, the volume with its flag bits, and the duration in
  // network order: event 5 with a duration of 160.
  EXPECT_EQ(h.Insert(kPtDtmf, 1, 1000, {5, 10, 0, 160}), 0);
  h.WithImpl([](auto& impl) {
    EXPECT_EQ(impl.DtmfBufferForTest().Length(), 1u);
    EXPECT_TRUE(impl.PacketBufferForTest().Empty());
  });
  // Malformed events are refused.
  EXPECT_EQ(h.Insert(kPtDtmf, 2, 1000, {5, 10}), -1);
  // The size is right here, but event 99 lies outside the range of DTMF events. The packet before
  // it fails for being shorter than four bytes.
  EXPECT_EQ(h.Insert(kPtDtmf, 3, 1000, {99, 10, 0, 160}), -1);
}

TEST_P(NetEqInsert, FlushOnCodecChangeSwitchesTheRate) {
  Harness h(GetParam());
  L16Stream s(std::vector<int16_t>(320, 100));
  for (size_t k = 0; k < 5; ++k) ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  h.WithImpl([](auto& impl) { EXPECT_EQ(impl.FsHzForTest(), 16000); });
  // 1920 bytes are 960 samples, 20 ms at 48 kHz. The timestamp is multiplied by three because the
  // RTP clock of this format runs three times as fast.
  ASSERT_EQ(h.Insert(kPtL16At48k, s.Seq(5), s.Ts(5) * 3, std::vector<uint8_t>(1920, 0)), 0);
  h.WithImpl([](auto& impl) {
    // The rate changes on insertion, before any audio is pulled. The five 16 kHz packets are gone
    // from the buffer, leaving the new one.
    EXPECT_EQ(impl.FsHzForTest(), 48000);
    EXPECT_EQ(impl.PacketBufferForTest().NumPacketsInBuffer(), 1u);
  });
  ASSERT_EQ(h.Pull(), 0);
  EXPECT_EQ(h.frame.samples_per_channel_, 480u);
}

TEST_P(NetEqInsert, BadInputNeverCrashes) {
  Harness h(GetParam());
  const std::vector<std::vector<uint8_t>> payloads = {
      {}, {0}, {0xFF, 0xFF, 0xFF}, {0x80, 0, 0, 0, 0}, std::vector<uint8_t>(3000, 0xAB)};
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (int round = 0; round < 40; ++round) {
    for (uint8_t pt : {kPtL16, kPtDtmf, kPtCn, kPtFake, uint8_t{127}, uint8_t{0}}) {
      for (const auto& p : payloads) {
        // The result is ignored, as many of these packets are rightly refused. The SSRC follows
        // the lowest bit of the sequence number, so it changes back and forth in the rounds that
        // step by one.
        h.neteq->InsertPacket(Harness::Header(pt, seq, ts, 0x1000u + (seq & 1)), p, ts);
        // Every third round jumps by half the sequence number range, where newer and older can no
        // longer be told apart. The timestamp does the same in every fifth round.
        seq = static_cast<uint16_t>(seq + (round % 3 == 0 ? 0x8000 : 1));
        ts += round % 5 == 0 ? 0x80000000u : 320;
      }
      // The type is removed halfway through, when packets of it may still be waiting in the
      // buffer.
      if (round == 20) h.neteq->RemovePayloadType(kPtL16);
    }
    for (int i = 0; i < 3; ++i) {
      // A frame is 10 ms, or the call failed and left it muted (a decoder
      // that answered fewer samples than its packet claimed).
      // A decoder error still plays concealment and reports -1.
      if (h.Pull() == 0 || !h.frame.muted()) {
        // 10 ms is a hundredth of the rate: 160 samples at 16000 Hz, 480 at 48000 Hz.
        EXPECT_EQ(h.frame.samples_per_channel_ * 100, static_cast<size_t>(h.frame.sample_rate_hz_));
      }
    }
  }
}

// A stereo L16 payload of one sample: fewer samples than channels.
TEST_P(NetEqInsert, PayloadShorterThanItsChannelsKeepsTheFrameLength) {
  Harness h(GetParam());
  std::vector<int16_t> stereo(640, 200);
  for (uint16_t k = 0; k < 20; ++k) {
    // Every third packet, starting with k = 1, has two bytes: one 16-bit sample for two channels.
    // Divided by the channel count that is zero samples per channel.
    const std::vector<uint8_t> payload =
        k % 3 == 1 ? std::vector<uint8_t>{0x01, 0x02} : L16Bytes(stereo.data(), stereo.size());
    ASSERT_EQ(h.Insert(kPtStereo, k, k * 320u, payload), 0);
    h.Pull();
    h.Pull();
    // The decoder frame length must not take over the zero from the short packet, since it
    // describes the length of a frame for later decisions.
    h.WithImpl([](auto& impl) { EXPECT_GT(impl.DecoderFrameLengthForTest(), 0u); });
    EXPECT_EQ(h.frame.num_channels_, 2u);
  }
}

// ---------------------------------------------------------------------------
// Output

TEST_P(NetEqGetAudio, MutedAfterLongExpansionWithTheTimestampAdvancing) {
  NetEq::Config config;
  config.enable_muted_state = true;
  Harness h(GetParam(), config);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
  for (size_t k = 0; k < 10; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    h.Pull();
    h.Pull();
  }
  bool muted_seen = false;
  uint32_t last_ts = 0;
  // Five seconds without packets, long enough for the concealment to fade out and the muted state
  // to begin.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(h.Pull(), 0);
    if (h.last_muted) {
      if (muted_seen) {
        // The first muted frame has nothing to be compared with. After it, each muted frame has to
        // advance by the 160 samples it stands for, although no audio is produced.
        EXPECT_EQ(h.frame.timestamp_ - last_ts, 160u);
      }
      muted_seen = true;
      last_ts = h.frame.timestamp_;
      EXPECT_TRUE(h.frame.muted());
      EXPECT_EQ(h.frame.samples_per_channel_, 160u);
    }
  }
  EXPECT_TRUE(muted_seen);
}

TEST_P(NetEqGetAudio, StereoVadSeesTheDownmix) {
  NetEq::Config config;
  config.enable_post_decode_vad = true;
  Harness h(GetParam(), config);
  std::vector<int16_t> stereo(640);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<int16_t>((i * 97) % 4000);
  int vad_length = 0;
  for (uint16_t k = 0; k < 10; ++k) {
    ASSERT_EQ(h.Insert(kPtStereo, k, k * 320u, L16Bytes(stereo.data(), stereo.size())), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(h.Pull(), 0);
      // The maximum over all pulls is kept, because a 20 ms packet serves two pulls and not every
      // pull decodes something.
      h.WithImpl([&](auto& impl) { vad_length = std::max(vad_length, impl.LastVadLengthForTest()); });
    }
  }
  EXPECT_EQ(h.frame.num_channels_, 2u);
  // Generation 0 downmixes to mono (half the interleaved count).
  EXPECT_EQ(vad_length, GetParam() == 0 ? 320 : 640);
}

TEST(NetEqGetAudio, Generation1PrebufferingGivesMutedFramesInMode14) {
  NetEq::Config config;
  // Prebuffering holds the playout back until enough audio has been gathered; the maximum delay
  // set below is in milliseconds.
  config.prebuffer = 1;
  config.prebuffer_max_delay = 100;
  Harness h(1, config);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
  int silent = 0;
  for (size_t k = 0; k < 20; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(h.Pull(), 0);
      // While the buffer fills, pulls succeed and packets are accepted, but the frames are muted.
      if (h.neteq->last_mode() == 14) {
        ++silent;
        EXPECT_TRUE(h.last_muted);
      }
    }
  }
  // At 20 ms per packet the buffered audio passes 100 ms after six packets,
  // before twice the 100 ms has passed.
  EXPECT_GE(silent, 8);
  // Twenty pulls are 200 ms, twice the configured maximum delay, which is the longest the wait may
  // take.
  EXPECT_LE(silent, 20);
  // The wait has to be over by the end, so the upper bound is not met merely because the loop
  // stopped.
  EXPECT_NE(h.neteq->last_mode(), 14);
}

TEST_P(NetEqGetAudio, SampleRateAndChannelsSizes) {
  Harness h(GetParam());
  h.WithImpl([](auto& impl) {
    // Calls the engine directly, without any packet, to check how the buffer sizes follow from
    // rate and channels. 480 samples are 10 ms at 48 kHz and 1440 are 30 ms, both counted per
    // channel.
    impl.SetSampleRateAndChannelsForTest(48000, 2);
    EXPECT_EQ(impl.OutputSizeSamplesForTest(), 480u);
    EXPECT_EQ(impl.DecoderFrameLengthForTest(), 1440u);
    EXPECT_EQ(impl.SyncBufferLengthForTest(), 51840u);
    EXPECT_EQ(impl.DecodedBufferLengthForTest(), 11520u);
  });
}

TEST_P(NetEqGetAudio, GetAudioBeforeAnyPacketPlaysSilence) {
  Harness h(GetParam());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(h.Pull(), 0);
    EXPECT_EQ(h.frame.samples_per_channel_, 160u);
    // Silence before the first packet does not advance the timestamp, as there is no stream yet
    // for it to follow.
    EXPECT_EQ(h.frame.timestamp_, 0u);
  }
}

// ---------------------------------------------------------------------------
// Decoding and operations

TEST_P(NetEqOperations, DecoderWithoutResultIsExpanded) {
  Harness h(GetParam());
  using neteq_test::ScriptedDecoder;
  for (uint16_t k = 0; k < 5; ++k) {
    // Five good packets give 100 ms of audio to play before the failing one is reached.
    ASSERT_EQ(h.Insert(kPtFake, k, k * 320u, ScriptedDecoder::Payload(ScriptedDecoder::kSpeechFrame, 320, 50)), 0);
  }
  ASSERT_EQ(h.Insert(kPtFake, 5, 5 * 320u, ScriptedDecoder::Payload(ScriptedDecoder::kError, 320, 0)), 0);
  NetEqE2eLogSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  bool failed = false;
  // The good audio covers ten pulls, so 14 leave some room for the delay before the error. The
  // loop ends at the first failing pull, whose mode is then looked at.
  for (int i = 0; i < 14 && !failed; ++i) {
    if (h.Pull() != 0) {
      failed = true;
      // Mode 1 is expansion: the failing pull returns an error, but the operation that ran was
      // concealment.
      EXPECT_EQ(h.neteq->last_mode(), 1);
    }
  }
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(sink.Saw("Decode error"));
  // The decoder reports failure without giving a code, and the log has a wording of its own for
  // that case.
  EXPECT_TRUE(sink.Saw("Decoder error (no error code)"));
}

TEST_P(NetEqOperations, SixtyMsPacketSplitIntoTwentyMsFrames) {
  Harness h(GetParam());
  std::vector<int16_t> samples(960);
  // Each sample equals its position, so a missing, repeated or swapped frame breaks the steps of
  // one that are checked at the end.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i);
  ASSERT_EQ(h.Insert(kPtSplit, 7, 10000, L16Bytes(samples.data(), samples.size())), 0);
  // The split happens on insertion: 60 ms at 16 kHz are 960 samples, which become three packets of
  // 320 before anything is decoded.
  h.WithImpl([](auto& impl) { EXPECT_EQ(impl.PacketBufferForTest().NumPacketsInBuffer(), 3u); });
  std::vector<std::vector<uint32_t>> decoded;
  std::vector<int16_t> out;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(h.Pull(), 0);
    // Lists what the last pull decoded. A 20 ms frame serves two pulls, so some of the six entries
    // are empty and the sizes have to add up to three.
    decoded.push_back(h.neteq->LastDecodedTimestamps());
    const auto s = h.Samples();
    out.insert(out.end(), s.begin(), s.end());
  }
  // One 20 ms frame per extraction: the third frame is 40 ms after the first
  // and never continues an extraction of the first.
  size_t frames = 0;
  for (const auto& d : decoded) {
    EXPECT_LE(d.size(), 1u);
    frames += d.size();
  }
  EXPECT_EQ(frames, 3u);
  // The decoded ramp comes out in order.
  const auto start = std::find(out.begin(), out.end(), int16_t{100});
  ASSERT_NE(start, out.end());
  // Only the part from 100 to 900 is compared. Near its two ends the ramp meets silence or
  // concealment, where samples may be blended.
  for (auto it = start; it + 1 != out.end() && *it < 900; ++it) EXPECT_EQ(*(it + 1), *it + 1);
}

TEST_P(NetEqOperations, ComfortNoiseWithoutDecoderExpands) {
  Harness h(GetParam());
  // The type is registered by the harness and taken away here, so the engine no longer has a
  // decoder for it.
  h.neteq->RemovePayloadType(kPtCn);
  // A CN packet of an unregistered type is refused; playout goes on.
  EXPECT_EQ(h.Insert(kPtCn, 1, 0, {40, 1, 2}), -1);
  ASSERT_EQ(h.Pull(), 0);
  EXPECT_EQ(h.frame.samples_per_channel_, 160u);
}

TEST_P(NetEqOperations, FirstDecodeCallbackRunsOnceUntilFlush) {
  Harness h(GetParam());
  int calls = 0;
  // The counter is captured by reference and outlives the pulls that can run the callback.
  h.neteq->SetFirstDecodedCallback([&calls] { ++calls; });
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000, 8000));
  for (size_t k = 0; k < 10; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    h.Pull();
    h.Pull();
  }
  EXPECT_EQ(calls, 1);
  // The flush arms the callback again, without registering it anew. The next decoded packet brings
  // the count to two, and the packets after it do not raise it further.
  h.neteq->FlushBuffers();
  for (size_t k = 10; k < 14; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    h.Pull();
    h.Pull();
  }
  EXPECT_EQ(calls, 2);
}

TEST(NetEqOperations, ConcealmentMode1PrebuffersWithAFade) {
  NetEq::Config config;
  // Generation 0 with concealment mode 1 reports its prebuffering as mode 13, unlike the mode 14
  // of generation 1 tested above.
  config.plc_mode = 1;
  config.prebuffer = 1;
  config.prebuffer_max_delay = 60;
  Harness h(0, config);
  L16Stream s(std::vector<int16_t>(320, 3000));
  std::vector<int> modes;
  for (size_t k = 0; k < 10; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(h.Pull(), 0);
      modes.push_back(h.neteq->last_mode());
      if (h.neteq->last_mode() == 13) {
        // No step in the faded-out audio is larger than the fade allows.
        const auto x = h.Samples();
        EXPECT_LT(neteq_dsp_test::MaxStep(x.data(), x.size()), 3001);
      }
    }
  }
  EXPECT_NE(std::find(modes.begin(), modes.end(), 13), modes.end());
  // Mode 13 is temporary: by the last pull the playout has to be in normal mode.
  EXPECT_EQ(modes.back(), 0);
}

// ---------------------------------------------------------------------------
// Scripted streams and traces

// The voiced source, played back: returns the output of `frames` pulls with
// packets inserted as `arrive(k)` says (the 10 ms tick of arrival, or -1 for
// a lost packet).
struct ScriptRun {
  // With 16 kHz mono each tick adds 160 samples here and one entry to each of the other two lists.
  // Tick t therefore covers the samples from t * 160 on, and modes and types share the index t.
  std::vector<int16_t> out;
  std::vector<int> modes;
  std::vector<AudioFrame::SpeechType> types;
};

template <class Arrive>
ScriptRun RunScript(Harness& h, const L16Stream& s, size_t packets, int ticks, Arrive arrive,
                    uint8_t pt = kPtL16) {
  // Several packets may fall on one tick. Equal keys keep the order in which they were added, so a
  // burst goes in by ascending packet index.
  std::multimap<int, size_t> schedule;
  for (size_t k = 0; k < packets; ++k) {
    const int tick = arrive(k);
    // A negative tick leaves the packet out, which is how a loss is made. A packet scheduled at or
    // after `ticks` is never inserted either.
    if (tick >= 0) schedule.emplace(tick, k);
  }
  ScriptRun run;
  for (int t = 0; t < ticks; ++t) {
    // The packets of a tick are inserted before its pull, so audio arriving on a tick is already
    // available to it.
    auto range = schedule.equal_range(t);
    for (auto it = range.first; it != range.second; ++it) {
      EXPECT_EQ(h.Insert(pt, s.Seq(it->second), s.Ts(it->second), s.Payload(it->second)), 0);
    }
    EXPECT_EQ(h.Pull(), 0);
    const auto x = h.Samples();
    run.out.insert(run.out.end(), x.begin(), x.end());
    run.modes.push_back(h.neteq->last_mode());
    run.types.push_back(h.frame.speech_type_);
  }
  // The harness is kept by the caller, so its state can still be inspected and a second script can
  // go on with the same stream.
  return run;
}

TEST_P(NetEqTrace, SteadyArrivalPlaysTheSentSamplesExactly) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 6, 8000));
  // 300 packets arriving every second tick cover 600 ticks, more than the 500 pulled, so the
  // stream does not run dry before the end.
  const ScriptRun run = RunScript(h, s, 300, 500, [](size_t k) { return static_cast<int>(2 * k); });
  // The first two seconds are left for the delay to settle. From then on every pull has to be in
  // normal mode, otherwise the samples could not match exactly.
  for (size_t i = 200; i < run.modes.size(); ++i) ASSERT_EQ(run.modes[i], 0) << i;
  // Find the delay from the first block after settling, then every later
  // sample equals the sent one.
  const size_t at = 200 * 160;
  size_t delay = 0;
  bool found = false;
  for (size_t d = 0; d <= at && !found; ++d) {
    // Looks for the smallest shift d at which one 10 ms block of the output equals the source. The
    // shift stops at `at`, so the position in the source never becomes negative.
    if (std::equal(run.out.begin() + at, run.out.begin() + at + 160, s.signal.begin() + (at - d))) {
      delay = d;
      found = true;
    }
  }
  ASSERT_TRUE(found);
  // One block could match by chance in a periodic signal; the whole remaining output at a single
  // constant shift cannot hide a lost or stretched sample.
  for (size_t i = at; i < run.out.size(); ++i) ASSERT_EQ(run.out[i], s.signal[i - delay]) << i;
}

TEST_P(NetEqTrace, OneLostPacketIsExpandedThenMerged) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  const ScriptRun run = RunScript(h, s, 150, 280, [](size_t k) { return k == 100 ? -1 : static_cast<int>(2 * k); });
  // Packet 100 would arrive at tick 200. The search starts at tick 150 so that concealment from
  // the start of the stream is not taken for it.
  const auto expand = std::find(run.modes.begin() + 150, run.modes.end(), 1);
  ASSERT_NE(expand, run.modes.end());
  // Mode 2, the merge, is searched from the expansion onwards, because only that order shows the
  // return from concealed to decoded audio.
  const auto merge = std::find(expand, run.modes.end(), 2);
  EXPECT_NE(merge, run.modes.end());
  EXPECT_EQ(run.types[static_cast<size_t>(expand - run.modes.begin())], AudioFrame::kPLC);
}

TEST_P(NetEqTrace, BurstIsAcceleratedAndStarvationStretched) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 6, 8000));
  // Steady, then 400 ms without packets, whose 20 packets arrive together,
  // then steady again.
  const ScriptRun run = RunScript(h, s, 260, 560, [](size_t k) {
    // Packets 0 to 99 arrive up to tick 198. Packets 100 to 119 belong to ticks 200 to 238 but all
    // come at tick 240, together with packet 120, which is on time.
    if (k < 100) return static_cast<int>(2 * k);
    if (k < 120) return 240;
    return static_cast<int>(2 * k);
  });
  // Modes 3 and 4 both count as acceleration. Ticks before the burst are left out.
  const bool accelerated = std::any_of(run.modes.begin() + 240, run.modes.end(),
                                       [](int m) { return m == 3 || m == 4; });
  EXPECT_TRUE(accelerated);
  // Back near the target, far below the 400 ms the burst brought.
  EXPECT_LT(h.neteq->FilteredCurrentDelayMs(), h.neteq->TargetDelayMs() + 60);

  // Starvation: packets a little slower than real time for a while.
  Harness slow(GetParam());
  const ScriptRun stretched = RunScript(slow, s, 200, 600, [](size_t k) {
    if (k < 20) return static_cast<int>(k == 0 ? 0 : 2 * k);
    // One more tick of delay for every four packets: packet 24 arrives at tick 49 instead of 48.
    // Four packets carry 80 ms but take 90 ms to arrive, so the buffer drains slowly.
    return static_cast<int>(2 * k + (k - 20) / 4);
  });
  // Modes 6 and 7 both count as stretching, which gains time before the buffer runs empty.
  const bool preemptive = std::any_of(stretched.modes.begin(), stretched.modes.end(),
                                      [](int m) { return m == 6 || m == 7; });
  EXPECT_TRUE(preemptive);
}

TEST_P(NetEqTrace, ComfortNoiseThenNormal) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  RunScript(h, s, 50, 100, [](size_t k) { return static_cast<int>(2 * k); });
  // The SID frame takes the place of packet 50 in the stream, with the next sequence number and
  // timestamp.
  ASSERT_EQ(h.Insert(kPtCn, s.Seq(50), s.Ts(50), {50, 10, 20}), 0);
  int cng = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(h.Pull(), 0);
    if (h.frame.speech_type_ == AudioFrame::kCNG) ++cng;
  }
  // Of the 40 pulls fewer than ten may go to the speech that was still buffered; the comfort noise
  // has to last for all the rest.
  EXPECT_GT(cng, 30);
  L16Stream later = s;
  later.first_seq = static_cast<uint16_t>(s.Seq(51));
  // The 40 pulls of noise are 400 ms, or 20 packets of 20 ms. Speech therefore resumes at the
  // timestamp of position 70, while the sequence number only goes on from 50 to 51, as nothing was
  // sent in between.
  later.first_ts = s.Ts(70);
  const ScriptRun run = RunScript(h, later, 30, 60, [](size_t k) { return static_cast<int>(2 * k); });
  EXPECT_EQ(run.types.back(), AudioFrame::kNormalSpeech);
  EXPECT_EQ(run.modes.back(), 0);
}

TEST_P(NetEqTrace, DtmfIsOverdubbedAtItsFrequencies) {
  Harness h(GetParam());
  // The audio stream is silent, so a tone in the output can come only from the DTMF events.
  L16Stream s(std::vector<int16_t>(320, 0));
  std::vector<int16_t> out;
  for (size_t k = 0; k < 60; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    if (k >= 20 && k < 40) {
      // Event 5 (770 Hz + 1336 Hz) from packet 20 on, growing duration.
      const uint16_t duration = static_cast<uint16_t>((k - 19) * 320);
      // All reports of one event carry the timestamp of its start, s.Ts(20). A new timestamp would
      // begin a new event instead of prolonging this one.
      ASSERT_EQ(h.neteq->InsertPacket(Harness::Header(kPtDtmf, s.Seq(k), s.Ts(20)),
                                      std::vector<uint8_t>{5, 10, static_cast<uint8_t>(duration >> 8),
                                                           static_cast<uint8_t>(duration & 0xFF)},
                                      0),
                0);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(h.Pull(), 0);
      const auto x = h.Samples();
      out.insert(out.end(), x.begin(), x.end());
    }
  }
  // Somewhere in the output lies 100 ms of the tone.
  bool found = false;
  // The window is 1600 samples long and moves by one 10 ms frame. It resolves about 10 Hz, which
  // the tolerance of 15 Hz allows for.
  for (size_t at = 0; at + 1600 <= out.size() && !found; at += 160) {
    const double low = neteq_dsp_test::PeakHz(out.data() + at, 1600, 16000, 600, 1000);
    const double high = neteq_dsp_test::PeakHz(out.data() + at, 1600, 16000, 1100, 1600);
    const double level = neteq_dsp_test::MagnitudeAt(out.data() + at, 1600, 16000, 770);
    // Both tones of the pair must peak in the same window. The level check is needed because a
    // peak search gives some frequency even for near silence.
    if (std::abs(low - 770) <= 15 && std::abs(high - 1336) <= 15 && level > 100) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_P(NetEqTrace, CodecSwitchAndStereo) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 2, 8000));
  RunScript(h, s, 50, 100, [](size_t k) { return static_cast<int>(2 * k); });
  EXPECT_EQ(h.frame.sample_rate_hz_, 16000);
  // 48 kHz from here on.
  std::vector<int16_t> tone(960);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(3000 * std::sin(i * 0.05));
  for (size_t k = 0; k < 30; ++k) {
    // The sequence numbers go on from the first stream while the timestamps start afresh and grow
    // by 960, which is 20 ms at 48 kHz.
    ASSERT_EQ(h.Insert(kPtL16At48k, s.Seq(50 + k), 1000000u + static_cast<uint32_t>(k * 960),
                       L16Bytes(tone.data(), tone.size())),
              0);
    ASSERT_EQ(h.Pull(), 0);
    ASSERT_EQ(h.Pull(), 0);
  }
  EXPECT_EQ(h.frame.sample_rate_hz_, 48000);
  EXPECT_EQ(h.frame.samples_per_channel_, 480u);
  // The reported rate has to follow the stream, not stay at the one the engine was configured
  // with.
  EXPECT_EQ(h.neteq->last_output_sample_rate_hz(), 48000);

  Harness st(GetParam());
  std::vector<int16_t> stereo(640);
  for (size_t i = 0; i < 320; ++i) {
    stereo[2 * i] = static_cast<int16_t>(i * 10);
    // The right channel is the negative of the left, so each pair of output samples can be checked
    // without knowing the delay.
    stereo[2 * i + 1] = static_cast<int16_t>(-static_cast<int>(i) * 10);
  }
  for (uint16_t k = 0; k < 50; ++k) {
    ASSERT_EQ(st.Insert(kPtStereo, k, k * 320u, L16Bytes(stereo.data(), stereo.size())), 0);
    ASSERT_EQ(st.Pull(), 0);
    ASSERT_EQ(st.Pull(), 0);
  }
  EXPECT_EQ(st.frame.num_channels_, 2u);
  const auto x = st.Samples();
  // The relation holds only if every operation treats both channels alike and none shifts one
  // channel against the other.
  for (size_t i = 0; i < 160; ++i) EXPECT_EQ(x[2 * i], -x[2 * i + 1]) << i;
}

// 10 minutes of a seeded trace: 20 ms L16 packets at 16 kHz, 5 % loss,
// +-40 ms of jitter. Each packet's samples carry its index.
TEST_P(NetEqTrace, TenMinuteTrace) {
  fakes::PacketTraceConfig config;
  // The seed fixes the losses and the jitter, so a failure can be repeated.
  config.seed = 90;
  config.packets = 30000;
  config.loss_percent = 5;
  config.jitter_mean_ms = 40;
  const std::vector<fakes::TracePacket> trace = fakes::makePacketTrace(config);
  Harness h(GetParam());
  // Neighbouring packets differ by 8, and the largest value, 100 + 8 * 3999 = 32092, still fits
  // into 16 bits. Values repeat after 4000 packets, or 80 seconds, far beyond the 50 packets
  // searched below.
  auto value = [](uint32_t index) { return static_cast<int16_t>(100 + 8 * (index % 4000)); };
  std::vector<int64_t> arrival(config.packets, -1);
  for (const auto& p : trace) {
    // Keeps the first arrival of each packet, should the trace deliver one twice. Packets that do
    // not occur in the trace stay at -1, which marks them as lost.
    if (arrival[p.send_index] < 0) arrival[p.send_index] = p.arrival_ms;
  }
  const int64_t start = trace.front().arrival_ms;
  size_t next = 0;
  int64_t last_seen = -1;  // highest packet index heard so far
  // Each run of concealed frames, as the packet heard before it and the
  // first packet heard after it.
  std::vector<std::pair<int64_t, int64_t>> runs;
  bool in_run = false;
  size_t frames = 0;
  for (int64_t now = start; now < start + 600000; now += 10) {
    // Hands over everything that has arrived by now, in the order of arrival. Jitter can put a
    // later packet before an earlier one.
    while (next < trace.size() && trace[next].arrival_ms <= now) {
      const auto& p = trace[next++];
      std::vector<int16_t> samples(320, value(p.send_index));
      ASSERT_EQ(h.Insert(kPtL16, p.sequence_number, p.timestamp, L16Bytes(samples.data(), 320)), 0);
    }
    ASSERT_EQ(h.Pull(), 0);
    ++frames;
    ASSERT_EQ(h.frame.samples_per_channel_, 160u);
    ASSERT_EQ(h.frame.sample_rate_hz_, 16000);
    const auto x = h.Samples();
    if (h.frame.speech_type_ == AudioFrame::kPLC || h.frame.speech_type_ == AudioFrame::kPLCCNG) {
      // Concealment before the first packet has been heard does not open a run, since there is no
      // packet before it to name.
      if (!in_run && last_seen >= 0) {
        in_run = true;
        runs.emplace_back(last_seen, -1);
        // The packet due next had not arrived before this frame was asked for.
        const size_t due = static_cast<size_t>(last_seen + 1);
        if (due < arrival.size() && arrival[due] >= 0) {
          // A packet that came less than 10 ms before is let through. If it arrived at 1005,
          // concealing at 1010 passes because 1015 > 1010, but concealing at 1020 does not.
          EXPECT_GT(arrival[due] + 10, now) << "packet " << due << " concealed after arriving";
        }
      }
      continue;
    }
    // Looks for the lowest index after the last one heard. The window of 50 packets, one second of
    // audio, lets the search step over losses without reaching repeated values.
    for (int64_t k = last_seen + 1; k <= last_seen + 50 && k < static_cast<int64_t>(arrival.size()); ++k) {
      if (k < 0) continue;
      const auto hits = std::count(x.begin(), x.end(), value(static_cast<uint32_t>(k)));
      // 20 of the 160 samples are enough, because a frame can hold the end of one packet and the
      // start of the next, or a blend with concealment.
      if (hits >= 20) {
        last_seen = k;
        if (in_run) {
          // Closes the run with the first packet heard after it. A run that is still open at the
          // end keeps -1.
          runs.back().second = k;
          in_run = false;
        }
        break;
      }
    }
  }
  EXPECT_EQ(frames, 60000u);
  // Every lost packet between two played ones lies inside a concealment run.
  size_t lost = 0, concealed = 0;
  // Stops short of the last packet heard, so that every loss looked at has played audio on both
  // sides of it.
  for (int64_t k = 1; k + 1 < last_seen; ++k) {
    if (arrival[static_cast<size_t>(k)] >= 0) continue;
    ++lost;
    const bool inside = std::any_of(runs.begin(), runs.end(), [k](const auto& run) {
      // Strictly between its two ends; an open run counts as reaching to the end. One run may
      // cover several losses in a row.
      return run.first < k && (run.second < 0 || run.second > k);
    });
    if (inside) ++concealed;
  }
  // Five percent of 30000 packets is about 1500. The bound makes sure that the comparison below
  // does not pass for lack of losses.
  EXPECT_GT(lost, 1000u);
  EXPECT_EQ(concealed, lost);
}

// The instantiations run only the TEST_P cases, once for each generation; the plain TESTs with the
// same suite names run once.
INSTANTIATE_TEST_SUITE_P(Generations, NetEqConfig, testing::Values(0, 1), GenName);
INSTANTIATE_TEST_SUITE_P(Generations, NetEqInsert, testing::Values(0, 1), GenName);
INSTANTIATE_TEST_SUITE_P(Generations, NetEqGetAudio, testing::Values(0, 1), GenName);
INSTANTIATE_TEST_SUITE_P(Generations, NetEqOperations, testing::Values(0, 1), GenName);
INSTANTIATE_TEST_SUITE_P(Generations, NetEqTrace, testing::Values(0, 1), GenName);

// Generation 1's controller with every packet arrival it is told of kept.
class ArrivalRecordingController final : public webrtc::neteq1::NetEqController {
 public:
  using Arrivals = std::vector<webrtc::neteq1::PacketArrivedInfo>;
  ArrivalRecordingController(std::unique_ptr<NetEqController> inner,
                             std::shared_ptr<Arrivals> arrivals)
      : inner_(std::move(inner)), arrivals_(std::move(arrivals)) {}
  std::optional<int> PacketArrived(int fs_hz, bool should_update_stats,
                                   const webrtc::neteq1::PacketArrivedInfo& info) override {
    // Keeps a copy before passing the call on, so the list holds exactly what the engine reported,
    // in order of insertion.
    arrivals_->push_back(info);
    return inner_->PacketArrived(fs_hz, should_update_stats, info);
  }
  // Everything from here on only forwards to the wrapped controller, so the engine decides as it
  // would without the recorder. A method added to the interface has to be forwarded too, or the
  // recorder would change the behaviour under test.
  void Reset() override { inner_->Reset(); }
  void SoftReset() override { inner_->SoftReset(); }
  webrtc::neteq1::Operations GetDecision(const webrtc::neteq1::NetEqStatus& status,
                                         bool* reset_decoder) override {
    return inner_->GetDecision(status, reset_decoder);
  }
  void RegisterEmptyPacket() override { inner_->RegisterEmptyPacket(); }
  void SetSampleRate(int fs_hz, size_t size) override { inner_->SetSampleRate(fs_hz, size); }
  bool SetMaximumDelay(int ms) override { return inner_->SetMaximumDelay(ms); }
  bool SetMinimumDelay(int ms) override { return inner_->SetMinimumDelay(ms); }
  bool SetBaseMinimumDelay(int ms) override { return inner_->SetBaseMinimumDelay(ms); }
  int GetBaseMinimumDelay() const override { return inner_->GetBaseMinimumDelay(); }
  bool CngRfc3389On() const override { return inner_->CngRfc3389On(); }
  bool CngOff() const override { return inner_->CngOff(); }
  void SetCngOff() override { inner_->SetCngOff(); }
  void ExpandDecision(webrtc::neteq1::Operations operation) override {
    inner_->ExpandDecision(operation);
  }
  void AddSampleMemory(int32_t value) override { inner_->AddSampleMemory(value); }
  int TargetLevelMs() const override { return inner_->TargetLevelMs(); }
  int UnlimitedTargetLevelMs() const override { return inner_->UnlimitedTargetLevelMs(); }
  void NotifyMutedState() override { inner_->NotifyMutedState(); }
  bool PeakFound() const override { return inner_->PeakFound(); }
  int GetFilteredBufferLevel() const override { return inner_->GetFilteredBufferLevel(); }
  void set_sample_memory(int32_t value) override { inner_->set_sample_memory(value); }
  size_t noise_fast_forward() const override { return inner_->noise_fast_forward(); }
  size_t packet_length_samples() const override { return inner_->packet_length_samples(); }
  void set_packet_length_samples(size_t value) override {
    inner_->set_packet_length_samples(value);
  }
  void set_prev_time_scale(bool value) override { inner_->set_prev_time_scale(value); }

 private:
  std::unique_ptr<NetEqController> inner_;
  std::shared_ptr<Arrivals> arrivals_;
};

class ArrivalRecordingFactory final : public webrtc::neteq1::NetEqControllerFactory {
 public:
  std::unique_ptr<webrtc::neteq1::NetEqController> CreateNetEqController(
      const webrtc::neteq1::NetEqController::Config& config) const override {
    // The qualified call reaches the base class and builds the real controller; without the
    // qualifier the function would call itself.
    return std::make_unique<ArrivalRecordingController>(
        NetEqControllerFactory::CreateNetEqController(config), arrivals);
  }
  // Created together with the factory, before any controller. Every controller made by this
  // factory adds to the same list.
  std::shared_ptr<ArrivalRecordingController::Arrivals> arrivals =
      std::make_shared<ArrivalRecordingController::Arrivals>();
};

TEST(NetEqGen1Insertion, EachArrivalCarriesItsOwnDtxFlagAndTheDecoderHearsOfEveryPacket) {
  using neteq_test::ScriptedDecoder;
  webrtc::SimulatedClock clock(1000000);
  auto decoders = std::make_shared<neteq_test::TestDecoderFactory>();
  // The engine's dependencies get a plain pointer to this factory, so it is declared before them
  // and outlives the engine.
  ArrivalRecordingFactory controllers;
  NetEq::Config config;
  config.neteq_version = 1;
  webrtc::neteq1::NetEqImpl::Dependencies deps(config, &clock, decoders, &controllers);
  webrtc::neteq1::NetEqImpl neteq(config, std::move(deps));
  ASSERT_TRUE(neteq.RegisterPayloadType(kPtFake, neteq_test::FakeFormat(16000, 16000)));
  // A normal packet stays at the head of the buffer while a DTX packet and
  // another normal one arrive behind it.
  const std::vector<uint8_t> speech = ScriptedDecoder::Payload(ScriptedDecoder::kSpeechFrame, 320, 5);
  const std::vector<uint8_t> dtx = ScriptedDecoder::Payload(ScriptedDecoder::kDtx, 320, 0);
  // No audio is pulled between the insertions, so the first packet remains the next one to be
  // decoded while the others arrive.
  ASSERT_EQ(0, neteq.InsertPacket(Harness::Header(kPtFake, 1, 0), speech, 111));
  ASSERT_EQ(0, neteq.InsertPacket(Harness::Header(kPtFake, 2, 320), dtx, 222));
  ASSERT_EQ(0, neteq.InsertPacket(Harness::Header(kPtFake, 3, 640), speech, 333));
  const auto& arrivals = *controllers.arrivals;
  ASSERT_EQ(3u, arrivals.size());
  // Only the second arrival is DTX. A flag taken from the packet at the head of the buffer would
  // read false for all three.
  EXPECT_FALSE(arrivals[0].is_dtx);
  EXPECT_TRUE(arrivals[1].is_dtx);
  EXPECT_FALSE(arrivals[2].is_dtx);
  ASSERT_NE(nullptr, decoders->last_fake());
  // The notices carry each packet's own sequence number, timestamp and receive timestamp (111,
  // 222, 333), so the decoder is told of packets on arrival and not when they are decoded.
  EXPECT_EQ((std::vector<ScriptedDecoder::Notice>{{1, 0, 111, 4}, {2, 320, 222, 4}, {3, 640, 333, 4}}),
            decoders->last_fake()->notices());
}

// The insertion's trace records, by name and phase, of one packet inserted
// while the engine's category is recorded.
std::vector<std::pair<std::string, char>> InsertionTrace(int generation) {
  using zorva::commons::TraceRecorder;
  // Built before the recording starts, so that records from the construction do not take up room
  // or show in the result.
  Harness h(generation);
  EXPECT_EQ(TraceRecorder::start(256, zorva::commons::kTraceWebrtc), 1);
  const std::vector<uint8_t> speech =
      neteq_test::ScriptedDecoder::Payload(neteq_test::ScriptedDecoder::kSpeechFrame, 320, 5);
  EXPECT_EQ(0, h.Insert(kPtFake, 1, 0, speech));
  std::vector<std::pair<std::string, char>> records;
  // Captures nothing and gets the result vector through the context pointer, so it can be passed
  // as a plain function.
  auto dump = [](const TraceRecorder::Snapshot& snapshot, void* context) {
    auto* out = static_cast<std::vector<std::pair<std::string, char>>*>(context);
    // Both bounds are needed: the count of records written may exceed the capacity, and fewer
    // records than the capacity may have been made.
    for (uint32_t i = 0; i < snapshot.written && i < snapshot.capacity; ++i) {
      const auto& r = snapshot.records[i];
      const std::string name = r.name;
      // Other traced functions of the same category are skipped, so the expected list depends on
      // the insertion alone.
      if (name.find("InsertPacket") == std::string::npos) continue;
      // The phase is stored in the flags as a character code; the mask leaves 'B' for a begin and
      // 'E' for an end.
      out->emplace_back(name, static_cast<char>(r.flags & zorva::commons::kTraceFlagPhaseMask));
    }
  };
  EXPECT_TRUE(TraceRecorder::stop(dump, &records));
  return records;
}

TEST(NetEqInsertionTrace, OnlyGenerationZeroTracesItsInsertion) {
  const std::string outer =
      "int webrtc::NetEqImpl::InsertPacket(const webrtc::RTPHeader &, std::span<const uint8_t>, "
      "uint32_t)";
  const std::string inner =
      "int webrtc::NetEqImpl::InsertPacketInternal(const webrtc::RTPHeader &, "
      "std::span<const uint8_t>, uint32_t)";
  // The names are compared whole and the order counts: the inner call begins after the outer one
  // and ends before any other matching record.
  EXPECT_EQ(InsertionTrace(0), (std::vector<std::pair<std::string, char>>{
                                   {outer, 'B'}, {inner, 'B'}, {inner, 'E'}}));
  // The same insertion succeeds in generation 1 but leaves no record whose name contains
  // InsertPacket.
  EXPECT_TRUE(InsertionTrace(1).empty());
}

}  // namespace
