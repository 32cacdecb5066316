// The Opus encoder and decoder over libopus: the formats of the Opus payload
// types round trip a tone, the format parameters and the coding module's
// Opus operations reach libopus, in-band FEC is found and decoded, both
// jitter-buffer generations conceal losses and recover them from FEC, and
// steady coding allocates nothing.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/alloc_counting.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/modules/audio_coding/acm2/audio_coding_module.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/system_wrappers/clock.h"

namespace opus_codec_test {

using webrtc::AudioDecoderOpus;
using webrtc::AudioEncoderOpus;
using webrtc::AudioEncoderOpusConfig;
using webrtc::SdpAudioFormat;

std::unique_ptr<AudioEncoderOpus> makeEncoder(const SdpAudioFormat& format, int payload_type = 122) {
  const auto config = AudioEncoderOpusConfig::FromFormat(format, payload_type);
  if (!config) return nullptr;
  return AudioEncoderOpus::Make(*config);
}

// Interleaved samples of `channels` copies of a tone at `rate`.
std::vector<int16_t> tone(double hz, int rate, size_t channels, double seconds, double amplitude = 10000) {
  const std::vector<int16_t> mono =
      fakes::toS16(fakes::makeTone(hz, rate, static_cast<size_t>(seconds * rate), amplitude));
  std::vector<int16_t> out(mono.size() * channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
  }
  return out;
}

struct OpusPacket {
  uint32_t timestamp;
  std::vector<uint8_t> bytes;
};

// Every packet the encoder makes of `audio`, fed in 10 ms blocks.
std::vector<OpusPacket> encodeAll(AudioEncoderOpus& encoder, const std::vector<int16_t>& audio) {
  const size_t block = static_cast<size_t>(encoder.SampleRateHz() / 100) * encoder.NumChannels();
  std::vector<OpusPacket> packets;
  rtc::Buffer out;
  uint32_t timestamp = 1000;
  for (size_t at = 0; at + block <= audio.size(); at += block) {
    out.SetSize(0);
    const auto info = encoder.Encode(timestamp, std::span<const int16_t>(audio.data() + at, block), &out);
    timestamp += static_cast<uint32_t>(encoder.SampleRateHz() / 100);
    if (info.encoded_bytes == 0) continue;
    packets.push_back({info.encoded_timestamp, std::vector<uint8_t>(out.data(), out.data() + out.size())});
  }
  return packets;
}

std::vector<int16_t> decodeAll(AudioDecoderOpus& decoder, const std::vector<OpusPacket>& packets) {
  std::vector<int16_t> out;
  std::vector<int16_t> room(5760 * 2);
  for (const OpusPacket& p : packets) {
    webrtc::AudioDecoder::SpeechType type;
    const int n = decoder.Decode(p.bytes.data(), p.bytes.size(), decoder.SampleRateHz(),
                                 room.size() * sizeof(int16_t), room.data(), &type);
    EXPECT_GT(n, 0);
    if (n > 0) out.insert(out.end(), room.begin(), room.begin() + n);
  }
  return out;
}

// ---------------------------------------------------------------------------
// OpusCodec

struct TableCase {
  int payload_type;
  int audio_profile;
  int rate;
  size_t channels;
  int bitrate;
  double min_snr_db;  // low bitrates code a pure tone less exactly
};

// The Opus rows of the codec table, each at its rate and channel count: a
// 1 kHz tone comes back at 1 kHz and clean, on every channel; a tone high
// in the band comes back where the band carries it.
TEST(OpusCodec, EveryTableFormatRoundTripsATone) {
  const TableCase cases[] = {
      {120, 0, 16000, 1, 16000, 17.0},
      // At 25 kbps libopus codes a pure tone in its transform layer, which
      // keeps the tone's spectrum rather than its waveform.
      {121, 0, 32000, 1, 25000, 15.0},
      {122, 0, 48000, 1, 64000, 25.0},
      {122, 3, 48000, 2, 80000, 25.0}};
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.payload_type * 10 + static_cast<int>(c.channels));
    const SdpAudioFormat* format = webrtc::audioFormatForPayloadType(c.payload_type, c.audio_profile);
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(format->clockrate_hz, c.rate);
    ASSERT_EQ(format->num_channels, c.channels);
    auto encoder = makeEncoder(*format, c.payload_type);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->SampleRateHz(), c.rate);
    EXPECT_EQ(encoder->NumChannels(), c.channels);
    EXPECT_EQ(encoder->GetTargetBitrate(), c.bitrate);
    EXPECT_EQ(encoder->Num10MsFramesInNextPacket(), 2u);
    auto decoder = AudioDecoderOpus::Make(*format);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->SampleRateHz(), c.rate);
    EXPECT_EQ(decoder->Channels(), c.channels);

    // 6 kHz only where the band reaches it (not at 16 kHz: wideband).
    for (double hz : {1000.0, 6000.0}) {
      if (hz > c.rate / 4) continue;
      const std::vector<int16_t> sent = tone(hz, c.rate, c.channels, 1.0);
      const std::vector<OpusPacket> packets = encodeAll(*encoder, sent);
      ASSERT_EQ(packets.size(), 50u);
      EXPECT_EQ(packets[1].timestamp - packets[0].timestamp, static_cast<uint32_t>(c.rate / 50));
      EXPECT_EQ(decoder->PacketDuration(packets[0].bytes.data(), packets[0].bytes.size()), c.rate / 50);
      const std::vector<int16_t> heard = decodeAll(*decoder, packets);
      ASSERT_EQ(heard.size(), sent.size());
      const size_t frames = sent.size() / c.channels;
      for (size_t ch = 0; ch < c.channels; ++ch) {
        const auto s = fakes::channelOf(sent.data(), frames, c.channels, ch);
        const auto h = fakes::channelOf(heard.data(), frames, c.channels, ch);
        const std::vector<double> tail(h.begin() + static_cast<std::ptrdiff_t>(frames / 4), h.end());
        EXPECT_NEAR(fakes::dominantFrequencyHz(tail, c.rate), hz, hz * 0.01);
        EXPECT_GE(fakes::snrAfterAlignmentDb(s, h, static_cast<size_t>(c.rate / 50), frames / 4), c.min_snr_db) << hz;
      }
    }
  }
}

TEST(OpusCodec, FormatsOutsideTheCoderAreRefused) {
  EXPECT_FALSE(AudioEncoderOpusConfig::FromFormat(SdpAudioFormat("OPUSFB", 44100, 1), 122));
  EXPECT_FALSE(AudioEncoderOpusConfig::FromFormat(SdpAudioFormat("OPUSFB", 48000, 3), 122));
  EXPECT_FALSE(AudioEncoderOpusConfig::FromFormat(SdpAudioFormat("VIXO", 32000, 1), 85));
  EXPECT_EQ(AudioDecoderOpus::Make(SdpAudioFormat("OPUS", 22050, 1)), nullptr);
  EXPECT_EQ(AudioDecoderOpus::Make(SdpAudioFormat("PCMU", 8000, 1)), nullptr);
  // SDP's own name at its own rate.
  EXPECT_NE(makeEncoder(SdpAudioFormat("opus", 48000, 2)), nullptr);
}

struct ParamCase {
  const char* key;
  const char* value;
  int frame_ms;
  bool fec;
  int band;  // libopus's maximum bandwidth; 0 none
  int max_bytes;
};

// What the adapter's parameters set: packet length, FEC, bandwidth, the
// transform-only coder and the packet size limit; malformed values keep the
// defaults.
TEST(OpusCodec, FormatParametersReachTheCoder) {
  const ParamCase cases[] = {
      {"ptime", "10", 10, false, 0, 1275},      {"ptime", "25", 20, false, 0, 1275},
      {"ptime", "40", 40, false, 0, 1275},      {"ptime", "90", 60, false, 0, 1275},
      {"ptime", "abc", 20, false, 0, 1275},     {"ptime", "0", 20, false, 0, 1275},
      {"inbandfec", "1", 20, true, 0, 1275},    {"inbandfec", "0", 20, false, 0, 1275},
      {"bandwidth", "8000", 20, false, OPUS_BANDWIDTH_WIDEBAND, 1275},
      {"bandwidth", "4000", 20, false, OPUS_BANDWIDTH_NARROWBAND, 1275},
      {"bandwidth", "-3", 20, false, 0, 1275},  {"opus_max_encoded_bytes", "40", 20, false, 0, 40},
      {"opus_max_encoded_bytes", "2", 20, false, 0, 1275},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    SdpAudioFormat format("OPUSFB", 48000, 1, 64000);
    format.parameters[c.key] = c.value;
    const auto config = AudioEncoderOpusConfig::FromFormat(format, 122);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->frame_size_ms, c.frame_ms);
    EXPECT_EQ(config->fec, c.fec);
    EXPECT_EQ(config->max_bandwidth, c.band);
    EXPECT_EQ(config->max_payload_bytes, c.max_bytes);
    auto encoder = AudioEncoderOpus::Make(*config);
    ASSERT_NE(encoder, nullptr);
    const std::vector<OpusPacket> packets = encodeAll(*encoder, tone(1000, 48000, 1, 0.24));
    ASSERT_FALSE(packets.empty());
    for (const OpusPacket& p : packets) {
      EXPECT_EQ(opus_packet_get_nb_samples(p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), 48000),
                48 * c.frame_ms);
      EXPECT_LE(p.bytes.size(), static_cast<size_t>(c.max_bytes));
      if (c.band != 0) {
        EXPECT_LE(opus_packet_get_bandwidth(p.bytes.data()), c.band);
      }
    }
  }
  // Transform coding only: every packet is a transform-coder packet, and
  // in-band FEC cannot be switched on.
  SdpAudioFormat celt("OPUSFB", 48000, 1, 64000);
  celt.parameters["opus_only_celt"] = "1";
  celt.parameters["inbandfec"] = "1";
  auto encoder = makeEncoder(celt);
  ASSERT_NE(encoder, nullptr);
  EXPECT_FALSE(encoder->fec_enabled());
  EXPECT_FALSE(encoder->SetFec(true));
  for (const OpusPacket& p : encodeAll(*encoder, tone(1000, 48000, 1, 0.2))) EXPECT_GE(p.bytes[0] >> 3, 16);
}

// A recorder of the module's packets.
class PacketSink final : public webrtc::AudioPacketizationCallback {
 public:
  int32_t SendData(webrtc::AcmFrameType, uint8_t payload_type, uint32_t timestamp, const uint8_t* data,
                   size_t size, int64_t, const webrtc::RTPFragmentationHeader*,
                   const webrtc::AudioFrameHandleInfo*) override {
    payload_types.push_back(payload_type);
    packets.push_back({timestamp, std::vector<uint8_t>(data, data + size)});
    return 0;
  }
  std::vector<uint8_t> payload_types;
  std::vector<OpusPacket> packets;
};

struct AcmFixture {
  AcmFixture() : clock(1'000'000) {
    webrtc::AudioCodingModuleConfig config;
    config.clock = &clock;
    acm = std::make_unique<webrtc::AudioCodingModuleImpl>(config);
    acm->RegisterTransportCallback(&sink);
  }
  // `ms` of a tone at 48 kHz mono through the module.
  void Feed(int ms, double hz = 1000) {
    const std::vector<int16_t> audio = tone(hz, 48000, 1, ms / 1000.0);
    for (size_t at = 0; at + 480 <= audio.size(); at += 480) {
      frame.UpdateFrame(timestamp, audio.data() + at, 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
      ASSERT_GE(acm->Add10MsData(frame, nullptr), 0);
      timestamp += 480;
      clock.AdvanceTimeMilliseconds(10);
    }
  }
  webrtc::SimulatedClock clock;
  std::unique_ptr<webrtc::AudioCodingModuleImpl> acm;
  PacketSink sink;
  webrtc::AudioFrame frame;
  uint32_t timestamp = 0;
};

// The coding module's Opus operations change what libopus makes, with the
// encoder as the module's stack as a send stream installs it: the
// application, the playback-rate limit, DTX on silence and the expected
// loss that sizes the in-band FEC.
TEST(OpusCodec, CodingModuleOperationsReachTheEncoder) {
  AcmFixture f;
  // Without an encoder every operation fails.
  EXPECT_EQ(f.acm->SetOpusApplication(0), -1);
  EXPECT_EQ(f.acm->SetOpusMaxPlaybackRate(8000), -1);
  EXPECT_EQ(f.acm->EnableOpusDtx(), -1);
  EXPECT_EQ(f.acm->DisableOpusDtx(), -1);

  SdpAudioFormat format("OPUSFB", 48000, 1, 32000);
  format.parameters["inbandfec"] = "1";
  std::unique_ptr<AudioEncoderOpus> made = makeEncoder(format);
  ASSERT_NE(made, nullptr);
  AudioEncoderOpus* encoder = made.get();
  f.acm->ModifyEncoder([&](std::unique_ptr<webrtc::AudioEncoder>* stack) { *stack = std::move(made); });
  f.Feed(100);
  ASSERT_EQ(f.sink.packets.size(), 5u);
  EXPECT_EQ(f.sink.payload_types[0], 122);
  EXPECT_EQ(opus_packet_get_bandwidth(f.sink.packets.back().bytes.data()), OPUS_BANDWIDTH_FULLBAND);
  // No expected loss yet: FEC would cost bits for nothing.
  EXPECT_FALSE(AudioDecoderOpus::PacketHasFec(f.sink.packets.back().bytes.data(), f.sink.packets.back().bytes.size()));

  EXPECT_EQ(f.acm->SetOpusApplication(2), -1);
  EXPECT_EQ(f.acm->SetOpusApplication(1), 0);
  EXPECT_EQ(encoder->application(), 1);
  EXPECT_EQ(f.acm->SetOpusApplication(0), 0);
  EXPECT_EQ(encoder->application(), 0);

  EXPECT_EQ(f.acm->SetOpusMaxPlaybackRate(8000), 0);
  f.sink.packets.clear();
  f.Feed(200);
  ASSERT_FALSE(f.sink.packets.empty());
  EXPECT_EQ(opus_packet_get_bandwidth(f.sink.packets.back().bytes.data()), OPUS_BANDWIDTH_NARROWBAND);
  EXPECT_EQ(f.acm->SetOpusMaxPlaybackRate(48000), 0);

  EXPECT_EQ(f.acm->SetPacketLossRate(10), 0);
  EXPECT_EQ(encoder->packet_loss_percent(), 10);
  f.sink.packets.clear();
  f.Feed(400);
  ASSERT_GE(f.sink.packets.size(), 10u);
  EXPECT_TRUE(AudioDecoderOpus::PacketHasFec(f.sink.packets.back().bytes.data(), f.sink.packets.back().bytes.size()));

  // DTX: on silence the packets shrink to libopus's one- or two-byte
  // frames; off, they stay full packets.
  EXPECT_EQ(f.acm->EnableOpusDtx(), 0);
  EXPECT_TRUE(encoder->GetDtx());
  EXPECT_TRUE(f.acm->GetDtx());
  f.sink.packets.clear();
  f.Feed(1000, 0.0);
  ASSERT_FALSE(f.sink.packets.empty());
  EXPECT_LE(f.sink.packets.back().bytes.size(), 2u);
  EXPECT_EQ(f.acm->DisableOpusDtx(), 0);
  EXPECT_FALSE(encoder->GetDtx());
  f.sink.packets.clear();
  f.Feed(400, 0.0);
  ASSERT_FALSE(f.sink.packets.empty());
  EXPECT_GT(f.sink.packets.back().bytes.size(), 2u);
}

// Codec FEC through the codec settings reaches an Opus encoder registered
// as the module's external encoder.
TEST(OpusCodec, CodecFecSettingReachesTheEncoder) {
  AcmFixture f;
  auto encoder = makeEncoder(SdpAudioFormat("OPUSFB", 48000, 1, 32000));
  ASSERT_EQ(f.acm->RegisterExternalSendEncoder(encoder.get()), 0);
  EXPECT_EQ(f.acm->SetCodecFEC(true), 0);
  EXPECT_TRUE(f.acm->CodecFEC());
  EXPECT_TRUE(encoder->fec_enabled());
  encoder->OnUplinkPacketLossFraction(0.1f);
  f.Feed(400);
  ASSERT_GE(f.sink.packets.size(), 10u);
  EXPECT_TRUE(AudioDecoderOpus::PacketHasFec(f.sink.packets.back().bytes.data(), f.sink.packets.back().bytes.size()));
  EXPECT_EQ(f.acm->SetCodecFEC(false), 0);
  EXPECT_FALSE(encoder->fec_enabled());
  f.sink.packets.clear();
  f.Feed(200);
  ASSERT_FALSE(f.sink.packets.empty());
  EXPECT_FALSE(AudioDecoderOpus::PacketHasFec(f.sink.packets.back().bytes.data(), f.sink.packets.back().bytes.size()));
}

// The allocated bitrate is followed within libopus's range, and the packets
// follow it.
TEST(OpusCodec, TargetBitrateFollowsTheAllocation) {
  auto encoder = makeEncoder(SdpAudioFormat("OPUSFB", 48000, 1, 64000));
  ASSERT_NE(encoder, nullptr);
  encoder->OnUplinkBandwidth(1000);
  EXPECT_EQ(encoder->GetTargetBitrate(), 6000);
  encoder->OnUplinkBandwidth(5'000'000);
  EXPECT_EQ(encoder->GetTargetBitrate(), 510000);
  encoder->OnUplinkBandwidth(12000);
  size_t bytes = 0;
  const auto packets = encodeAll(*encoder, tone(1000, 48000, 1, 1.0));
  for (const OpusPacket& p : packets) bytes += p.bytes.size();
  EXPECT_LT(bytes * 8, 12000u * 13 / 10);
  // NaN and out-of-range loss figures are held to 0..100 %.
  encoder->OnUplinkPacketLossFraction(std::nanf(""));
  EXPECT_EQ(encoder->packet_loss_percent(), 0);
  encoder->OnUplinkPacketLossFraction(3.0f);
  EXPECT_EQ(encoder->packet_loss_percent(), 100);
}

// FEC packets give a secondary frame one packet earlier, which decodes to
// the lost packet's audio; a packet without FEC gives only its own frame.
TEST(OpusCodec, InBandFecBecomesASecondaryFrame) {
  SdpAudioFormat format("OPUSFB", 48000, 1, 32000);
  format.parameters["inbandfec"] = "1";
  auto encoder = makeEncoder(format);
  ASSERT_NE(encoder, nullptr);
  encoder->OnUplinkPacketLossFraction(0.2f);
  const std::vector<int16_t> sent = tone(440, 48000, 1, 0.6);
  const std::vector<OpusPacket> packets = encodeAll(*encoder, sent);
  ASSERT_EQ(packets.size(), 30u);
  auto decoder = AudioDecoderOpus::Make(format);
  rtc::Buffer payload(packets[20].bytes.data(), packets[20].bytes.size());
  auto results = decoder->ParsePayload(std::move(payload), packets[20].timestamp);
  ASSERT_EQ(results.size(), 2u);
  const auto& fec = results[0].timestamp == packets[19].timestamp ? results[0] : results[1];
  const auto& primary = results[0].timestamp == packets[20].timestamp ? results[0] : results[1];
  EXPECT_EQ(fec.timestamp, packets[19].timestamp);
  EXPECT_EQ(fec.priority, 1);
  EXPECT_EQ(primary.priority, 0);
  EXPECT_EQ(fec.frame->Duration(), 960u);
  EXPECT_EQ(primary.frame->Duration(), 960u);
  // Decode up to packet 18, then packet 19 from the FEC of packet 20.
  std::vector<OpusPacket> before(packets.begin(), packets.begin() + 19);
  decodeAll(*decoder, before);
  std::vector<int16_t> recovered(960);
  const auto r = fec.frame->Decode(recovered);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_decoded_samples, 960u);
  const std::vector<double> lost(sent.begin() + 19 * 960, sent.begin() + 20 * 960);
  EXPECT_GT(fakes::correlationAfterAlignment(lost, fakes::toDoubles(recovered.data(), 960), 480), 0.8);

  auto plain = makeEncoder(SdpAudioFormat("OPUSFB", 48000, 1, 32000));
  const std::vector<OpusPacket> plain_packets = encodeAll(*plain, sent);
  EXPECT_FALSE(AudioDecoderOpus::PacketHasFec(plain_packets[20].bytes.data(), plain_packets[20].bytes.size()));
  rtc::Buffer plain_payload(plain_packets[20].bytes.data(), plain_packets[20].bytes.size());
  EXPECT_EQ(decoder->ParsePayload(std::move(plain_payload), 0).size(), 1u);
}

// Bytes that are not an Opus packet never decode, and every strict prefix
// of a packet is refused or decodes within the room given.
TEST(OpusCodec, MalformedPayloadsAreRefused) {
  auto encoder = makeEncoder(SdpAudioFormat("OPUSFB", 48000, 2, 64000));
  const std::vector<OpusPacket> packets = encodeAll(*encoder, tone(1000, 48000, 2, 0.1));
  ASSERT_FALSE(packets.empty());
  auto decoder = AudioDecoderOpus::Make(SdpAudioFormat("OPUSFB", 48000, 2));
  std::vector<int16_t> room(5760 * 2 + 16, 0x5A5A);
  webrtc::AudioDecoder::SpeechType type;
  const std::vector<uint8_t>& whole = packets.back().bytes;
  for (size_t n = 1; n < whole.size(); ++n) {
    const int got = decoder->Decode(whole.data(), n, 48000, 5760 * 4, room.data(), &type);
    EXPECT_LE(got, 5760 * 2);
    EXPECT_EQ(room[5760 * 2], 0x5A5A);
  }
  // A code 3 packet claiming 63 frames of 60 ms is over the 120 ms limit.
  const uint8_t too_long[] = {0xF8 | 3, 63};
  EXPECT_EQ(decoder->PacketDuration(too_long, sizeof too_long), -1);
  EXPECT_EQ(decoder->Decode(too_long, sizeof too_long, 48000, 5760 * 4, room.data(), &type), -1);
  EXPECT_EQ(decoder->PacketDuration(nullptr, 0), -1);
  // Room for less than the packet: refused before libopus writes.
  EXPECT_EQ(decoder->Decode(whole.data(), whole.size(), 48000, 100, room.data(), &type), -1);
  EXPECT_FALSE(AudioDecoderOpus::PacketHasFec(whole.data(), 1));
}

// A decoder factory of Opus alone, as the engine's factory makes them.
class OpusOnlyFactory final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const SdpAudioFormat& format) override {
    return AudioDecoderOpus::IsSupportedFormat(format);
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId>) override {
    return AudioDecoderOpus::Make(format);
  }
};

// What a jitter buffer of `generation` plays of a 440 Hz tone's packets
// when the packets chosen by `lost` never arrive.
std::vector<int16_t> playThroughJitterBuffer(int generation, const std::vector<OpusPacket>& packets,
                                             const std::vector<bool>& lost, int* secondary_rate = nullptr) {
  webrtc::SimulatedClock clock(1'000'000);
  webrtc::NetEq::Config config;
  config.neteq_version = generation;
  webrtc::NetEqWrapper neteq(config, &clock, std::make_shared<OpusOnlyFactory>());
  EXPECT_TRUE(neteq.RegisterPayloadType(122, SdpAudioFormat("OPUSFB", 48000, 1)));
  std::vector<int16_t> out;
  webrtc::AudioFrame frame;
  size_t next = 0;
  for (int tick = 0; tick < static_cast<int>(packets.size()) * 2 + 20; ++tick) {
    // Two packets every 40 ms: the buffer holds the next packet when one is
    // due, as it does on any link with jitter.
    for (int k = 0; k < 2 && tick % 4 == 0 && next < packets.size(); ++k) {
      if (!lost[next]) {
        webrtc::RTPHeader h;
        h.payloadType = 122;
        h.sequenceNumber = static_cast<uint16_t>(next);
        h.timestamp = packets[next].timestamp;
        h.ssrc = 7;
        EXPECT_EQ(neteq.InsertPacket(h, packets[next].bytes, packets[next].timestamp), 0);
      }
      ++next;
    }
    bool muted = false;
    EXPECT_EQ(neteq.GetAudio(&frame, &muted), 0);
    out.insert(out.end(), frame.data(), frame.data() + frame.samples_per_channel_ * frame.num_channels_);
    clock.AdvanceTimeMilliseconds(10);
  }
  if (secondary_rate) {
    webrtc::NetEqNetworkStatistics stats;
    neteq.NetworkStatistics(&stats);
    *secondary_rate = stats.secondary_decoded_rate;
  }
  return out;
}

// Both generations: with every tenth packet lost the tone plays on through
// concealment, and with in-band FEC the lost packets come back from the
// next one, closer to what was sent.
TEST(OpusCodec, BothJitterBuffersConcealAndRecoverLosses) {
  const std::vector<int16_t> sent = tone(440, 48000, 1, 2.0);
  SdpAudioFormat with_fec("OPUSFB", 48000, 1, 32000);
  with_fec.parameters["inbandfec"] = "1";
  auto fec_encoder = makeEncoder(with_fec);
  fec_encoder->OnUplinkPacketLossFraction(0.1f);
  const std::vector<OpusPacket> fec_packets = encodeAll(*fec_encoder, sent);
  auto plain_encoder = makeEncoder(SdpAudioFormat("OPUSFB", 48000, 1, 32000));
  const std::vector<OpusPacket> plain_packets = encodeAll(*plain_encoder, sent);
  std::vector<bool> lost(fec_packets.size(), false);
  std::mt19937 random(5);
  for (size_t k = 10; k < lost.size(); ++k) lost[k] = random() % 10 == 0 && !lost[k - 1];
  for (int generation : {0, 1}) {
    SCOPED_TRACE(generation);
    int secondary = 0;
    const std::vector<int16_t> recovered = playThroughJitterBuffer(generation, fec_packets, lost, &secondary);
    const std::vector<int16_t> concealed = playThroughJitterBuffer(generation, plain_packets, lost);
    // 100 ms of the tone, found within 200 ms of the jitter buffer's delay.
    const auto reference = fakes::toDoubles(sent.data() + 48000, 4800);
    auto correlation = [&](const std::vector<int16_t>& played) {
      return fakes::correlationAfterAlignment(reference, fakes::toDoubles(played.data() + 48000, 4800 + 9600),
                                              9600);
    };
    EXPECT_GT(secondary, 0);
    EXPECT_GE(correlation(recovered), 0.9);
    EXPECT_GE(correlation(concealed), 0.9);
    // Concealment leaves no silent holes in the tone.
    const auto played = fakes::toDoubles(concealed.data(), concealed.size());
    for (size_t at = 48000 / 2; at + 480 <= played.size() - 48000 / 2; at += 480) {
      EXPECT_GT(fakes::rmsDbfs(std::vector<double>(played.begin() + static_cast<std::ptrdiff_t>(at),
                                                   played.begin() + static_cast<std::ptrdiff_t>(at + 480))),
                -40.0)
          << at;
    }
  }
}

// Once running, coding and decoding allocate nothing: the packet goes
// straight into the caller's buffer and frames are rebuilt from spares.
TEST(OpusCodec, SteadyCodingAllocatesNothing) {
  SdpAudioFormat format("OPUSFB", 48000, 2, 64000);
  format.parameters["inbandfec"] = "1";
  auto encoder = makeEncoder(format);
  encoder->OnUplinkPacketLossFraction(0.1f);
  auto decoder = AudioDecoderOpus::Make(format);
  const std::vector<int16_t> audio = tone(1000, 48000, 2, 0.2);
  rtc::Buffer out;
  rtc::Buffer payload;
  webrtc::AudioDecoder::ParseScratch scratch;
  std::vector<int16_t> decoded(5760 * 2);
  uint32_t timestamp = 0;
  long allocations = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) testing_alloc::startCountingThisThread();
    for (size_t at = 0; at + 960 <= audio.size(); at += 960) {
      out.SetSize(0);
      const auto info = encoder->Encode(timestamp, std::span<const int16_t>(audio.data() + at, 960), &out);
      timestamp += 480;
      if (info.encoded_bytes == 0) continue;
      payload.SetSize(out.size());
      std::copy(out.data(), out.data() + out.size(), payload.data());
      scratch.results.clear();
      decoder->ParsePayloadInto(payload, info.encoded_timestamp, scratch);
      for (auto& r : scratch.results) {
        if (r.priority == 0) {
          EXPECT_TRUE(r.frame->Decode(decoded));
        }
        scratch.spare_frames.push_back(std::move(r.frame));
      }
      scratch.results.clear();
    }
    if (round == 1) allocations = testing_alloc::stopCounting();
  }
  EXPECT_EQ(allocations, 0);
}

}  // namespace opus_codec_test
