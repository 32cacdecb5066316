// The decoder database of both generations and the timestamp scaler.
#include <gtest/gtest.h>

#include "webrtc/modules/audio_coding/neteq-new/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq-new/timestamp_scaler.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/timestamp_scaler.h"
#include "webrtc/neteq_test_codecs.h"

namespace {

using webrtc::NetEqDecoder;
using webrtc::SdpAudioFormat;
using webrtc::neteq_shared::DecoderDatabaseBase;

// The factory is declared before the database because the database's initializer uses it. The
// fixture keeps its own reference to count the decoders made and to check that the pair id 77
// reaches the factory.
class DecoderDatabase : public ::testing::Test {
 protected:
  std::shared_ptr<neteq_test::TestDecoderFactory> factory_ =
      std::make_shared<neteq_test::TestDecoderFactory>();
  webrtc::neteq0::DecoderDatabase db_{factory_, std::optional<webrtc::AudioCodecPairId>(77)};
};

// SetCodecs compares the new map with the registered types and returns those it removed. The
// active decoder shows whether an unchanged type was really left alone.
TEST_F(DecoderDatabase, SetCodecsRemovesOnlyChangedTypes) {
  const std::map<int, SdpAudioFormat> codecs = {
      {96, SdpAudioFormat("L16", 16000, 1)},
      {13, SdpAudioFormat("CN", 8000, 1)},
      {101, SdpAudioFormat("telephone-event", 8000, 1)},
  };
  EXPECT_TRUE(db_.SetCodecs(codecs).empty());
  EXPECT_EQ(db_.Size(), 3);
  bool new_decoder = false;
  ASSERT_EQ(db_.SetActiveDecoder(96, &new_decoder), 0);
  std::map<int, SdpAudioFormat> same = codecs;
  same.at(96).name = "l16";  // names compare without case
  EXPECT_TRUE(db_.SetCodecs(same).empty());
  EXPECT_NE(db_.GetActiveDecoder(), nullptr);

  std::map<int, SdpAudioFormat> changed = codecs;
  changed.at(96).clockrate_hz = 32000;
  changed.erase(13);
  changed.emplace(200, SdpAudioFormat("L16", 8000, 1));  // not a payload type: skipped
  // Type 96 counts as removed because its clock rate changed, although it is registered again at
  // once with the new format. Types 96 and 101 remain, which gives the size of 2.
  EXPECT_EQ(db_.SetCodecs(changed), (std::vector<int>{13, 96}));
  EXPECT_EQ(db_.Size(), 2);
  ASSERT_NE(db_.GetDecoderInfo(96), nullptr);
  EXPECT_EQ(db_.GetDecoderInfo(96)->GetFormat().clockrate_hz, 32000);
  EXPECT_EQ(db_.GetDecoderInfo(13), nullptr);
  EXPECT_EQ(db_.GetActiveDecoder(), nullptr);  // the active type was removed
}

TEST_F(DecoderDatabase, RegistrationResults) {
  EXPECT_EQ(db_.RegisterPayload(128, SdpAudioFormat("L16", 8000, 1)),
            DecoderDatabaseBase::kInvalidRtpPayloadType);
  EXPECT_EQ(db_.RegisterPayload(-1, SdpAudioFormat("L16", 8000, 1)),
            DecoderDatabaseBase::kInvalidRtpPayloadType);
  EXPECT_EQ(db_.RegisterPayload(96, SdpAudioFormat("L16", 8000, 1)), 0);
  // A type in use is not overwritten, even with another format; it has to be removed first.
  EXPECT_EQ(db_.RegisterPayload(96, SdpAudioFormat("L16", 16000, 1)),
            DecoderDatabaseBase::kDecoderExists);
  struct KindCase {
    uint8_t type;
    NetEqDecoder kind;
    int result;
  };
  // The order matters, because the rows share one database. Type 97 is refused twice, then
  // registered as PCM16Bwb, and the next row finds it taken. A refused registration leaves the
  // type free, and 127 is the highest type accepted.
  const KindCase kinds[] = {
      {200, NetEqDecoder::kDecoderPCM16B, DecoderDatabaseBase::kInvalidRtpPayloadType},
      {97, NetEqDecoder::kDecoderArbitrary, DecoderDatabaseBase::kCodecNotSupported},
      {97, static_cast<NetEqDecoder>(99), DecoderDatabaseBase::kCodecNotSupported},
      {97, NetEqDecoder::kDecoderILBC, DecoderDatabaseBase::kCodecNotSupported},  // no decoder
      {97, NetEqDecoder::kDecoderPCM16Bwb, 0},
      {97, NetEqDecoder::kDecoderPCM16B, DecoderDatabaseBase::kDecoderExists},
      {13, NetEqDecoder::kDecoderCNGnb, 0},
      {127, NetEqDecoder::kDecoderRED, 0},
  };
  for (const KindCase& c : kinds) {
    EXPECT_EQ(db_.RegisterPayload(c.type, c.kind, "name"), c.result)
        << "type " << int{c.type} << " kind " << static_cast<int>(c.kind);
  }
  // The name given with a kind is kept, while a registration by format takes its name from the
  // format.
  EXPECT_EQ(db_.GetDecoderInfo(97)->get_name(), "name");
  EXPECT_EQ(db_.GetDecoderInfo(96)->get_name(), "L16");
  EXPECT_TRUE(db_.IsComfortNoise(13));
  EXPECT_TRUE(db_.IsRed(127));
  EXPECT_FALSE(db_.IsDtmf(127));
  // Questions about a type that was not registered answer false instead of failing.
  EXPECT_FALSE(db_.IsRed(55));
  EXPECT_EQ(db_.Remove(55), DecoderDatabaseBase::kDecoderNotFound);
  EXPECT_EQ(db_.GetDecoderInfo(200), nullptr);
  EXPECT_EQ(db_.GetDecoder(200), nullptr);
}

TEST_F(DecoderDatabase, DecodersAreMadeOnFirstUseAndDroppedOnSwitch) {
  ASSERT_EQ(db_.RegisterPayload(96, SdpAudioFormat("L16", 16000, 1)), 0);
  ASSERT_EQ(db_.RegisterPayload(97, SdpAudioFormat("L16", 32000, 2)), 0);
  EXPECT_EQ(factory_->made(), 0);
  EXPECT_EQ(db_.GetActiveDecoder(), nullptr);
  bool new_decoder = false;
  EXPECT_EQ(db_.SetActiveDecoder(96, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  webrtc::AudioDecoder* first = db_.GetActiveDecoder();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SampleRateHz(), 16000);
  EXPECT_EQ(factory_->made(), 1);
  EXPECT_EQ(factory_->last_codec_pair_id(), std::optional<webrtc::AudioCodecPairId>(77));
  // The decoder is kept after its first use, so asking again gives the same object and the count
  // stays at 1.
  EXPECT_EQ(db_.GetDecoder(96), first);
  EXPECT_EQ(factory_->made(), 1);

  EXPECT_EQ(db_.SetActiveDecoder(96, &new_decoder), 0);
  EXPECT_FALSE(new_decoder);
  // Switching to another type drops the decoder of the old one, so the pointer in first must not
  // be used after this call.
  EXPECT_EQ(db_.SetActiveDecoder(97, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  EXPECT_EQ(db_.GetActiveDecoder()->Channels(), 2u);
  EXPECT_EQ(factory_->made(), 2);
  db_.GetDecoder(96);  // dropped on the switch: made again
  EXPECT_EQ(factory_->made(), 3);
  EXPECT_EQ(db_.SetActiveDecoder(98, &new_decoder), DecoderDatabaseBase::kDecoderNotFound);
  EXPECT_EQ(db_.Remove(97), 0);
  EXPECT_EQ(db_.GetActiveDecoder(), nullptr);
}

TEST_F(DecoderDatabase, ComfortNoiseDecoderIsKeptThenReplaced) {
  // In this style the death test runs the test program again in a child process instead of only
  // forking, so the statements before it are executed there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(db_.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  ASSERT_EQ(db_.RegisterPayload(98, SdpAudioFormat("cn", 16000, 1)), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder(), nullptr);
  EXPECT_EQ(db_.SetActiveCngDecoder(55), DecoderDatabaseBase::kDecoderNotFound);
  ASSERT_EQ(db_.SetActiveCngDecoder(13), 0);
  webrtc::ComfortNoiseDecoder* cng = db_.GetActiveCngDecoder();
  ASSERT_NE(cng, nullptr);
  // The level byte gives the decoder a target energy other than 0, while a new one starts at 0.
  // That marks the object better than its address, which a later allocation could reuse.
  const uint8_t sid[] = {20};
  cng->UpdateSid(sid);  // marks this object
  EXPECT_EQ(db_.GetActiveCngDecoder(), cng);
  ASSERT_EQ(db_.SetActiveCngDecoder(13), 0);  // the same type keeps it
  EXPECT_NE(db_.GetActiveCngDecoder()->target_energy_for_test(), 0);
  ASSERT_EQ(db_.SetActiveCngDecoder(98), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder()->target_energy_for_test(), 0);  // a new object

  // Reset forgets the types but keeps the object.
  db_.GetActiveCngDecoder()->UpdateSid(sid);
  db_.Reset();
  EXPECT_TRUE(db_.Empty());
  EXPECT_EQ(db_.GetActiveCngDecoder(), nullptr);
  // After the reset no comfort noise type is active, so choosing type 99 does not count as a
  // change and the marked object survives. The switch from 13 to 98 above replaced it.
  ASSERT_EQ(db_.RegisterPayload(99, SdpAudioFormat("CN", 32000, 1)), 0);
  ASSERT_EQ(db_.SetActiveCngDecoder(99), 0);
  EXPECT_NE(db_.GetActiveCngDecoder()->target_energy_for_test(), 0);

  EXPECT_EQ(db_.GetDecoder(99), nullptr);  // comfort noise has no speech decoder
  EXPECT_EQ(db_.GetDecoderInfo(99)->SampleRateHz(), 32000);
  bool new_decoder = false;
  // The pattern is a regular expression matched against the failure message, so the parentheses
  // are escaped.
  EXPECT_DEATH(db_.SetActiveDecoder(99, &new_decoder), "!info->IsComfortNoise\\(\\)");
}

TEST_F(DecoderDatabase, ExternalDecodersAreUsedAsGiven) {
  // The test owns this decoder; the database only keeps a pointer to it.
  neteq_test::ScriptedDecoder external(48000, 2, false);
  EXPECT_EQ(db_.InsertExternal(128, NetEqDecoder::kDecoderArbitrary, "x", &external),
            DecoderDatabaseBase::kInvalidRtpPayloadType);
  EXPECT_EQ(db_.InsertExternal(100, NetEqDecoder::kDecoderArbitrary, "x", nullptr),
            DecoderDatabaseBase::kInvalidPointer);
  EXPECT_EQ(db_.InsertExternal(100, NetEqDecoder::kDecoderArbitrary, "mine", &external), 0);
  EXPECT_EQ(db_.InsertExternal(100, NetEqDecoder::kDecoderOpus, "mine", &external),
            DecoderDatabaseBase::kDecoderExists);
  const auto* info = db_.GetDecoderInfo(100);
  ASSERT_NE(info, nullptr);
  // The arbitrary kind has no format of its own and gets a placeholder with rate 0, so the 48000
  // checked below must come from the decoder itself.
  EXPECT_EQ(info->GetFormat(), SdpAudioFormat("arbitrary", 0, 0));
  EXPECT_EQ(info->get_name(), "mine");
  EXPECT_TRUE(info->CanGetDecoder());
  EXPECT_EQ(db_.GetDecoder(100), &external);
  EXPECT_EQ(info->SampleRateHz(), 48000);
  // A kind with a format keeps it, still with the external decoder.
  EXPECT_EQ(db_.InsertExternal(101, NetEqDecoder::kDecoderCNGwb, "cn?", &external), 0);
  // With an external decoder the type counts as speech even under a comfort noise kind. That is
  // also why SetActiveDecoder accepts it below.
  EXPECT_FALSE(db_.IsComfortNoise(101));
  EXPECT_EQ(db_.GetDecoder(101), &external);
  bool new_decoder = false;
  EXPECT_EQ(db_.SetActiveDecoder(100, &new_decoder), 0);
  EXPECT_EQ(db_.SetActiveDecoder(101, &new_decoder), 0);
  // A decoder made by the factory would have been dropped by the switch from 100 to 101. The count
  // of 0 shows that the factory was not asked for a replacement.
  EXPECT_EQ(db_.GetDecoder(100), &external);  // dropping leaves external decoders alone
  EXPECT_EQ(factory_->made(), 0);
}

TEST_F(DecoderDatabase, CheckPayloadTypesFindsTheFirstUnknown) {
  ASSERT_EQ(db_.RegisterPayload(96, SdpAudioFormat("L16", 16000, 1)), 0);
  webrtc::neteq_shared::PacketList list;
  list.emplace_back();
  list.back().payload_type = 96;
  EXPECT_EQ(db_.CheckPayloadTypes(list), 0);
  list.emplace_back();
  list.back().payload_type = 55;
  // The known first packet does not hide the unknown second one; a single unregistered type fails
  // the list.
  EXPECT_EQ(db_.CheckPayloadTypes(list), DecoderDatabaseBase::kDecoderNotFound);
}

TEST_F(DecoderDatabase, GenerationOneRegistersFormats) {
  auto factory = std::make_shared<neteq_test::TestDecoderFactory>();
  webrtc::neteq1::DecoderDatabase db(factory, std::nullopt);
  EXPECT_EQ(db.RegisterPayload(101, SdpAudioFormat("Telephone-Event", 16000, 1)), 0);
  EXPECT_TRUE(db.IsDtmf(101));
  EXPECT_EQ(db.GetDecoderInfo(101)->SampleRateHz(), 16000);
  EXPECT_EQ(db.RegisterPayload(96, neteq_test::FakeFormat(8000, 16000)), 0);
  // The fake format has an RTP clock of 8000 Hz and a decoder rate of 16000 Hz, and the decoder's
  // rate is the one returned.
  EXPECT_EQ(db.GetDecoderInfo(96)->SampleRateHz(), 16000);
  EXPECT_FALSE(factory->last_codec_pair_id().has_value());
  db.RemoveAll();
  EXPECT_TRUE(db.Empty());
}

// ---- TimestampScaler ---------------------------------------------------------

class TimestampScaler : public ::testing::Test {
 protected:
  // SetUp is an ordinary void method, so ASSERT can stop a test whose types are not registered.
  // The formats give three ratios of decoder rate to RTP clock: 2 for type 96, 1/3 for 97 and 1
  // for 98.
  void SetUp() override {
    ASSERT_EQ(db_.RegisterPayload(96, neteq_test::FakeFormat(8000, 16000)), 0);
    ASSERT_EQ(db_.RegisterPayload(97, neteq_test::FakeFormat(48000, 16000)), 0);
    ASSERT_EQ(db_.RegisterPayload(98, neteq_test::FakeFormat(16000, 16000)), 0);
    ASSERT_EQ(db_.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  }
  webrtc::neteq0::DecoderDatabase db_{std::make_shared<neteq_test::TestDecoderFactory>(),
                                      std::nullopt};
  // Built on db_, so it has to be declared after it.
  webrtc::neteq0::TimestampScaler scaler_{db_};
};

TEST_F(TimestampScaler, ScalesRtpClockToDecoderClock) {
  EXPECT_EQ(scaler_.ToExternal(1234), 1234u);  // nothing scaled yet
  EXPECT_EQ(scaler_.ToInternal(1000, 96), 1000u);
  // The first packet sets the reference, 1000 for both clocks. From there only steps are scaled:
  // 160 RTP ticks become 320, which gives 1320.
  EXPECT_EQ(scaler_.ToInternal(1160, 96), 1320u);
  EXPECT_EQ(scaler_.ToInternal(1320, 96), 1640u);
  EXPECT_EQ(scaler_.ToExternal(1640), 1320u);
  // Going back is also counted from the last pair, 1320 outside and 1640 inside: -320 internal
  // ticks are -160 outside, which gives 1160.
  EXPECT_EQ(scaler_.ToExternal(1320), 1160u);
  // Comfort noise keeps the ratio of the speech before it.
  EXPECT_EQ(scaler_.ToInternal(1480, 13), 1960u);
  // Unknown types and equal rates pass unchanged.
  EXPECT_EQ(scaler_.ToInternal(5, 55), 5u);
  EXPECT_EQ(scaler_.ToInternal(7, 98), 7u);
  // Type 98 left a ratio of 1, so the way back passes values unchanged as well.
  EXPECT_EQ(scaler_.ToExternal(7), 7u);
  scaler_.Reset();
  EXPECT_EQ(scaler_.ToInternal(500, 96), 500u);
  webrtc::neteq_shared::PacketList list;
  for (uint32_t ts : {660u, 820u}) {
    list.emplace_back();
    list.back().timestamp = ts;
    list.back().payload_type = 96;
  }
  // The list is rewritten in place, packet by packet, from the reference 500: 500 + 160 * 2 = 820,
  // then 820 + 160 * 2 = 1140.
  scaler_.ToInternal(&list);
  EXPECT_EQ(list.front().timestamp, 820u);
  EXPECT_EQ(list.back().timestamp, 1140u);
}

TEST_F(TimestampScaler, StepsAcrossTheRtpWrap) {
  webrtc::neteq1::TimestampScaler scaler(db_);
  const uint32_t start = scaler.ToInternal(0xFFFFFFF0u, 96);
  // The step from 0xFFFFFFF0 to 0x00000010 is 32 ticks in 32-bit arithmetic, doubled to 64. Taken
  // as a plain difference it would be a huge step backwards.
  EXPECT_EQ(scaler.ToInternal(0x00000010u, 96), start + 64u);
  EXPECT_EQ(scaler.ToExternal(start + 64u), 0x00000010u);
  // A ratio of 1/3: the 768-tick step across the wrap is 256 internal ticks,
  // and going back across it in ToExternal works the same way.
  webrtc::neteq1::TimestampScaler third(db_);
  const uint32_t before = third.ToInternal(0xFFFFFF00u, 97);
  const uint32_t after = third.ToInternal(0x00000200u, 97);
  // The unsigned difference stays right even if the internal timestamp wraps between the two
  // values.
  EXPECT_EQ(after - before, 256u);
  EXPECT_EQ(third.ToExternal(before), 0xFFFFFF00u);
  EXPECT_EQ(third.ToInternal(0x00000500u, 97) - after, 256u);
}

}  // namespace
