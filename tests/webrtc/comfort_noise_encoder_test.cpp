// The SID encoder, the DTX wrapper encoder, and comfort noise exchanged
// with libavcodec's RFC 3389 codec.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#ifdef ZP_HAVE_LIBAVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#endif

#include "fakes/audio_generators.h"
#include "webrtc/modules/audio_coding/codecs/cng/audio_encoder_cng.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"

namespace {

using webrtc::AudioEncoderCng;
using webrtc::ComfortNoiseDecoder;
using webrtc::ComfortNoiseEncoder;

double cngEncRms(const std::vector<int16_t>& s, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(s.size() - from));
}

double cngEncDb(double ratio) { return 20 * std::log10(ratio); }

// White noise at `dbov` below a full-scale RMS of 32768.
std::vector<int16_t> cngEncNoise(double dbov, size_t samples, uint32_t seed) {
  return fakes::toS16(fakes::makeWhiteNoise(samples, 32768 * std::pow(10, dbov / 20), seed));
}

// The RMS our generator makes of a SID, over frames after the smoothing
// settles.
double cngEncPlayedRms(const std::vector<uint8_t>& sid, size_t frame) {
  ComfortNoiseDecoder decoder;
  decoder.UpdateSid(sid);
  std::vector<int16_t> out(frame), all;
  for (int f = 0; f < 60; ++f) {
    EXPECT_TRUE(decoder.Generate(out, f == 0));
    if (f >= 20) all.insert(all.end(), out.begin(), out.end());
  }
  return cngEncRms(all);
}

// SIDs of `noise` encoded block by block; the last one.
std::vector<uint8_t> cngEncLastSid(const std::vector<int16_t>& noise, int rate, int coefficients) {
  ComfortNoiseEncoder encoder(rate, 100, coefficients);
  const size_t block = static_cast<size_t>(rate / 100);
  rtc::Buffer out;
  std::vector<uint8_t> last;
  for (size_t i = 0; i + block <= noise.size(); i += block) {
    out.SetSize(0);
    const size_t n = encoder.Encode(std::span<const int16_t>(noise.data() + i, block), i == 0, &out);
    if (n > 0) last.assign(out.data(), out.data() + out.size());
  }
  return last;
}

TEST(ComfortNoiseEncoder, SidOnlyWhenForcedOrTheIntervalPassed) {
  ComfortNoiseEncoder encoder(16000, 100, 8);
  const auto noise = cngEncNoise(-40, 160 * 25, 3);
  rtc::Buffer out;
  std::vector<size_t> sid_blocks;
  for (size_t b = 0; b < 25; ++b) {
    const size_t before = out.size();
    const size_t n =
        encoder.Encode(std::span<const int16_t>(noise.data() + 160 * b, 160), b == 0, &out);
    EXPECT_EQ(out.size() - before, n);
    if (n > 0) {
      EXPECT_EQ(n, 9u);
      sid_blocks.push_back(b);
    }
  }
  // Forced at 0, then every 100 ms.
  EXPECT_EQ(sid_blocks, (std::vector<size_t>{0, 10, 20}));
}

TEST(ComfortNoiseEncoder, LevelAndCoefficientBytes) {
  // Digital silence is quieter than the table: level 94, flat spectrum.
  ComfortNoiseEncoder encoder(8000, 100, 8);
  std::vector<int16_t> silence(80, 0);
  rtc::Buffer out;
  ASSERT_EQ(encoder.Encode(silence, true, &out), 9u);
  EXPECT_EQ(out.data()[0], 94);
  for (size_t i = 1; i < 9; ++i) EXPECT_EQ(out.data()[i], 127) << i;
  // Twelve coefficients are written without the offset.
  ComfortNoiseEncoder twelve(8000, 100, 12);
  out.SetSize(0);
  ASSERT_EQ(twelve.Encode(silence, true, &out), 13u);
  for (size_t i = 1; i < 13; ++i) EXPECT_EQ(out.data()[i], 0) << i;
  // A block near full scale reaches the top of the table instead of
  // wrapping to a quiet level.
  const auto loud = cngEncNoise(-1, 80, 4);
  out.SetSize(0);
  ASSERT_EQ(encoder.Encode(loud, true, &out), 9u);
  EXPECT_LE(out.data()[0], 5);
  // A spectrum the recursion cannot model (a full-scale square at half the
  // rate) gives no SID rather than a wrong one.
  std::vector<int16_t> square(80);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? 32767 : -32768;
  out.SetSize(0);
  EXPECT_EQ(encoder.Encode(square, true, &out), 0u);
  EXPECT_EQ(out.size(), 0u);
  // An empty block writes a SID of silence when forced.
  out.SetSize(0);
  EXPECT_EQ(encoder.Encode({}, true, &out), 9u);
}

TEST(ComfortNoiseEncoder, OutOfRangeSettingsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ComfortNoiseEncoder(8000, 100, 0), "quality > 0");
  EXPECT_DEATH(ComfortNoiseEncoder(8000, 100, 13), "quality <= 12");
  ComfortNoiseEncoder encoder(48000, 100, 8);
  std::vector<int16_t> too_long(641);
  rtc::Buffer out;
  EXPECT_DEATH(encoder.Encode(too_long, true, &out), "num_samples <= kCngMaxOutsizeOrder");
}

TEST(ComfortNoiseEncoder, NoiseRoundTripsAtItsLevel) {
  // The generator plays a SID's level with a fixed shortfall: it aims at
  // 5/8 of the level's energy, and the level byte rounds down to whole dB.
  // What must hold is that the played level follows the input dB for dB
  // and stays within that shortfall.
  for (int rate : {8000, 16000}) {
    double offsets[2];
    int i = 0;
    for (double dbov : {-30.0, -50.0}) {
      const auto noise = cngEncNoise(dbov, static_cast<size_t>(rate / 100) * 30, 11);
      const auto sid = cngEncLastSid(noise, rate, 8);
      ASSERT_EQ(sid.size(), 9u);
      EXPECT_NEAR(sid[0], -dbov, 1.0);
      const double played = cngEncPlayedRms(sid, static_cast<size_t>(rate / 100));
      offsets[i] = cngEncDb(played / cngEncRms(noise));
      EXPECT_LE(offsets[i], 0.0) << rate << " Hz, " << dbov << " dBov";
      EXPECT_GE(offsets[i], -2.5) << rate << " Hz, " << dbov << " dBov";
      ++i;
    }
    EXPECT_NEAR(offsets[0], offsets[1], 1.0) << rate << " Hz";
  }
}

TEST(ComfortNoiseDecoder, SidsOfAnyLengthAndLevelStayInBounds) {
  ComfortNoiseDecoder reference;
  const uint8_t last_level[] = {92};
  reference.UpdateSid(last_level);
  for (int level = 93; level <= 255; ++level) {
    ComfortNoiseDecoder decoder;
    const uint8_t sid[] = {static_cast<uint8_t>(level)};
    decoder.UpdateSid(sid);
    EXPECT_EQ(decoder.target_energy_for_test(), reference.target_energy_for_test()) << level;
  }
  struct Case {
    size_t length;
    size_t order;
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{12, 11}, Case{13, 12}, Case{200, 12}}) {
    ComfortNoiseDecoder decoder;
    const std::vector<uint8_t> sid(c.length, 200);
    decoder.UpdateSid(sid);
    EXPECT_EQ(decoder.order_for_test(), c.order) << c.length;
    std::vector<int16_t> out(640);
    EXPECT_TRUE(decoder.Generate(out, true)) << c.length;
  }
}

// ---- AudioEncoderCng -------------------------------------------------------------

std::unique_ptr<webrtc::AudioEncoder> cngEncPcmu(int frame_ms, size_t channels = 1) {
  webrtc::AudioEncoderPcm::Config config;
  config.frame_size_ms = frame_ms;
  config.num_channels = channels;
  config.payload_type = 0;
  return std::make_unique<webrtc::AudioEncoderPcmU>(config);
}

AudioEncoderCng::Config cngEncConfig(int frame_ms) {
  AudioEncoderCng::Config config;
  config.speech_encoder = cngEncPcmu(frame_ms);
  return config;
}

TEST(AudioEncoderCng, SilenceSendsASidThenEmptyPacketsUntilTheInterval) {
  AudioEncoderCng cng(cngEncConfig(20));
  EXPECT_EQ(cng.SampleRateHz(), 8000);
  EXPECT_EQ(cng.NumChannels(), 1u);
  EXPECT_EQ(cng.Num10MsFramesInNextPacket(), 2u);
  std::vector<int16_t> silence(80, 0);
  rtc::Buffer out;
  std::vector<size_t> sizes;
  for (uint32_t block = 0; block < 24; ++block) {
    const auto info = cng.Encode(1000 + 80 * block, silence, &out);
    if (block % 2 == 0) {
      EXPECT_EQ(info.encoded_bytes, 0u);
      EXPECT_FALSE(info.send_even_if_empty);
      continue;
    }
    EXPECT_TRUE(info.send_even_if_empty);
    EXPECT_FALSE(info.speech);
    EXPECT_EQ(info.payload_type, 13);
    EXPECT_EQ(info.encoded_timestamp, 1000 + 80 * (block - 1));
    sizes.push_back(info.encoded_bytes);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 9, 0}));
  EXPECT_EQ(out.size(), 27u);
}

TEST(AudioEncoderCng, SpeechGoesToTheSpeechEncoderAndSilenceAfterItForcesASid) {
  AudioEncoderCng cng(cngEncConfig(20));
  const auto tone = fakes::toS16(fakes::makeTone(440, 8000, 80 * 40, 16000));
  rtc::Buffer out;
  int speech_packets = 0;
  for (uint32_t block = 0; block < 40; ++block) {
    const auto info =
        cng.Encode(80 * block, std::span<const int16_t>(tone.data() + 80 * block, 80), &out);
    if (block % 2 == 1 && info.speech && info.encoded_bytes > 0) {
      EXPECT_EQ(info.encoded_bytes, 160u);
      EXPECT_EQ(info.payload_type, 0);
      EXPECT_EQ(info.encoded_timestamp, 80 * (block - 1));
      ++speech_packets;
    }
  }
  EXPECT_GE(speech_packets, 15);
  // The first silent packet after speech carries a SID, even though the
  // interval has not passed; the detector may hang over a few packets first.
  std::vector<int16_t> silence(80, 0);
  size_t first_sid = 0;
  for (uint32_t block = 0; block < 60 && first_sid == 0; ++block) {
    const auto info = cng.Encode(8000 + 80 * block, silence, &out);
    if (!info.speech && info.payload_type == 13) first_sid = info.encoded_bytes;
  }
  EXPECT_EQ(first_sid, 9u);
  std::span<std::unique_ptr<webrtc::AudioEncoder>> inner = cng.ReclaimContainedEncoders();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0]->SampleRateHz(), 8000);
}

TEST(AudioEncoderCng, ResetDropsBufferedAudioAndForcesTheNextSid) {
  AudioEncoderCng cng(cngEncConfig(20));
  std::vector<int16_t> silence(80, 0);
  rtc::Buffer out;
  cng.Encode(0, silence, &out);
  cng.Encode(80, silence, &out);  // SID
  cng.Encode(160, silence, &out);  // half a packet buffered
  cng.Reset();
  auto info = cng.Encode(500, silence, &out);
  EXPECT_EQ(info.encoded_bytes, 0u);
  info = cng.Encode(580, silence, &out);
  EXPECT_EQ(info.encoded_timestamp, 500u);
  EXPECT_EQ(info.encoded_bytes, 9u);
}

TEST(AudioEncoderCng, InvalidUseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    AudioEncoderCng::Config config;
    config.speech_encoder = cngEncPcmu(20, 2);
    EXPECT_DEATH(AudioEncoderCng{std::move(config)}, "Invalid configuration.");
  }
  {
    AudioEncoderCng::Config config = cngEncConfig(20);
    config.vad_mode = 4;
    EXPECT_DEATH(AudioEncoderCng{std::move(config)}, "config.IsOk()");
  }
  {
    AudioEncoderCng::Config config = cngEncConfig(20);
    config.num_cng_coefficients = 13;
    EXPECT_FALSE(config.IsOk());
    config.num_cng_coefficients = 8;
    config.sid_frame_interval_ms = 10;  // shorter than a packet
    EXPECT_FALSE(config.IsOk());
    config.sid_frame_interval_ms = 20;
    EXPECT_TRUE(config.IsOk());
    AudioEncoderCng::Config none;
    EXPECT_FALSE(none.IsOk());
  }
  // Blocks of the wrong length stop the process before they reach a buffer.
  AudioEncoderCng cng(cngEncConfig(20));
  rtc::Buffer out;
  std::vector<int16_t> wrong(81);
  EXPECT_DEATH(cng.Encode(0, wrong, &out), "audio.size\\(\\) == ");
  // Packets longer than 60 ms cannot be detected in two calls.
  AudioEncoderCng::Config long_config;
  long_config.speech_encoder = cngEncPcmu(80);
  AudioEncoderCng long_packets(std::move(long_config));
  std::vector<int16_t> block(80, 0);
  for (int i = 0; i < 7; ++i) long_packets.Encode(0, block, &out);
  EXPECT_DEATH(long_packets.Encode(0, block, &out),
               "Frame size cannot be larger than 60 ms when using VAD/CNG.");
}

// ---- CngInterop ------------------------------------------------------------------

#ifdef ZP_HAVE_LIBAVCODEC
// One libavcodec comfort-noise codec at 8 kHz mono.
class CngAvCodec {
 public:
  CngAvCodec(bool encoder) {
    const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_COMFORT_NOISE)
                                   : avcodec_find_decoder(AV_CODEC_ID_COMFORT_NOISE);
    if (codec == nullptr) return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = 8000;
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
  }
  ~CngAvCodec() { avcodec_free_context(&ctx_); }
  bool ok() const { return ctx_ != nullptr; }
  int frameSize() const { return ctx_->frame_size; }

  // Samples of `sid` played for about `samples` samples.
  std::vector<int16_t> play(const std::vector<uint8_t>& sid, size_t samples) {
    std::vector<int16_t> out;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (out.size() < samples) {
      av_new_packet(packet, static_cast<int>(sid.size()));
      std::copy(sid.begin(), sid.end(), packet->data);
      if (avcodec_send_packet(ctx_, packet) < 0) break;
      av_packet_unref(packet);
      while (avcodec_receive_frame(ctx_, frame) == 0) {
        const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
        out.insert(out.end(), s, s + frame->nb_samples);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return out;
  }

  // The SIDs libavcodec makes of `audio`, one per frame.
  std::vector<std::vector<uint8_t>> encode(const std::vector<int16_t>& audio) {
    std::vector<std::vector<uint8_t>> sids;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const size_t n = static_cast<size_t>(ctx_->frame_size);
    for (size_t i = 0; i + n <= audio.size(); i += n) {
      frame->nb_samples = static_cast<int>(n);
      frame->format = AV_SAMPLE_FMT_S16;
      av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout);
      frame->sample_rate = 8000;
      if (av_frame_get_buffer(frame, 0) < 0) break;
      std::copy(audio.begin() + static_cast<std::ptrdiff_t>(i),
                audio.begin() + static_cast<std::ptrdiff_t>(i + n),
                reinterpret_cast<int16_t*>(frame->data[0]));
      if (avcodec_send_frame(ctx_, frame) < 0) break;
      av_frame_unref(frame);
      while (avcodec_receive_packet(ctx_, packet) == 0) {
        sids.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return sids;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
};

// libavcodec's decoder plays a level about 4 dB below ours, so each side is
// compared with itself: the SIDs of one encoder must play at the level the
// other encoder's SIDs of the same noise play.
TEST(CngInterop, LibavcodecPlaysOurSidsAsItsOwn) {
  CngAvCodec probe_encoder(true), probe_decoder(false);
  if (!probe_encoder.ok() || !probe_decoder.ok()) GTEST_SKIP() << "no comfort-noise codec";
  for (double dbov : {-30.0, -50.0}) {
    const auto noise = cngEncNoise(dbov, 8000, 5);
    const auto ours = cngEncLastSid(noise, 8000, 8);
    CngAvCodec encoder(true);
    const auto theirs = encoder.encode(noise);
    ASSERT_EQ(ours.size(), 9u);
    ASSERT_FALSE(theirs.empty());
    EXPECT_NEAR(ours[0], theirs.back()[0], 2) << dbov << " dBov";
    CngAvCodec decoder_a(false), decoder_b(false);
    const auto played_ours = decoder_a.play(ours, 16000);
    const auto played_theirs = decoder_b.play(theirs.back(), 16000);
    ASSERT_GE(played_ours.size(), 8000u);
    ASSERT_GE(played_theirs.size(), 8000u);
    EXPECT_NEAR(cngEncDb(cngEncRms(played_ours, played_ours.size() / 2) /
                         cngEncRms(played_theirs, played_theirs.size() / 2)),
                0.0, 2.0)
        << dbov << " dBov";
  }
}

TEST(CngInterop, WePlayLibavcodecSidsAsOurOwn) {
  CngAvCodec probe(true);
  if (!probe.ok()) GTEST_SKIP() << "libavcodec has no comfort-noise encoder";
  for (double dbov : {-30.0, -50.0}) {
    const auto noise = cngEncNoise(dbov, 8000, 9);
    CngAvCodec encoder(true);
    const auto theirs = encoder.encode(noise);
    ASSERT_FALSE(theirs.empty());
    ASSERT_GE(theirs.back().size(), 2u);
    const auto ours = cngEncLastSid(noise, 8000, 8);
    EXPECT_NEAR(cngEncDb(cngEncPlayedRms(theirs.back(), 80) / cngEncPlayedRms(ours, 80)), 0.0, 2.0)
        << dbov << " dBov";
  }
}
#endif

}  // namespace
