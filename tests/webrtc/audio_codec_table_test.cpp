// The engine's codec table and the DTX transformer of the receive path.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/audio/dtx_transformer.h"
#include "webrtc/rtc_base/logging.h"

namespace {

using webrtc::SdpAudioFormat;

TEST(AudioCodecTable, PayloadTypeForCodecType) {
  struct Case {
    int codec_type;
    int rate;
    size_t channels;
    int payload_type;
  };
  const Case cases[] = {
      {1, 48000, 2, 122}, {8, 44100, 1, 71}, {8, 48000, 1, 75}, {5, 16000, 1, 9},
      {5, 8000, 1, -1},   {1, 16000, 1, 120}, {4, 8000, 1, 0},  {3, 8000, 1, 8},
      {12, 32000, 1, 90}, {4, 8000, 2, -1},   {99, 8000, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webrtc::payloadTypeForCodecType(c.codec_type, c.rate, c.channels), c.payload_type)
        << c.codec_type << " " << c.rate << " " << c.channels;
  }
}

TEST(AudioCodecTable, FormatForPayloadTypeAndProfile) {
  const SdpAudioFormat* vixo = webrtc::audioFormatForPayloadType(85, 1);
  ASSERT_NE(vixo, nullptr);
  EXPECT_EQ(vixo->name, "VIXO");
  EXPECT_EQ(vixo->bitrate, 18000u);
  const SdpAudioFormat* fb4 = webrtc::audioFormatForPayloadType(122, 4);
  ASSERT_NE(fb4, nullptr);
  EXPECT_EQ(fb4->bitrate, 96000u);
  EXPECT_EQ(fb4->num_channels, 1u);
  const SdpAudioFormat* fb7 = webrtc::audioFormatForPayloadType(122, 7);
  ASSERT_NE(fb7, nullptr);
  EXPECT_EQ(fb7->bitrate, 64000u);
  EXPECT_EQ(fb7, webrtc::audioFormatForPayloadType(122, 0));
  EXPECT_EQ(webrtc::audioFormatForPayloadType(101, 0), nullptr);
  // Payload types of 128 or more, or negative, simply have no row.
  for (int pt : {-1, 128, 255, 1000}) EXPECT_EQ(webrtc::audioFormatForPayloadType(pt, 0), nullptr);
  // The pointer is stable: the table lives for the program's life.
  EXPECT_EQ(webrtc::audioFormatForPayloadType(85, 1), vixo);
}

TEST(AudioCodecTable, FormatParametersAndEquality) {
  const SdpAudioFormat* stereo = webrtc::audioFormatForPayloadType(122, 3);
  ASSERT_NE(stereo, nullptr);
  EXPECT_EQ(stereo->parameters.at("stereo"), "1");
  EXPECT_EQ(stereo->parameters.at("maxaveragebitrate"), "80000");
  const SdpAudioFormat* cn = webrtc::audioFormatForPayloadType(13, 0);
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->parameters.at("maxaveragebitrate"), "0");
  EXPECT_EQ(cn->parameters.count("stereo"), 0u);

  SdpAudioFormat a("opus", 48000, 2);
  SdpAudioFormat b("OPUS", 48000, 2);
  b.bitrate = 12345;
  EXPECT_EQ(a, b);
  b.clockrate_hz = 16000;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.ToString(), "{name: opus, clockrate_hz: 48000, num_channels: 2, parameters: {stereo: 1}}");
}

TEST(AudioCodecTable, SupportStepsDelaysAndProfiles) {
  const std::array<int, 24> supported = {0,  8,  9,  13, 68, 69, 72, 73, 74,  75,  77,  78,
                                         79, 80, 82, 83, 85, 90, 98, 99, 100, 120, 121, 122};
  int count = 0;
  for (int pt = -2; pt < 300; ++pt) count += webrtc::isSupportedAudioPayloadType(pt) ? 1 : 0;
  EXPECT_EQ(count, 24);
  for (int pt : supported) EXPECT_TRUE(webrtc::isSupportedAudioPayloadType(pt)) << pt;
  for (int pt : {70, 71, 76, 81, 84}) EXPECT_FALSE(webrtc::isSupportedAudioPayloadType(pt)) << pt;

  EXPECT_EQ(webrtc::samplesPerFrameForPayloadType(120), 0u);
  EXPECT_EQ(webrtc::samplesPerFrameForPayloadType(0), 160u);
  EXPECT_EQ(webrtc::samplesPerFrameForPayloadType(79), 1920u);
  EXPECT_EQ(webrtc::samplesPerFrameForPayloadType(13), 0u);
  EXPECT_EQ(webrtc::encoderDelayMsForPayloadType(0), 20);
  EXPECT_EQ(webrtc::encoderDelayMsForPayloadType(79), 400);
  EXPECT_EQ(webrtc::encoderDelayMsForPayloadType(80), 60);

  const unsigned bitrates[] = {64000, 18000, 64000, 80000, 96000, 128000, 0};
  for (int profile = 0; profile <= 6; ++profile) {
    EXPECT_EQ(webrtc::defaultBitrateForAudioProfile(profile), bitrates[profile]) << profile;
  }
  EXPECT_EQ(webrtc::defaultBitrateForAudioProfile(-1), 0u);
  EXPECT_EQ(webrtc::payloadTypeForProfile(0, 0), 85);
  EXPECT_EQ(webrtc::payloadTypeForProfile(1, 0), 122);
  EXPECT_EQ(webrtc::payloadTypeForProfile(2, 0), -1);
  EXPECT_EQ(webrtc::payloadTypeForProfile(0, 1), 85);
  EXPECT_EQ(webrtc::payloadTypeForProfile(0, 5), 122);
  EXPECT_EQ(webrtc::payloadTypeForProfile(0, 6), -1);
}

TEST(AudioCodecTable, DecoderMapAndOpusReplacement) {
  const auto& decoders = webrtc::decoderFormatMap();
  EXPECT_EQ(decoders.size(), 26u);
  EXPECT_EQ(decoders.at(122), SdpAudioFormat("OPUSFB", 48000, 2, uint64_t{80000}));
  EXPECT_EQ(decoders.at(122).bitrate, 80000u);
  EXPECT_EQ(decoders.at(0), SdpAudioFormat("PCMU", 8000, 1, uint64_t{64000}));
  EXPECT_EQ(decoders.at(8).name, "PCMA");
  EXPECT_EQ(decoders.at(9).clockrate_hz, 8000);

  struct Case {
    int payload_type;
    int replacement;
    size_t channels;
    uint64_t bitrate;
  };
  const Case cases[] = {{82, 120, 1, 16000}, {79, 122, 1, 32000}, {0, 122, 1, 64000},
                        {8, 122, 1, 64000},  {78, 122, 2, 80000}, {71, 122, 1, 96000},
                        {70, 122, 2, 128000}};
  for (const Case& c : cases) {
    const auto* r = webrtc::opusReplacementFor(c.payload_type);
    ASSERT_NE(r, nullptr) << c.payload_type;
    EXPECT_EQ(r->first, c.replacement);
    EXPECT_EQ(r->second.num_channels, c.channels);
    EXPECT_EQ(r->second.bitrate, c.bitrate);
  }
  for (int pt : {73, 69, 68, 120, 122, 13}) EXPECT_EQ(webrtc::opusReplacementFor(pt), nullptr) << pt;
}

// ---- DtxTransformer ------------------------------------------------------------

class DtxLogSink : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity severity) override {
    lines.push_back({std::string(message), severity});
  }
  std::vector<std::pair<std::string, rtc::RtcLogSeverity>> lines;
};

webrtc::RTPHeader dtxHeader(uint8_t pt) {
  webrtc::RTPHeader h;
  h.payloadType = pt;
  return h;
}

TEST(DtxTransformer, RewritesEmptyComfortNoiseByFamily) {
  struct Case {
    uint8_t speech;
    uint8_t cn;
    bool applies;
    uint8_t new_pt;  // 0: unchanged
    uint8_t byte;
  };
  const Case cases[] = {
      {120, 99, true, 121, 0x48}, {120, 98, true, 120, 0x48}, {122, 100, true, 122, 0x78},
      {121, 98, true, 120, 0x48}, {85, 98, true, 82, 0x20},   {83, 99, true, 85, 0x20},
      {82, 100, true, 0, 0},      {120, 13, true, 0, 0},      {9, 98, false, 0, 0},
      {0, 13, false, 0, 0},
  };
  for (const Case& c : cases) {
    webrtc::DtxTransformer dtx;
    dtx.observe(dtxHeader(c.speech));
    webrtc::RTPHeader header = dtxHeader(c.cn);
    dtx.observe(header);  // comfort noise is never remembered
    EXPECT_EQ(dtx.rememberedPayloadTypeForTest(), c.speech);
    EXPECT_EQ(dtx.applies(0, header), c.applies) << int{c.speech} << "/" << int{c.cn};
    if (!c.applies) continue;
    uint8_t payload[1] = {0xEE};
    const size_t size = dtx.transform(0, payload, header);
    if (c.new_pt == 0) {
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(header.payloadType, c.cn);
      EXPECT_EQ(payload[0], 0xEE);
    } else {
      EXPECT_EQ(size, 1u);
      EXPECT_EQ(header.payloadType, c.new_pt);
      EXPECT_EQ(payload[0], c.byte);
    }
  }
}

TEST(DtxTransformer, NonEmptyPayloadsAndUnknownStreamsPassUnchanged) {
  webrtc::DtxTransformer dtx;
  webrtc::RTPHeader cn = dtxHeader(99);
  EXPECT_FALSE(dtx.applies(0, cn));  // nothing learnt yet
  uint8_t payload[1] = {0x11};
  EXPECT_EQ(dtx.transform(0, payload, cn), 0u);
  EXPECT_EQ(cn.payloadType, 99);
  dtx.observe(dtxHeader(120));
  EXPECT_FALSE(dtx.applies(5, cn));
  // No room for the byte: nothing is written.
  EXPECT_EQ(dtx.transform(0, std::span<uint8_t>(), cn), 0u);
  EXPECT_EQ(cn.payloadType, 99);
  // Payload types of 128 or more are neither speech nor comfort noise here.
  webrtc::DtxTransformer high;
  high.observe(dtxHeader(200));
  EXPECT_FALSE(high.applies(0, cn));
}

TEST(DtxTransformer, SwitchKeepsTheFirstTypeAndLogsEachPacket) {
  DtxLogSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  webrtc::DtxTransformer dtx;
  dtx.observe(dtxHeader(120));
  dtx.observe(dtxHeader(122));
  dtx.observe(dtxHeader(122));
  dtx.observe(dtxHeader(120));
  rtc::removeRtcLogSink(&sink);
  EXPECT_EQ(dtx.rememberedPayloadTypeForTest(), 120);
  ASSERT_EQ(sink.lines.size(), 2u);
  for (const auto& [text, severity] : sink.lines) {
    EXPECT_NE(text.find("Payload type changed: old 120 new 122"), std::string::npos) << text;
    EXPECT_EQ(severity, rtc::kRtcLogWarning);
  }
}

}  // namespace
