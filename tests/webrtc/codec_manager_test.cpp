// The codec database, the codec manager's registrations and switches, and
// the encoder stack built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/modules/audio_coding/acm2/codec_manager.h"
#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"
#include "webrtc/modules/audio_coding/codecs/cng/audio_encoder_cng.h"

namespace {

using webrtc::CodecSetting;
using webrtc::acm2::CodecManager;
using webrtc::acm2::RentACodec;

// Builds a setting from a zeroed struct, so bytes not assigned here stay zero. The name is copied
// with the full field size as its bound: a shorter name is padded with zeros and so terminated,
// while one that fills the field would have no terminator.
CodecSetting codecMgrSetting(int pltype, const char* name, int freq, int pacsize, size_t channels,
                             int rate) {
  CodecSetting s{};
  s.pltype = pltype;
  std::strncpy(s.plname, name, sizeof(s.plname));
  s.plfreq = freq;
  s.pacsize = pacsize;
  s.channels = channels;
  s.rate = rate;
  return s;
}

TEST(CodecDatabase, ValidationResults) {
  struct Case {
    CodecSetting setting;
    // Either the database index the setting resolves to or one of the RentACodec error constants,
    // so a single comparison covers both accepted and refused rows.
    int result;
  };
  // Most refused PCMU rows change one field of the accepted first row, which ties the error to
  // that field: 200 samples is a size error, 56000 a rate error, 128 a payload type error. An
  // unsupported channel count or sampling rate has no error of its own and reports an unknown
  // codec, as with three channels or L16 at 48000. Names match regardless of case.
  const Case cases[] = {
      {codecMgrSetting(0, "pcmu", 8000, 160, 1, 64000), 6},
      {codecMgrSetting(0, "PCMU", 8000, 200, 1, 64000), RentACodec::kErrorPacketSize},
      {codecMgrSetting(0, "PCMU", 8000, 160, 1, 56000), RentACodec::kErrorRate},
      {codecMgrSetting(0, "PCMU", 8000, 0, 1, 64000), RentACodec::kErrorPacketSize},
      {codecMgrSetting(0, "PCMU", 8000, -160, 1, 64000), RentACodec::kErrorPacketSize},
      {codecMgrSetting(128, "PCMU", 8000, 160, 1, 64000), RentACodec::kErrorPayloadType},
      {codecMgrSetting(255, "PCMU", 8000, 160, 1, 64000), RentACodec::kErrorPayloadType},
      {codecMgrSetting(-1, "PCMU", 8000, 160, 1, 64000), RentACodec::kErrorPayloadType},
      {codecMgrSetting(8, "pcma", 8000, 480, 2, 64000), 9},
      {codecMgrSetting(96, "opus", 48000, 960, 2, 64000), RentACodec::kErrorUnknownCodec},
      {codecMgrSetting(9, "G722", 16000, 960, 1, 64000), 10},
      {codecMgrSetting(99, "cn", 32000, 1, 1, 5), 14},  // CN rows skip size and rate
      {codecMgrSetting(107, "L16", 8000, 80, 1, 128000), 0},
      {codecMgrSetting(107, "L16", 48000, 480, 1, 768000), RentACodec::kErrorUnknownCodec},
      {codecMgrSetting(0, "PCMU", 8000, 160, 3, 64000), RentACodec::kErrorUnknownCodec},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RentACodec::validateCodecSetting(c.setting), c.result)
        << c.setting.plname << " " << c.setting.pltype << " " << c.setting.pacsize;
  }
}

TEST(CodecDatabase, NamesFillingTheFieldHaveNoTerminator) {
  CodecSetting s = codecMgrSetting(0, "", 8000, 160, 1, 64000);
  // Overwrites the terminator too. Code that searched for a zero byte would read on past the name
  // into the fields behind it, so lookups have to stop at the field size.
  std::memset(s.plname, 'A', sizeof(s.plname));
  EXPECT_EQ(RentACodec::validateCodecSetting(s), RentACodec::kErrorUnknownCodec);
  EXPECT_EQ(RentACodec::CreateEncoder(s), nullptr);
  CodecManager manager;
  EXPECT_FALSE(manager.registerEncoder(s));
  // "telephone-event" plus padding up to the full 32 characters still
  // names nothing.
  std::memcpy(s.plname, "telephone-event", 15);
  // The first 15 characters now spell a real codec name, but 17 letters A follow them. A prefix
  // match would find telephone-event here, while comparing the whole field gives -1.
  EXPECT_EQ(RentACodec::codecIndexFor(s.plname, -1, 1), -1);
}

TEST(CodecDatabase, IndexLookupsAndDecoderFormats) {
  // A frequency of -1 matches any rate, so this finds a stereo L16 row from name and channel count
  // alone. The next lookup names 32000 and lands on row 5 instead.
  EXPECT_EQ(RentACodec::codecIndexFor("l16", -1, 2), 3);
  EXPECT_EQ(RentACodec::codecIndexFor("L16", 32000, 2), 5);
  EXPECT_EQ(RentACodec::codecIndexFor("telephone-event", 48000, 1), 18);
  EXPECT_EQ(RentACodec::codecIndexFor("CN", 48000, 1), -1);
  // Row 6 is what mono PCMU validates to, yet it answers true for two channels. The result has
  // three states: true or false for a row that exists, and nullopt for an index outside the table,
  // such as 19 or -1.
  EXPECT_EQ(RentACodec::isSupportedNumChannels(6, 2), true);
  EXPECT_EQ(RentACodec::isSupportedNumChannels(12, 2), false);
  EXPECT_EQ(RentACodec::isSupportedNumChannels(19, 1), std::nullopt);
  EXPECT_EQ(RentACodec::isSupportedNumChannels(-1, 1), std::nullopt);
  EXPECT_EQ(RentACodec::neteqDecoderFromCodecIndex(10, 1), 16);
  EXPECT_EQ(RentACodec::neteqDecoderFromCodecIndex(12, 1), 23);
  EXPECT_EQ(RentACodec::neteqDecoderFromCodecIndex(19, 1), std::nullopt);
  EXPECT_EQ(RentACodec::decoderFormatForDecoderId(2), webrtc::SdpAudioFormat("pcmu", 8000, 2));
  // Stereo shows up twice in the format: as the channel count and as this parameter.
  EXPECT_EQ(RentACodec::decoderFormatForDecoderId(2)->parameters.at("stereo"), "1");
  // G.722 samples at 16000 Hz but is advertised with an 8000 Hz clock in RTP and SDP, hence 8000
  // here against 16000 in the codec settings.
  EXPECT_EQ(RentACodec::decoderFormatForDecoderId(16), webrtc::SdpAudioFormat("g722", 8000, 1));
  EXPECT_EQ(RentACodec::decoderFormatForDecoderId(27), std::nullopt);
  EXPECT_EQ(RentACodec::decoderFormatForDecoderId(30), std::nullopt);
  EXPECT_EQ(RentACodec::decoderFormatForDecoderId(-1), std::nullopt);
}

TEST(CodecDatabase, CreateEncoderMakesTheSampleCodecsOnly) {
  auto pcmu = RentACodec::CreateEncoder(codecMgrSetting(0, "PcMu", 8000, 240, 1, 64000));
  ASSERT_NE(pcmu, nullptr);
  // 240 samples at 8000 Hz last 30 ms, which is three 10 ms blocks. The L16 encoder below gets 320
  // samples at 16000 Hz, or 20 ms, and so two blocks.
  EXPECT_EQ(pcmu->Num10MsFramesInNextPacket(), 3u);
  auto pcma = RentACodec::CreateEncoder(codecMgrSetting(118, "pcma", 8000, 160, 2, 64000));
  ASSERT_NE(pcma, nullptr);
  EXPECT_EQ(pcma->NumChannels(), 2u);
  auto l16 = RentACodec::CreateEncoder(codecMgrSetting(108, "L16", 16000, 320, 1, 256000));
  ASSERT_NE(l16, nullptr);
  EXPECT_EQ(l16->SampleRateHz(), 16000);
  EXPECT_EQ(l16->Num10MsFramesInNextPacket(), 2u);
  EXPECT_EQ(RentACodec::CreateEncoder(codecMgrSetting(9, "G722", 16000, 320, 1, 64000)), nullptr);
}

TEST(CodecManager, RegistrationsAndRefusals) {
  CodecManager manager;
  EXPECT_FALSE(manager.sendCodec().has_value());
  // A new manager already holds comfort noise payload types for three rates. 48000 has no entry,
  // and RED starts with none at all.
  EXPECT_EQ(manager.stackParams()->cng_payload_types,
            (std::map<int, int>{{8000, 13}, {16000, 98}, {32000, 99}}));
  EXPECT_TRUE(manager.stackParams()->red_payload_types.empty());

  EXPECT_TRUE(manager.registerEncoder(codecMgrSetting(0, "pcmu", 8000, 160, 1, 64000)));
  ASSERT_TRUE(manager.sendCodec().has_value());
  EXPECT_EQ(manager.sendCodec()->pltype, 0);
  EXPECT_TRUE(manager.recreateEncoderForTest());

  // Comfort noise records its payload type and leaves the send codec.
  EXPECT_TRUE(manager.registerEncoder(codecMgrSetting(13, "CN", 8000, 240, 1, 0)));
  EXPECT_EQ(manager.sendCodec()->pltype, 0);
  EXPECT_EQ(manager.stackParams()->cng_payload_types.at(8000), 13);

  // Each entry fails for its own reason: a codec that cannot be a send codec, a bad size, a bad
  // rate, an unknown name, unsupported channel counts and an out-of-range payload type.
  const CodecSetting refused[] = {
      codecMgrSetting(106, "telephone-event", 8000, 240, 1, 0),
      codecMgrSetting(0, "PCMU", 8000, 200, 1, 64000),
      codecMgrSetting(0, "PCMU", 8000, 160, 1, 56000),
      codecMgrSetting(96, "opus", 48000, 960, 1, 64000),
      codecMgrSetting(0, "PCMU", 8000, 160, 0, 64000),
      codecMgrSetting(0, "PCMU", 8000, 160, 3, 64000),
      codecMgrSetting(200, "PCMU", 8000, 160, 1, 64000),
  };
  for (const CodecSetting& s : refused) {
    EXPECT_FALSE(manager.registerEncoder(s)) << s.plname << " " << s.pacsize;
    // A refused registration must leave the earlier PCMU send codec in place.
    EXPECT_EQ(manager.sendCodec()->pltype, 0) << s.plname;
  }

  // G.722 registers, and then no encoder can be made of it.
  EXPECT_TRUE(manager.registerEncoder(codecMgrSetting(9, "G722", 16000, 320, 1, 64000)));
  EXPECT_FALSE(manager.CreateSpeechEncoderIfNecessary());
  EXPECT_TRUE(manager.registerEncoder(codecMgrSetting(8, "PCMA", 8000, 160, 1, 64000)));
  EXPECT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  EXPECT_EQ(manager.stackParams()->speech_encoder->SampleRateHz(), 8000);
}

TEST(CodecManager, VadModesAndFecSwitches) {
  CodecManager manager;
  // 3 is the highest mode accepted; -1 and 4 below sit just outside the range 0 to 3. A refused
  // call keeps the stored mode.
  EXPECT_TRUE(manager.setVad(true, 3));
  EXPECT_TRUE(manager.stackParams()->use_cng);
  EXPECT_EQ(manager.stackParams()->vad_mode, 3);
  // A mode the detector cannot take is refused here, not fatal later.
  for (int mode : {-1, 4, 100}) {
    EXPECT_FALSE(manager.setVad(true, mode)) << mode;
    EXPECT_EQ(manager.stackParams()->vad_mode, 3);
  }
  EXPECT_TRUE(manager.setCodecFec(true));
  EXPECT_TRUE(manager.stackParams()->use_codec_fec);
  // RED and codec FEC exclude each other. With RED on, enabling FEC fails, but switching it off
  // still succeeds.
  manager.stackParams()->use_red = true;
  EXPECT_FALSE(manager.setCodecFec(true));
  EXPECT_TRUE(manager.setCodecFec(false));

  // DTX is refused while a stereo speech encoder is held.
  EXPECT_TRUE(manager.registerEncoder(codecMgrSetting(118, "PCMA", 8000, 160, 2, 64000)));
  // The encoder has to exist before the next check, because the refusal depends on the speech
  // encoder held in the stack parameters. Switching DTX off is accepted even then.
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  EXPECT_FALSE(manager.setVad(true, 0));
  EXPECT_TRUE(manager.setVad(false, 0));
}

// An encoder the caller owns, counting the calls that reach it.
class CodecMgrExternalEncoder : public webrtc::AudioEncoder {
 public:
  int SampleRateHz() const override { return 8000; }
  size_t NumChannels() const override { return 1; }
  size_t Num10MsFramesInNextPacket() const override { return 1; }
  size_t Max10MsFramesInAPacket() const override { return 1; }
  // A value no codec in these tests uses, so reading it back through a stack proves that the call
  // reached this object.
  int GetTargetBitrate() const override { return 1234; }
  void Reset() override { ++resets; }
  int resets = 0;
  int encodes = 0;

 protected:
  // Appends one byte per call and reports the same count. With one 10 ms block per packet, every
  // call yields a packet.
  EncodedInfo EncodeImpl(uint32_t ts, std::span<const int16_t>, rtc::Buffer* out) override {
    ++encodes;
    const uint8_t byte = 1;
    out->AppendData(&byte, 1);
    EncodedInfo info;
    info.encoded_bytes = 1;
    info.encoded_timestamp = ts;
    return info;
  }
};

TEST(EncoderStack, DtxWrapsMonoPcmuWithComfortNoise13) {
  CodecManager manager;
  RentACodec rac;
  ASSERT_TRUE(manager.registerEncoder(codecMgrSetting(0, "PCMU", 8000, 160, 1, 64000)));
  ASSERT_TRUE(manager.setVad(true, 1));
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  auto stack = rac.rentEncoderStack(manager.stackParams());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(manager.stackParams()->speech_encoder, nullptr);  // now owned by the stack
  EXPECT_TRUE(manager.stackParams()->use_cng);
  ASSERT_EQ(stack->ReclaimContainedEncoders().size(), 1u);  // the wrapper
  std::vector<int16_t> silence(80, 0);
  rtc::Buffer out;
  // A 160 sample packet spans two 80 sample blocks, so the first call completes nothing and its
  // result is ignored. The second, at timestamp 80, completes the packet, and silence makes it
  // comfort noise with payload type 13 instead of PCMU's 0.
  stack->Encode(0, silence, &out);
  const auto info = stack->Encode(80, silence, &out);
  EXPECT_EQ(info.payload_type, 13);
  EXPECT_EQ(info.encoded_bytes, 9u);
  // FEC the codec cannot give is switched off again.
  ASSERT_TRUE(manager.setCodecFec(true));
  // The first stack took the speech encoder, so another must be made before renting again.
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  stack = rac.rentEncoderStack(manager.stackParams());
  EXPECT_FALSE(manager.stackParams()->use_codec_fec);
  // Nothing to build from: no stack.
  EXPECT_EQ(rac.rentEncoderStack(manager.stackParams()), nullptr);
}

TEST(EncoderStack, StereoAndUnmatchedRatesStayPlain) {
  CodecManager manager;
  RentACodec rac;
  // Accepted because no stereo encoder is held yet. The conflict is settled when the stack is
  // built: use_cng is cleared and PCMA stays unwrapped.
  ASSERT_TRUE(manager.setVad(true, 0));
  ASSERT_TRUE(manager.registerEncoder(codecMgrSetting(118, "PCMA", 8000, 160, 2, 64000)));
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  auto stack = rac.rentEncoderStack(manager.stackParams());
  ASSERT_NE(stack, nullptr);
  EXPECT_FALSE(manager.stackParams()->use_cng);
  EXPECT_TRUE(stack->ReclaimContainedEncoders().empty());
  EXPECT_EQ(stack->NumChannels(), 2u);
  // L16 at 8 kHz finds comfort noise 13; a 48 kHz rate would find none.
  ASSERT_TRUE(manager.setVad(true, 0));
  ASSERT_TRUE(manager.registerEncoder(codecMgrSetting(107, "L16", 8000, 160, 1, 128000)));
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  stack = rac.rentEncoderStack(manager.stackParams());
  EXPECT_EQ(stack->ReclaimContainedEncoders().size(), 1u);
}

TEST(EncoderStack, ExternalEncoderIsForwardedAndStaysCallerOwned) {
  // Declared first so that it is destroyed last, after the manager and any stack that forwards to
  // it.
  CodecMgrExternalEncoder external;
  CodecManager manager;
  RentACodec rac;
  ASSERT_TRUE(manager.registerEncoder(codecMgrSetting(0, "PCMU", 8000, 160, 1, 64000)));
  manager.registerExternalEncoder(&external);
  EXPECT_FALSE(manager.sendCodec().has_value());
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  {
    // The inner scope destroys the stack before the counters are read, which shows that the
    // external encoder outlives it.
    auto stack = rac.rentEncoderStack(manager.stackParams());
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->GetTargetBitrate(), 1234);
    std::vector<int16_t> block(80, 0);
    rtc::Buffer out;
    EXPECT_EQ(stack->Encode(9, block, &out).encoded_bytes, 1u);
    stack->Reset();
  }
  EXPECT_EQ(external.encodes, 1);
  EXPECT_EQ(external.resets, 1);
  // Registering a send codec drops the external encoder.
  ASSERT_TRUE(manager.registerEncoder(codecMgrSetting(8, "PCMA", 8000, 160, 1, 64000)));
  ASSERT_TRUE(manager.CreateSpeechEncoderIfNecessary());
  // 64000 is PCMA's rate, 8000 samples of 8 bits each second; 1234 would mean the external encoder
  // was still in use.
  EXPECT_EQ(manager.stackParams()->speech_encoder->GetTargetBitrate(), 64000);
}

}  // namespace
