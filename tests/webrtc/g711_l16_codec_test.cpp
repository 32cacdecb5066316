// The sample codecs: the G.711 encoders over the PCM encoder core, the
// G.711 decoders (checked against spandsp's tables and sox's decoding), the
// L16 payload splitting and the L16 encoder factory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef ZP_HAVE_SPANDSP
#include <spandsp.h>
#endif

#include "fakes/audio_generators.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/g711.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"

namespace {

using webrtc::SdpAudioFormat;

std::vector<int16_t> g711Tone(size_t samples) {
  return fakes::toS16(fakes::makeTone(1000, 8000, samples, 12000));
}

std::vector<int16_t> g711Decode(webrtc::AudioDecoder& decoder, const std::vector<uint8_t>& bytes) {
  // G.711 turns each byte into one sample, so this leaves one sample of spare room. A negative
  // result from Decode comes back to the caller as an empty vector.
  std::vector<int16_t> out(bytes.size() + 1);
  webrtc::AudioDecoder::SpeechType type;
  const int n = decoder.Decode(bytes.data(), bytes.size(), 8000, out.size() * sizeof(int16_t),
                               out.data(), &type);
  EXPECT_EQ(type, webrtc::AudioDecoder::kSpeech);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST(AudioEncoderPcm, MuLawCollectsTwoBlocksIntoOnePacket) {
  webrtc::AudioEncoderPcm::Config config;
  config.frame_size_ms = 20;
  config.payload_type = 0;
  webrtc::AudioEncoderPcmU encoder(config);
  EXPECT_EQ(encoder.SampleRateHz(), 8000);
  EXPECT_EQ(encoder.Num10MsFramesInNextPacket(), 2u);
  EXPECT_EQ(encoder.Max10MsFramesInAPacket(), 2u);
  EXPECT_EQ(encoder.GetTargetBitrate(), 64000);
  const auto audio = g711Tone(160);
  rtc::Buffer out;
  // 80 samples are 10 ms at 8 kHz, half of the 20 ms frame, so the first call only stores them and
  // reports 0 bytes. The second call completes the packet, which carries the timestamp of its
  // first block, 777, and not the 857 passed with the last one.
  auto info = encoder.Encode(777, std::span<const int16_t>(audio.data(), 80), &out);
  EXPECT_EQ(info.encoded_bytes, 0u);
  EXPECT_EQ(out.size(), 0u);
  info = encoder.Encode(857, std::span<const int16_t>(audio.data() + 80, 80), &out);
  EXPECT_EQ(info.encoded_bytes, 160u);
  EXPECT_EQ(info.encoded_timestamp, 777u);
  EXPECT_EQ(info.payload_type, 0);
  EXPECT_EQ(info.encoder_type, 4);
  ASSERT_EQ(out.size(), 160u);
  for (size_t i = 0; i < 160; ++i) EXPECT_EQ(out.data()[i], webrtc::g711LinearToUlaw(audio[i])) << i;
}

TEST(AudioEncoderPcm, ALawStereoAndCodecTypes) {
  webrtc::AudioEncoderPcm::Config config;
  config.frame_size_ms = 10;
  config.num_channels = 2;
  config.payload_type = 118;
  webrtc::AudioEncoderPcmA encoder(config);
  EXPECT_EQ(encoder.GetTargetBitrate(), 128000);
  std::vector<int16_t> audio(160);
  // A ramp from -24000 to 23700 covers both signs and, at i = 80, zero. The 160 interleaved values
  // are 80 stereo pairs, 10 ms, so a single call fills the packet.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(i * 300 - 24000);
  rtc::Buffer out;
  const auto info = encoder.Encode(5, audio, &out);
  EXPECT_EQ(info.encoded_bytes, 160u);
  EXPECT_EQ(info.encoder_type, 3);
  EXPECT_EQ(info.payload_type, 118);
  webrtc::AudioDecoderPcmA decoder(2);
  const auto back = g711Decode(decoder, std::vector<uint8_t>(out.data(), out.data() + out.size()));
  ASSERT_EQ(back.size(), audio.size());
  // A-law keeps at least 4 bits of mantissa: the error stays within half a
  // step, which is at most 1/32 of the magnitude (or 8 near zero).
  for (size_t i = 0; i < audio.size(); ++i) {
    // At 24000 the allowance is 24000 / 32 + 1 = 751; at 0 it is 8, which the zero sample uses up
    // in full, as A-law has no code for 0 and decodes it to 8. The + 1 makes up for the integer
    // division rounding down.
    EXPECT_LE(std::abs(back[i] - audio[i]), std::max(8, std::abs(audio[i]) / 32 + 1)) << i;
  }
}

TEST(AudioEncoderPcm, CompandingKeepsOrderAndSign) {
  // Both laws are monotonic and decode each code to a value that encodes
  // back to the same code; μ-law's negative zero comes back positive.
  for (int code = 0; code < 256; ++code) {
    const int16_t u = webrtc::g711UlawToLinear(static_cast<uint8_t>(code));
    // 0x7F and 0xFF both decode to 0, and the encoder gives one code for 0, so 0x7F is the one
    // value that cannot return to itself. A-law needs no exception because it has no zero level.
    EXPECT_EQ(webrtc::g711LinearToUlaw(u), code == 0x7F ? 0xFF : code) << code;
    const int16_t a = webrtc::g711AlawToLinear(static_cast<uint8_t>(code));
    EXPECT_EQ(webrtc::g711LinearToAlaw(a), code) << code;
  }
  // Both start below the int16_t range so that the first comparison holds for whatever is decoded.
  // The loop variable is an int because an int16_t could not step past 32767 to end the loop.
  // Equal neighbours are allowed, as many inputs share one code.
  int previous_u = -40000, previous_a = -40000;
  for (int x = -32768; x <= 32767; x += 7) {
    const int u = webrtc::g711UlawToLinear(webrtc::g711LinearToUlaw(static_cast<int16_t>(x)));
    const int a = webrtc::g711AlawToLinear(webrtc::g711LinearToAlaw(static_cast<int16_t>(x)));
    EXPECT_GE(u, previous_u);
    EXPECT_GE(a, previous_a);
    previous_u = u;
    previous_a = a;
  }
  EXPECT_EQ(webrtc::g711LinearToUlaw(32767), 0x80);
  EXPECT_EQ(webrtc::g711LinearToUlaw(-32768), 0x00);
  EXPECT_EQ(webrtc::g711LinearToUlaw(0), 0xFF);
  EXPECT_EQ(webrtc::g711LinearToAlaw(0), 0xD5);
  EXPECT_EQ(webrtc::g711UlawToLinear(0xFF), 0);
  EXPECT_EQ(webrtc::g711AlawToLinear(0xD5), 8);
}

TEST(AudioEncoderPcm, FrameSizeIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  webrtc::AudioEncoderPcm::Config config;
  config.frame_size_ms = 15;
  EXPECT_DEATH(webrtc::AudioEncoderPcmU{config}, "Frame size must be an integer multiple of 10 ms.");
}

TEST(G711Interop, DecodersSplitIntoTenMillisecondFrames) {
  webrtc::AudioDecoderPcmU decoder(1);
  std::vector<uint8_t> payload(480);  // 60 ms
  // The bytes wrap at 256, so the frame at offset 320 begins with 64; the cast of 80 * k in the
  // check below wraps the same way.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto frames = decoder.ParsePayload(rtc::Buffer(payload.data(), payload.size()), 1000);
  ASSERT_EQ(frames.size(), 6u);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k].timestamp, 1000u + 80u * k);
    EXPECT_EQ(frames[k].frame->Duration(), 80u);
    std::vector<int16_t> out(80);
    const auto result = frames[k].frame->Decode(out);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->num_decoded_samples, 80u);
    EXPECT_EQ(out[0], webrtc::g711UlawToLinear(static_cast<uint8_t>(80 * k)));
  }
  // Stereo frames are 160 bytes; an odd tail is its own short frame and
  // decodes whole sample pairs only.
  webrtc::AudioDecoderPcmA stereo(2);
  // 321 bytes are two full frames of 160 and one byte over. Timestamps count samples per channel,
  // so each stereo frame moves them by 80 and the tail lands on 160, not 320.
  std::vector<uint8_t> odd(321, 0xD5);
  frames = stereo.ParsePayload(rtc::Buffer(odd.data(), odd.size()), 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].timestamp, 160u);
  EXPECT_EQ(frames[2].frame->Duration(), 0u);
  std::vector<int16_t> out(4, 99);
  EXPECT_EQ(frames[2].frame->Decode(out)->num_decoded_samples, 0u);
  // Empty and one-byte payloads.
  frames = decoder.ParsePayload(rtc::Buffer(), 7);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame->Duration(), 0u);
  EXPECT_EQ(decoder.PacketDuration(nullptr, 0), 0);
  // No room: nothing written.
  std::vector<int16_t> small(10, 3);
  webrtc::AudioDecoder::SpeechType type;
  // 80 bytes would decode to 80 samples, 160 bytes, and only 20 bytes are offered; the decoder
  // must refuse the whole call and not fill what fits.
  EXPECT_EQ(decoder.Decode(payload.data(), 80, 8000, small.size() * sizeof(int16_t), small.data(),
                           &type),
            -1);
  EXPECT_EQ(small, std::vector<int16_t>(10, 3));
}

#ifdef ZP_HAVE_SPANDSP
TEST(G711Interop, EncodersMatchSpandspForEverySample) {
  int mismatches_u = 0, mismatches_a = 0;
  for (int x = -32768; x <= 32767; ++x) {
    const int16_t s = static_cast<int16_t>(x);
    // Mismatches are counted rather than checked one by one, so a broken coder gives one number
    // per law instead of up to 65536 failures.
    mismatches_u += webrtc::g711LinearToUlaw(s) != linear_to_ulaw(x) ? 1 : 0;
    mismatches_a += webrtc::g711LinearToAlaw(s) != linear_to_alaw(x) ? 1 : 0;
  }
  EXPECT_EQ(mismatches_u, 0);
  EXPECT_EQ(mismatches_a, 0);
  // The block coders take another path; every sample again, in one block.
  std::vector<int16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>(static_cast<int>(i) - 32768);
  std::vector<uint8_t> ulaw(all.size()), alaw(all.size());
  EXPECT_EQ(webrtc::WebRtcG711_EncodeU(all.data(), all.size(), ulaw.data()), all.size());
  EXPECT_EQ(webrtc::WebRtcG711_EncodeA(all.data(), all.size(), alaw.data()), all.size());
  mismatches_u = mismatches_a = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    mismatches_u += ulaw[i] != linear_to_ulaw(all[i]) ? 1 : 0;
    mismatches_a += alaw[i] != linear_to_alaw(all[i]) ? 1 : 0;
  }
  EXPECT_EQ(mismatches_u, 0);
  EXPECT_EQ(mismatches_a, 0);
}

TEST(G711Interop, DecodersMatchSpandspForEveryCode) {
  for (int code = 0; code < 256; ++code) {
    const uint8_t c = static_cast<uint8_t>(code);
    EXPECT_EQ(webrtc::g711UlawToLinear(c), ulaw_to_linear(c)) << code;
    EXPECT_EQ(webrtc::g711AlawToLinear(c), alaw_to_linear(c)) << code;
  }
}
#endif

// Runs sox on `bytes` coded with `encoding` and returns the 16-bit samples
// it decodes; empty when sox is missing or fails.
std::vector<int16_t> g711SoxDecode(const std::vector<uint8_t>& bytes, const char* encoding) {
  // mkdtemp writes the directory's name over the XXXXXX, so this has to be a writable array and
  // not a pointer to a literal. dir points into it and stays valid until the function returns.
  char dir_template[] = "/tmp/zp_g711_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return {};
  const std::string in = std::string(dir) + "/in.raw";
  const std::string out = std::string(dir) + "/out.raw";
  {
    // The inner scope closes the stream, which flushes it; otherwise sox could start on a file
    // still missing its last bytes.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Raw input has no header, so rate, channels, width and coding are all named here. -L fixes
  // little-endian output, which the byte assembly below depends on.
  const std::string command = "sox -t raw -r 8000 -c 1 -b 8 -e " + std::string(encoding) + " " +
                              in + " -t raw -e signed-integer -b 16 -L " + out + " 2>/dev/null";
  std::vector<int16_t> samples;
  if (std::system(command.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    samples.resize(raw.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      // Each byte passes through uint8_t because char may be signed: the bytes 80 01 are 0x0180,
      // 384, but a sign-extended 0x80 would set all the upper bits and give -128.
      samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                        (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    }
  }
  // Reached whether or not sox succeeded. The files go first because rmdir removes only an empty
  // directory.
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return samples;
}

TEST(G711Interop, SoxDecodesOurBytesAsOurDecodersDo) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const auto tone = g711Tone(800);  // 100 ms at 1 kHz
  std::vector<uint8_t> ulaw(tone.size()), alaw(tone.size());
  webrtc::WebRtcG711_EncodeU(tone.data(), tone.size(), ulaw.data());
  webrtc::WebRtcG711_EncodeA(tone.data(), tone.size(), alaw.data());
  webrtc::AudioDecoderPcmU decoder_u(1);
  webrtc::AudioDecoderPcmA decoder_a(1);
  // A sox that is installed but fails returns an empty vector, which then differs from the 800
  // samples decoded here, so the test fails instead of passing unnoticed.
  const auto sox_u = g711SoxDecode(ulaw, "u-law");
  const auto sox_a = g711SoxDecode(alaw, "a-law");
  EXPECT_EQ(sox_u, g711Decode(decoder_u, ulaw));
  EXPECT_EQ(sox_a, g711Decode(decoder_a, alaw));
  // Without this, two empty results would compare equal.
  EXPECT_EQ(sox_u.size(), 800u);
}

// ---- L16 ------------------------------------------------------------------------

TEST(L16Codec, SixtyMillisecondsAtSixteenKilohertzSplitInTwo) {
  webrtc::AudioDecoderPcm16B decoder(16000, 1);
  // 1920 bytes are 960 mono samples, 60 ms at 16 kHz. Each of the two parts holds 480 samples, 30
  // ms, hence the step of 480 in the timestamps. The sample values do not matter here.
  std::vector<uint8_t> payload(1920);
  const auto frames = decoder.ParsePayload(rtc::Buffer(payload.data(), payload.size()), 4000);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].timestamp, 4000u);
  EXPECT_EQ(frames[1].timestamp, 4480u);
}

TEST(L16Codec, OddAndEmptyPayloadsDecodeWholeSamples) {
  for (size_t channels : {1u, 2u}) {
    webrtc::AudioDecoderPcm16B decoder(8000, channels);
    for (size_t size : {0u, 1u, 3u, 5u, 161u}) {
      std::vector<uint8_t> payload(size, 0x7F);
      auto frames = decoder.ParsePayload(rtc::Buffer(payload.data(), payload.size()), 0);
      ASSERT_FALSE(frames.empty());
      size_t decoded = 0;
      for (const auto& f : frames) {
        std::vector<int16_t> out(f.frame->Duration() * channels);
        const auto r = f.frame->Decode(out);
        ASSERT_TRUE(r.has_value());
        decoded += r->num_decoded_samples;
      }
      // Division comes first and drops the incomplete tail: 161 bytes in stereo are 40 whole pairs
      // of 4 bytes, 80 samples; 3 bytes are one sample in mono and none in stereo.
      EXPECT_EQ(decoded, size / (2 * channels) * channels) << size << "/" << channels;
    }
  }
}

TEST(L16Factories, PtimeChoosesTheFrameSize) {
  struct Case {
    const char* ptime;  // null: no parameter
    int frame_ms;
  };
  // In these cases a number is rounded down to a multiple of 10 (25 gives 20) and held between 10
  // and 60 (5 gives 10, 90 gives 60). Text that does not parse as a whole falls back to 10: 20x
  // does not count as 20, and 99999999999 is not capped to 60.
  const Case cases[] = {{nullptr, 10}, {"25", 20}, {"90", 60}, {"0", 10},   {"abc", 10},
                        {"-20", 10},   {"20x", 10}, {"5", 10},  {"40", 40}, {"99999999999", 10},
                        {"", 10}};
  webrtc::L16EncoderFactory factory;
  for (const Case& c : cases) {
    SdpAudioFormat format("L16", 16000, 1);
    if (c.ptime != nullptr) format.parameters["ptime"] = c.ptime;
    const auto config = webrtc::AudioEncoderPcm16B::SdpToConfig(format);
    ASSERT_TRUE(config.has_value()) << (c.ptime ? c.ptime : "none");
    EXPECT_EQ(config->frame_size_ms, c.frame_ms) << (c.ptime ? c.ptime : "none");
    auto encoder = factory.MakeAudioEncoder(96, format, std::nullopt);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->Num10MsFramesInNextPacket(), static_cast<size_t>(c.frame_ms / 10));
  }
}

TEST(L16Factories, FormatsBothFactoriesRefuse) {
  webrtc::L16EncoderFactory encoders;
  webrtc::L16DecoderFactory decoders;
  const SdpAudioFormat refused[] = {
      SdpAudioFormat("L16", 44100, 1), SdpAudioFormat("L16", 16000, 0),
      SdpAudioFormat("PCMU", 8000, 1), SdpAudioFormat("L16", 0, 1),
      SdpAudioFormat("L16", -8000, 1)};
  // Asking and making have to agree, for encoders and decoders alike: a format the query refuses
  // must not come out of the make call as an object.
  for (const SdpAudioFormat& format : refused) {
    EXPECT_FALSE(encoders.QueryAudioEncoder(format).has_value()) << format.ToString();
    EXPECT_EQ(encoders.MakeAudioEncoder(96, format, std::nullopt), nullptr) << format.ToString();
    EXPECT_FALSE(decoders.IsSupportedDecoder(format)) << format.ToString();
    EXPECT_EQ(decoders.MakeAudioDecoder(format, std::nullopt), nullptr) << format.ToString();
  }
  // The encoder factory lists nothing, yet answers for a format it is asked about, so an empty
  // list does not mean that L16 is unavailable.
  EXPECT_TRUE(encoders.GetSupportedEncoders().empty());
  // Three channels are not refused: L16 carries any positive count.
  const auto info = encoders.QueryAudioEncoder(SdpAudioFormat("l16", 48000, 3));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sample_rate_hz, 48000);
  EXPECT_EQ(info->num_channels, 3u);
  EXPECT_EQ(info->default_bitrate_bps, 48000 * 3 * 16);
}

TEST(L16Factories, EncoderMadeByTheFactoryRoundTripsAtEveryRate) {
  webrtc::L16EncoderFactory encoders;
  webrtc::L16DecoderFactory decoders;
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t channels : {1u, 2u}) {
      const SdpAudioFormat format("L16", rate, channels);
      auto encoder = encoders.MakeAudioEncoder(100, format, std::nullopt);
      auto decoder = decoders.MakeAudioDecoder(format, std::nullopt);
      ASSERT_NE(encoder, nullptr);
      ASSERT_NE(decoder, nullptr);
      // Without a ptime a packet is 10 ms, so one block fills it: at 48000 in stereo that is 480 *
      // 2 = 960 samples, 1920 bytes.
      const size_t block = static_cast<size_t>(rate / 100) * channels;
      const auto audio = fakes::toS16(fakes::makeWhiteNoise(block, 3000, 7));
      rtc::Buffer out;
      const auto info = encoder->Encode(0, audio, &out);
      EXPECT_EQ(info.payload_type, 100);
      ASSERT_EQ(info.encoded_bytes, 2 * block);
      std::vector<int16_t> back(block);
      webrtc::AudioDecoder::SpeechType type;
      // The result counts samples over all channels, so 960 and not 480 for 48000 in stereo. L16
      // does no companding, hence the exact comparison below.
      EXPECT_EQ(decoder->Decode(out.data(), out.size(), rate, back.size() * sizeof(int16_t),
                                back.data(), &type),
                static_cast<int>(block));
      EXPECT_EQ(back, audio) << rate << "/" << channels;
    }
  }
}

}  // namespace
