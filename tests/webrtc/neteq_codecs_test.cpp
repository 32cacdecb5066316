// L16 coding, the comfort-noise generator and the voice-engine services the
// jitter buffer reads: field trials, the metrics registry, decoder kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"
#include "webrtc/voice_engine/field_trial.h"
#include "webrtc/voice_engine/metrics.h"
#include "webrtc/voice_engine/rent_a_codec.h"

namespace {

using webrtc::AudioDecoderPcm16B;
using webrtc::AudioEncoderPcm16B;
using webrtc::SdpAudioFormat;

// Samples rise by 97 from -30000. The cast keeps the low 16 bits, so a long ramp wraps: sample 319
// is 943, but sample 959 would be 63023 and becomes -2513. Neighbours differ at the wrap too, so a
// shifted or swapped sample shows up in a comparison.
std::vector<int16_t> l16Ramp(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i * 97 - 30000);
  return s;
}

TEST(L16Codec, SamplesAreBigEndianBytePairs) {
  // -2 is 0xFFFE, whose two bytes differ. A round trip alone would still pass if both directions
  // swapped the bytes, so the raw bytes are checked first.
  const int16_t minus_two = -2;
  uint8_t bytes[2];
  EXPECT_EQ(webrtc::WebRtcPcm16b_Encode(&minus_two, 1, bytes), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  int16_t back = 0;
  EXPECT_EQ(webrtc::WebRtcPcm16b_Decode(bytes, 2, &back), 1u);
  EXPECT_EQ(back, -2);
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  // The 7s are markers: the second one must survive, which shows that three bytes write one sample
  // and nothing after it.
  int16_t out[2] = {7, 7};
  EXPECT_EQ(webrtc::WebRtcPcm16b_Decode(odd, 3, out), 1u);  // the last byte ignored
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], 7);
}

TEST(L16Codec, EncoderConfigurationFromACodecDescription) {
  // The threadsafe style runs each death statement in a freshly started process, so threads that
  // already exist in this one cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // At 16000 Hz a millisecond is 16 samples, so 320 samples per packet give 20 ms. The packet size
  // is per channel: two channels leave the result at 20 ms.
  const auto config = AudioEncoderPcm16B::ConfigFromCodecDescription(96, 16000, 320, 2);
  EXPECT_EQ(config.frame_size_ms, 20);
  EXPECT_EQ(config.sample_rate_hz, 16000);
  EXPECT_EQ(config.num_channels, 2u);
  EXPECT_EQ(config.payload_type, 96);
  // 330 samples are 20 ms and 10 samples over, so no whole number of milliseconds fits.
  EXPECT_DEATH(AudioEncoderPcm16B::ConfigFromCodecDescription(96, 16000, 330, 1),
               "packet_size_samples % samples_per_ms == 0");
  AudioEncoderPcm16B::Config bad;
  bad.frame_size_ms = 25;
  EXPECT_DEATH(AudioEncoderPcm16B{bad}, "Frame size must be an integer multiple of 10 ms.");
  // The frame size goes back to a valid value so that the sample rate is the only thing left to
  // trip the next check.
  bad.frame_size_ms = 20;
  bad.sample_rate_hz = 0;
  EXPECT_DEATH(AudioEncoderPcm16B{bad}, "Sample rate must be larger than 0 Hz");
}

TEST(L16Codec, EncoderCollectsBlocksIntoPackets) {
  AudioEncoderPcm16B encoder(AudioEncoderPcm16B::ConfigFromCodecDescription(96, 16000, 320, 1));
  EXPECT_EQ(encoder.Num10MsFramesInNextPacket(), 2u);
  // 16000 samples a second times 16 bits on one channel.
  EXPECT_EQ(encoder.GetTargetBitrate(), 256000);
  const auto audio = l16Ramp(320);
  rtc::Buffer out;
  // A packet needs two 10 ms blocks. The first is only stored, and zero encoded bytes tells the
  // caller that there is nothing to send yet.
  auto info = encoder.Encode(5000, std::span<const int16_t>(audio.data(), 160), &out);
  EXPECT_EQ(info.encoded_bytes, 0u);
  info = encoder.Encode(5160, std::span<const int16_t>(audio.data() + 160, 160), &out);
  EXPECT_EQ(info.encoded_bytes, 640u);
  // The packet carries the timestamp of its first block, 5000, and not that of the block that
  // completed it, 5160.
  EXPECT_EQ(info.encoded_timestamp, 5000u);
  EXPECT_EQ(info.payload_type, 96);
  EXPECT_EQ(info.encoder_type, 0);
  AudioDecoderPcm16B decoder(16000, 1);
  std::vector<int16_t> decoded(320);
  webrtc::AudioDecoder::SpeechType type;
  // 640 is the output room in bytes, while the return value counts samples: 320 samples of two
  // bytes fill the room exactly.
  EXPECT_EQ(decoder.Decode(out.data(), out.size(), 16000, 640, decoded.data(), &type), 320);
  EXPECT_EQ(type, webrtc::AudioDecoder::kSpeech);
  EXPECT_EQ(decoded, audio);
  // Reset drops a half-collected packet.
  encoder.Encode(6000, std::span<const int16_t>(audio.data(), 160), &out);
  encoder.Reset();
  // Had the block from 6000 survived the reset, this one would complete a packet and return 640
  // bytes.
  info = encoder.Encode(7000, std::span<const int16_t>(audio.data(), 160), &out);
  EXPECT_EQ(info.encoded_bytes, 0u);
}

TEST(L16Codec, LongPayloadsSplitIntoFramesThatDecodeBack) {
  AudioDecoderPcm16B decoder(16000, 1);
  const auto audio = l16Ramp(960);  // 60 ms
  std::vector<uint8_t> bytes(1920);
  webrtc::WebRtcPcm16b_Encode(audio.data(), audio.size(), bytes.data());
  auto frames = decoder.ParsePayload(rtc::Buffer(bytes.data(), bytes.size()), 1000);
  // 1920 bytes are 960 samples, or 60 ms, and come back as two frames of 480 samples. Timestamps
  // advance in samples, so the second frame starts at 1000 + 480.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].timestamp, 1000u);
  EXPECT_EQ(frames[1].timestamp, 1480u);
  std::vector<int16_t> joined;
  for (const auto& f : frames) {
    EXPECT_EQ(f.priority, 0);
    EXPECT_EQ(f.frame->Duration(), 480u);
    std::vector<int16_t> out(480);
    const auto result = f.frame->Decode(out);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->num_decoded_samples, 480u);
    joined.insert(joined.end(), out.begin(), out.end());
  }
  EXPECT_EQ(joined, audio);
  // Up to 20 ms stays whole; a 100 ms payload makes chunks of 25 ms.
  EXPECT_EQ(decoder.ParsePayload(rtc::Buffer(bytes.data(), 640), 0).size(), 1u);
  std::vector<uint8_t> long_payload(3200);
  auto chunks = decoder.ParsePayload(rtc::Buffer(long_payload.data(), 3200), 0);
  ASSERT_EQ(chunks.size(), 4u);
  // 3200 bytes are 1600 samples, cut into four chunks of 400, so the last one starts at 3 * 400.
  EXPECT_EQ(chunks[3].timestamp, 1200u);
  // A frame too small for the output area is not decoded.
  std::vector<int16_t> small(10);
  EXPECT_FALSE(frames[0].frame->Decode(small).has_value());
}

TEST(L16Codec, StereoDecodesWholeSampleFramesOnly) {
  AudioDecoderPcm16B decoder(8000, 2);
  const uint8_t payload[] = {0, 1, 0, 2, 0, 3};  // one frame and half of another
  // Duration counts samples per channel, whereas Decode below returns the total over both
  // channels: one stereo frame is 1 here and 2 there. The two trailing bytes count in neither.
  EXPECT_EQ(decoder.PacketDuration(payload, 6), 1);
  int16_t out[2] = {0, 0};
  webrtc::AudioDecoder::SpeechType type;
  EXPECT_EQ(decoder.Decode(payload, 6, 8000, sizeof(out), out, &type), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
}

TEST(L16Codec, RedundantDecodeKeepsToItsRoom) {
  // The redundant path has no duration check in front of it: the codec's own
  // room check is all that keeps it inside the output.
  AudioDecoderPcm16B decoder(8000, 1);
  const uint8_t payload[] = {0, 1, 0, 2, 0, 3};
  webrtc::AudioDecoder::SpeechType type;
  // Three samples need 6 bytes and the room is 4, so the call must fail as a whole instead of
  // decoding the part that fits. The heap array has exactly the stated size, which lets a memory
  // checker such as AddressSanitizer see a write past it.
  auto room = std::make_unique<int16_t[]>(2);
  EXPECT_EQ(decoder.DecodeRedundant(payload, 6, 8000, 2 * sizeof(int16_t), room.get(), &type), -1);
  auto enough = std::make_unique<int16_t[]>(3);
  EXPECT_EQ(decoder.DecodeRedundant(payload, 6, 8000, 3 * sizeof(int16_t), enough.get(), &type), 3);
  EXPECT_EQ(enough[2], 3);
}

TEST(L16Codec, FactorySupportsTheFourRates) {
  webrtc::L16DecoderFactory factory;
  struct Case {
    SdpAudioFormat format;
    bool supported;
  };
  // The codec name matches in either letter case. The refused entries each break one condition:
  // the rate, the channel count, the name.
  const Case cases[] = {
      {SdpAudioFormat("L16", 8000, 1), true},   {SdpAudioFormat("l16", 48000, 2), true},
      {SdpAudioFormat("L16", 44100, 1), false}, {SdpAudioFormat("L16", 16000, 0), false},
      {SdpAudioFormat("PCMU", 8000, 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(factory.IsSupportedDecoder(c.format), c.supported) << c.format.ToString();
    // The support query and the construction must agree: a refused format yields a null decoder,
    // hence the check before the decoder is used.
    auto decoder = factory.MakeAudioDecoder(c.format, std::nullopt);
    EXPECT_EQ(decoder != nullptr, c.supported) << c.format.ToString();
    if (decoder) {
      EXPECT_EQ(decoder->SampleRateHz(), c.format.clockrate_hz);
      EXPECT_EQ(decoder->Channels(), c.format.num_channels);
    }
  }
}

// ---- ComfortNoiseDecoder ------------------------------------------------------

double cngRms(webrtc::ComfortNoiseDecoder& cng, uint8_t level, int frames) {
  // The first byte is the level, the rest are reflection coefficients. 127 stands for zero, since
  // a byte b decodes to (b - 127) * 256.
  const uint8_t sid[] = {level, 127, 127, 127, 127, 127, 127, 127, 127};  // flat spectrum
  cng.UpdateSid(sid);
  std::vector<int16_t> out(160);
  double sum = 0;
  size_t n = 0;
  for (int f = 0; f < frames; ++f) {
    EXPECT_TRUE(cng.Generate(out, f == 0));
    // Only the second half is measured: with 40 frames, the last 20 give 3200 samples. At least
    // one frame is needed, or the mean divides zero by zero.
    if (f < frames / 2) continue;  // let the smoothing settle
    for (int16_t s : out) sum += static_cast<double>(s) * s;
    n += out.size();
  }
  return std::sqrt(sum / static_cast<double>(n));
}

TEST(ComfortNoiseDecoder, RefusesMoreThan640Samples) {
  webrtc::ComfortNoiseDecoder cng;
  // The fill value shows that a refused call leaves the output untouched.
  std::vector<int16_t> out(641, 5);
  EXPECT_FALSE(cng.Generate(out, true));
  EXPECT_EQ(out, std::vector<int16_t>(641, 5));
  out.resize(640);
  EXPECT_TRUE(cng.Generate(out, true));
}

TEST(ComfortNoiseDecoder, SidLevelsAndCoefficients) {
  webrtc::ComfortNoiseDecoder cng;
  EXPECT_EQ(cng.order_for_test(), 5u);
  const uint8_t loudest[] = {0};
  cng.UpdateSid(loudest);
  // 1081109975 / 2 + 1081109975 / 8
  EXPECT_EQ(cng.target_energy_for_test(), 540554987 + 135138746);
  EXPECT_EQ(cng.order_for_test(), 0u);
  const uint8_t level1[] = {1};
  cng.UpdateSid(level1);
  EXPECT_EQ(cng.target_energy_for_test(), 858756178 / 2 + 858756178 / 8);
  const uint8_t level2[] = {2};
  cng.UpdateSid(level2);
  EXPECT_EQ(cng.target_energy_for_test(), 682134279 / 2 + 682134279 / 8);
  const uint8_t level80[] = {80};
  cng.UpdateSid(level80);
  const int32_t energy80 = cng.target_energy_for_test();
  const uint8_t quieter_than_table[] = {94, 200, 100};
  cng.UpdateSid(quieter_than_table);
  const int32_t energy94 = cng.target_energy_for_test();
  const uint8_t last_entry[] = {92};
  cng.UpdateSid(last_entry);
  // Level 94 lies beyond the last table entry and gets the energy of entry 92.
  EXPECT_EQ(energy94, cng.target_energy_for_test());
  EXPECT_LT(energy94, energy80);
  // The one-byte SID also dropped the two coefficients set before it, so the longer SID is applied
  // again to read them.
  EXPECT_EQ(cng.order_for_test(), 0u);
  cng.UpdateSid(quieter_than_table);
  EXPECT_EQ(cng.order_for_test(), 2u);
  // 73 * 256 = 18688, and for the next one -27 * 256 = -6912. Coefficients past the received order
  // read as zero.
  EXPECT_EQ(cng.target_reflection_coefficient_for_test(0), (200 - 127) * 256);
  EXPECT_EQ(cng.target_reflection_coefficient_for_test(1), (100 - 127) * 256);
  EXPECT_EQ(cng.target_reflection_coefficient_for_test(2), 0);

  // Fifteen coefficients follow the level, but the order stops at 12. At that order a byte becomes
  // the high byte of a signed 16-bit value, without the 127 offset: 0x40 gives 0x4000 and 0x80
  // gives -32768. The short form would turn 0x40 into -16128.
  std::vector<uint8_t> long_sid(16, 0x80);
  long_sid[1] = 0x40;
  cng.UpdateSid(long_sid);
  EXPECT_EQ(cng.order_for_test(), 12u);
  EXPECT_EQ(cng.target_reflection_coefficient_for_test(0), 0x4000);
  EXPECT_EQ(cng.target_reflection_coefficient_for_test(11), -32768);
  cng.UpdateSid({});  // nothing to read: unchanged
  EXPECT_EQ(cng.order_for_test(), 12u);
}

TEST(ComfortNoiseDecoder, GeneratedLevelFollowsTheSidEnergy) {
  double rms[3];
  const uint8_t levels[3] = {30, 50, 70};
  for (int i = 0; i < 3; ++i) {
    // A new generator for each level keeps the smoothed state of the previous level out of the
    // measurement.
    webrtc::ComfortNoiseDecoder cng;
    rms[i] = cngRms(cng, levels[i], 40);
  }
  // 20 dB per step: about a factor of 10 in amplitude.
  EXPECT_GT(rms[0], 100.0);
  for (int i = 0; i < 2; ++i) {
    const double ratio = rms[i] / rms[i + 1];
    // An exact 20 dB step would be 10. The bounds allow roughly 15.6 to 24 dB, because the level
    // is measured on random noise.
    EXPECT_GT(ratio, 6.0) << i;
    EXPECT_LT(ratio, 16.0) << i;
  }
  // The loudest level stays a sane noise instead of wrapping around.
  webrtc::ComfortNoiseDecoder loud;
  EXPECT_GT(cngRms(loud, 0, 20), rms[0]);
}

TEST(ComfortNoiseDecoder, ResetRestartsTheSameNoise) {
  webrtc::ComfortNoiseDecoder cng;
  const uint8_t sid[] = {40, 100, 150, 127};
  std::vector<int16_t> first(160), again(160);
  cng.UpdateSid(sid);
  cng.Generate(first, true);
  cng.Reset();
  // Both runs take the same steps from the reset on, so equal output means that the random
  // sequence restarted as well.
  cng.UpdateSid(sid);
  cng.Generate(again, true);
  EXPECT_EQ(first, again);
  // Two silent runs would also be equal; this rules them out.
  EXPECT_NE(first, std::vector<int16_t>(160, 0));
}

// ---- Voice-engine services -----------------------------------------------------

TEST(VoiceEngineServices, FieldTrialsReadFalse) {
  for (const char* name : {"WebRTC-Audio-NetEqFramelengthExperiment",
                           "WebRTC-Audio-NetEqPostponeDecodingAfterExpand", "", "x/y"}) {
    EXPECT_EQ(webrtc::FieldTrial::FindFullName(name), "") << name;
    EXPECT_FALSE(webrtc::FieldTrial::IsEnabled(name)) << name;
  }
}

TEST(VoiceEngineServices, MetricsAreNoneUnlessEnabledForTest) {
  // This has to come before metrics are enabled, as the null result holds only until then.
  EXPECT_EQ(webrtc::RtcHistogramMap::GetCountsHistogram("a", 1, 100, 50), nullptr);
  webrtc::RtcHistogram::Add(nullptr, 5);  // callers may pass what they got
  webrtc::EnableMetricsForTest();
  webrtc::RtcHistogram* h = webrtc::RtcHistogramMap::GetCountsHistogram("a", 1, 100, 50);
  ASSERT_NE(h, nullptr);
  // A histogram is found by name alone: the first call fixes the bounds, and different ones given
  // later are ignored.
  EXPECT_EQ(webrtc::RtcHistogramMap::GetCountsHistogram("a", 5, 6, 7), h);
  webrtc::RtcHistogram::Add(h, 50);
  webrtc::RtcHistogram::Add(h, 50);
  webrtc::RtcHistogram::Add(h, -7);   // clamped to min - 1
  webrtc::RtcHistogram::Add(h, 500);  // clamped to max
  // -7 lands in 0, one below the minimum of 1, and 500 lands in 100.
  EXPECT_EQ(webrtc::MetricsSamplesForTest("a"), (std::map<int, int>{{0, 1}, {50, 2}, {100, 1}}));
  webrtc::RtcHistogram* e = webrtc::RtcHistogramMap::GetEnumerationHistogram("e", 101);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max(), 101);
  // The values 0 to 101 make 102 buckets.
  EXPECT_EQ(e->bucket_count(), 102);
  webrtc::RtcHistogram* wide = webrtc::RtcHistogramMap::GetCountsHistogram("w", 1, 10000, 50);
  for (int i = 1; i <= 310; ++i) webrtc::RtcHistogram::Add(wide, i);
  webrtc::RtcHistogram::Add(wide, 1);  // held already: still counted
  // Only 300 distinct values are held. Of the 310 added, 301 to 310 are dropped and not counted,
  // while the repeated 1 raises the count to 301.
  EXPECT_EQ(webrtc::MetricsSamplesForTest("w").size(), 300u);
  EXPECT_EQ(webrtc::MetricsNumSamplesForTest("w"), 301);
  // The switch is shared state that outlives this test, so it is turned off again for tests that
  // expect no histograms.
  webrtc::ResetMetricsForTest();
  EXPECT_EQ(webrtc::RtcHistogramMap::GetEnumerationHistogram("e", 101), nullptr);
  EXPECT_TRUE(webrtc::MetricsSamplesForTest("a").empty());
}

TEST(VoiceEngineServices, EveryDecoderKindButArbitraryHasAFormat) {
  using webrtc::NetEqDecoder;
  EXPECT_EQ(webrtc::RentACodecFormatFromName(NetEqDecoder::kDecoderPCM16Bwb),
            SdpAudioFormat("l16", 16000, 1));
  // G.722 is described with its RTP clock rate of 8000, although the codec samples at 16000 Hz.
  EXPECT_EQ(webrtc::RentACodecFormatFromName(NetEqDecoder::kDecoderG722),
            SdpAudioFormat("g722", 8000, 1));
  EXPECT_EQ(webrtc::RentACodecFormatFromName(NetEqDecoder::kDecoderAVT48kHz),
            SdpAudioFormat("telephone-event", 48000, 1));
  EXPECT_EQ(webrtc::RentACodecFormatFromName(NetEqDecoder::kDecoderCNGswb32kHz),
            SdpAudioFormat("cn", 32000, 1));
  EXPECT_EQ(webrtc::RentACodecFormatFromName(NetEqDecoder::kDecoderOpus_2ch)->num_channels, 2u);
  EXPECT_FALSE(webrtc::RentACodecFormatFromName(NetEqDecoder::kDecoderArbitrary).has_value());
  EXPECT_FALSE(webrtc::RentACodecFormatFromName(static_cast<NetEqDecoder>(30)).has_value());
  int with_format = 0;
  // Kinds run from 0 to 29, and one of these 30 has no format. Adding a kind means changing this
  // bound, the out-of-range value 30 above and the expected count together.
  for (int kind = 0; kind <= 29; ++kind) {
    with_format += webrtc::RentACodecFormatFromName(static_cast<NetEqDecoder>(kind)).has_value();
  }
  EXPECT_EQ(with_format, 29);
}

}  // namespace
