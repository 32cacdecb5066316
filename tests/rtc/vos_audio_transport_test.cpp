#include "rtc/media_transport/vos_audio_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packer.h"
#include "call_media_doubles.h"
#include "fakes/fake_audio_stream_edge.h"
#include "fakes/vos_media_transport_doubles.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::testing_vat {
namespace {

using zorva::testing::FakeAudioStreamEdge;

using VatOwner = zorva::testing::AudioTransportOwnerDouble;

SAudioPacket vatPacket(uint16_t codec, uint16_t seq, std::string payload, uint32_t profile = 0) {
  SAudioPacket p;
  p.codec = codec;
  auto f = makeSharedSAudioFrame();
  f->sequence = seq;
  f->timestamp = seq * 20u;
  f->payload = std::move(payload);
  f->flags = 1;  // F0: the payload travels whole
  f->bitrateProfile = profile;
  f->hasData = true;
  p.frames.push_back(f);
  return p;
}

std::vector<uint8_t> vatAudio3Bytes(const protocol::VosAudio3Packet& m) {
  ::commons::packer pk;
  m.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

class AudioTransport : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr uint32_t kUidA = 11;
  static constexpr uint32_t kUidB = 22;

  void SetUp() override {
    ASSERT_TRUE(clock.ok);
    a.settings.endpointForm = GetParam();
    b.settings.endpointForm = GetParam();
    a.account = "alice";
    edge.client(kUidA).attach(&ta);
    edge.client(kUidB).attach(&tb);
  }
  uint16_t streamType() const { return GetParam() ? kAudioEndpointStreamType : kAudio3StreamType; }
  // A's outgoing audio streams, in opening order.
  std::vector<uint64_t> streamsA() const { return edge.streamsOf(kUidA); }
  bool closed(uint64_t id) { return edge.find(id)->closed; }

  media_doubles::VclockScope clock;
  FakeAudioStreamEdge edge;
  FakeAudioStreamEdge::Session& sa = edge.addClient(kUidA);
  FakeAudioStreamEdge::Session& sb = edge.addClient(kUidB);
  VatOwner a{kUidA};
  VatOwner b{kUidB};
  VosAudioTransport ta{sa, a};
  VosAudioTransport tb{sb, b};
};

INSTANTIATE_TEST_SUITE_P(Forms, AudioTransport, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Endpoint" : "Audio3";
                         });

TEST_P(AudioTransport, ACodecChangeOpensAStreamAndClosesTheOldAt3000Ms) {
  SAudioPacket p = vatPacket(1, 1, std::string(30, 'a'));
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  p = vatPacket(1, 2, std::string(30, 'b'));
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  ASSERT_EQ(streamsA().size(), 1u);
  const uint64_t first = streamsA()[0];
  EXPECT_EQ(edge.find(first)->type, streamType());
  EXPECT_EQ(edge.find(first)->frames.size(), 2u);
  // Audio3: a packet not marked important may be dropped by the stream;
  // the endpoint form keeps frames that carry data.
  EXPECT_EQ(edge.find(first)->writeOptions[0], GetParam() ? 0 : 3);
  // Block-FEC adaptation off: the third option says so.
  EXPECT_EQ(edge.find(first)->options[2], std::vector<uint8_t>{1});
  EXPECT_EQ(a.observed, std::vector<uint64_t>{first});

  p = vatPacket(2, 3, std::string(30, 'c'));
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  ASSERT_EQ(streamsA().size(), 2u);
  EXPECT_EQ(ta.retiringStreamForTest(), first);
  xpal_vclock_advance(2999);
  EXPECT_FALSE(closed(first));
  xpal_vclock_advance(1);
  EXPECT_TRUE(closed(first));
  EXPECT_EQ(ta.retiringStreamForTest(), 0u);
  EXPECT_FALSE(closed(streamsA()[1]));
  // B saw both incoming streams and the close of the first.
  EXPECT_EQ(sb.incoming.size(), 2u);
  EXPECT_EQ(tb.receivingEndpointsForTest(), 1u);
  ASSERT_EQ(b.packets.size(), 3u);
  EXPECT_EQ(b.packets[2].frames[0]->payload, std::string(30, 'c'));
}

// A republished track is a new send stream, numbered from a random start:
// its packets go on a new stream, and the old one retires as after a codec
// change. Packets of one sender, whatever their numbers, keep the stream.
TEST_P(AudioTransport, ANewSenderOpensAStreamAndTheOldRetires) {
  struct Step {
    uint16_t tag;
    uint16_t seq;
    size_t streams;
  };
  const Step steps[] = {{0x1111, 30000, 1}, {0x1111, 30001, 1}, {0x1111, 29990, 1},
                        {0x2222, 100, 2},   {0x2222, 101, 2},   {0x1111, 30002, 3}};
  for (const Step& step : steps) {
    SAudioPacket p = vatPacket(1, step.seq, std::string(20, 'x'));
    p.frames[0]->frameTag = step.tag;
    ASSERT_EQ(ta.sendAudioPacket(p), 0);
    ASSERT_EQ(streamsA().size(), step.streams) << step.tag << " " << step.seq;
  }
  const std::vector<uint64_t> s = streamsA();
  EXPECT_TRUE(closed(s[0]));
  EXPECT_EQ(ta.retiringStreamForTest(), s[1]);
  EXPECT_EQ(ta.audioStreamForTest(), s[2]);
  xpal_vclock_advance(3000);
  EXPECT_TRUE(closed(s[1]));
  EXPECT_FALSE(closed(s[2]));
  // Every packet reached B, each on its sender's stream.
  ASSERT_EQ(b.packets.size(), std::size(steps));
  EXPECT_EQ(b.packets[3].frames[0]->sequence, 100);
}

TEST_P(AudioTransport, ThreeCodecsWithinTheWindowCloseTheFirstAtOnce) {
  for (uint16_t codec = 1; codec <= 3; ++codec) {
    SAudioPacket p = vatPacket(codec, codec, std::string(20, 'x'));
    ASSERT_EQ(ta.sendAudioPacket(p), 0);
    xpal_vclock_advance(100);
  }
  const std::vector<uint64_t> s = streamsA();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(closed(s[0]));
  EXPECT_FALSE(closed(s[1]));
  EXPECT_EQ(ta.retiringStreamForTest(), s[1]);
  EXPECT_EQ(ta.audioStreamForTest(), s[2]);
  xpal_vclock_advance(2900);
  EXPECT_TRUE(closed(s[1]));
  EXPECT_FALSE(closed(s[2]));
}

TEST_P(AudioTransport, ARetiringStreamTheSessionClosedIsNotClosedAgain) {
  SAudioPacket p = vatPacket(1, 1, std::string(20, 'x'));
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  p = vatPacket(2, 2, std::string(20, 'x'));
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  const uint64_t old = streamsA()[0];
  ta.onStreamClosed(old);
  xpal_vclock_advance(3000);
  EXPECT_TRUE(sa.closeCalls.empty());
  // A third codec has nothing retiring to close at once.
  p = vatPacket(3, 3, std::string(20, 'x'));
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  EXPECT_TRUE(sa.closeCalls.empty());
  xpal_vclock_advance(3000);
  EXPECT_EQ(sa.closeCalls, std::vector<uint64_t>{streamsA()[1]});
}

TEST_P(AudioTransport, TheProfileTravelsOnlyWithTheSwitchAndWhenNotZero) {
  a.settings.bitrateProfileInMeta = true;
  struct Step {
    uint32_t profile;
    size_t streams;
    bool field13;
  };
  const Step steps[] = {{2, 1, true}, {2, 1, true}, {3, 2, true}, {0, 3, false}};
  uint16_t seq = 0;
  for (const Step& s : steps) {
    SAudioPacket p = vatPacket(1, ++seq, std::string(20, 'x'), s.profile);
    ASSERT_EQ(ta.sendAudioPacket(p), 0);
    ASSERT_EQ(streamsA().size(), s.streams) << s.profile;
    nyt::MediaStreamMeta meta;
    ASSERT_TRUE(meta.Parse(edge.find(streamsA().back())->meta));
    // The endpoint form writes the field whatever its value.
    const bool expected = GetParam() ? true : s.field13;
    EXPECT_EQ(meta.GetField(nyt::MediaStreamMeta::kField13).first, expected) << s.profile;
    EXPECT_EQ(meta.field13(), s.profile);
    EXPECT_EQ(meta.third_id(), 1u);
  }
  // Switched off: profile changes keep the stream and stay out of it.
  a.settings.bitrateProfileInMeta = false;
  ta.reset();
  SAudioPacket p = vatPacket(5, ++seq, std::string(20, 'x'), 7);
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  p = vatPacket(5, ++seq, std::string(20, 'x'), 8);
  ASSERT_EQ(ta.sendAudioPacket(p), 0);
  ASSERT_EQ(streamsA().size(), 4u);
  nyt::MediaStreamMeta meta;
  ASSERT_TRUE(meta.Parse(edge.find(streamsA().back())->meta));
  EXPECT_FALSE(meta.GetField(nyt::MediaStreamMeta::kField13).first);
}

TEST_P(AudioTransport, RefusalsByStateJoinAndMissingStreams) {
  SAudioPacket p = vatPacket(1, 1, std::string(20, 'x'));
  a.uplinkOpen = false;
  EXPECT_EQ(ta.sendAudioPacket(p), VosAudioTransport::kRefusedByState);
  a.uplinkOpen = true;
  a.isJoined = false;
  EXPECT_EQ(ta.sendAudioPacket(p), VosAudioTransport::kNotJoined);
  a.isJoined = true;
  a.noNew = true;
  EXPECT_EQ(ta.sendAudioPacket(p), VosAudioTransport::kNoStream);
  a.noNew = false;
  // The session yields no stream: 4, and the next packet tries again.
  sa.refuseNext = true;
  EXPECT_EQ(ta.sendAudioPacket(p), VosAudioTransport::kNoStream);
  EXPECT_TRUE(streamsA().empty());
  EXPECT_EQ(ta.sendAudioPacket(p), 0);
  EXPECT_EQ(streamsA().size(), 1u);
  // With a stream open, the no-new-streams flag lets packets through.
  a.noNew = true;
  EXPECT_EQ(ta.sendAudioPacket(p), 0);
  EXPECT_EQ(ta.setAudioFrameParams(5, 3), 0);
  uint8_t x = 0;
  uint8_t y = 0;
  EXPECT_EQ(ta.getAudioFrameParams(x, y), 1);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 3);
  ta.reset();
  EXPECT_EQ(ta.getAudioFrameParams(x, y), 0);
  EXPECT_EQ(ta.setAudioFrameParams(1, 0), 0);
}

TEST_P(AudioTransport, FiveHundredPacketsReachThePeerIntact) {
  for (uint16_t s = 1; s <= 500; ++s) {
    std::string payload(16 + s % 50, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(s + i);
    SAudioPacket p = vatPacket(s <= 250 ? 7 : 8, s, payload);
    p.frames[0]->extra = s;
    // Every flag combination, the type byte left unset as the encoder
    // leaves it: endpoint packets still carry the payload unchanged.
    p.frames[0]->flags = static_cast<uint8_t>(s % 4);
    ASSERT_EQ(ta.sendAudioPacket(p), 0) << s;
    // The caller's packet keeps its payload.
    ASSERT_EQ(p.frames[0]->payload, payload);
  }
  ASSERT_EQ(b.packets.size(), 500u);
  for (uint16_t s = 1; s <= 500; ++s) {
    const SAudioPacket& got = b.packets[s - 1];
    ASSERT_EQ(got.frames.size(), 1u);
    const SAudioFrame& f = *got.frames[0];
    std::string payload(16 + s % 50, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(s + i);
    EXPECT_EQ(f.uid, kUidA);
    EXPECT_EQ(got.codec, s <= 250 ? 7 : 8);
    EXPECT_EQ(f.codec, s <= 250 ? 7 : 8);
    EXPECT_EQ(f.sequence, s);
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(f.extra, s);
    EXPECT_EQ(f.source, 2);
    EXPECT_TRUE(f.hasData);
  }
  // The codec change showed B a second stream; the first closes later.
  ASSERT_EQ(sb.incoming.size(), 2u);
  const std::vector<uint64_t> s = streamsA();
  ASSERT_EQ(s.size(), 2u);
  const uint64_t oldIncoming = edge.find(s[0])->relayed.at(kUidB);
  EXPECT_EQ(b.peerObserved.size(), 2u);
  EXPECT_EQ(b.peerObserved[0].second, kUidA);
  EXPECT_EQ(tb.peerStreamKinds().at(kUidA).kinds.count(oldIncoming), 1u);
  xpal_vclock_advance(3000);
  EXPECT_EQ(tb.peerStreamKinds().at(kUidA).kinds.count(oldIncoming), 0u);
  EXPECT_EQ(tb.peerStreamKinds().at(kUidA).kinds.size(), 1u);
  EXPECT_EQ(tb.peerStreamKinds().at(kUidA).kinds.begin()->second, VosAudioTransport::kKindAudio);
  if (GetParam()) {
    // Endpoint streams carry the sender's account.
    EXPECT_EQ(b.packets[0].frames[0]->senderAccount, "");
    EXPECT_TRUE(b.accounts.empty());
  }
}

// Received uri 144 packets, as crafted by the edge.
class AudioTransportReceive : public AudioTransport {
 protected:
  // B's incoming stream from A's first type-6 stream.
  uint64_t openAudio3() {
    a.settings.endpointForm = false;
    SAudioPacket p = vatPacket(1, 1, std::string(20, 'x'));
    EXPECT_EQ(ta.sendAudioPacket(p), 0);
    b.packets.clear();
    return streamsA()[0];
  }
};

INSTANTIATE_TEST_SUITE_P(Once, AudioTransportReceive, ::testing::Values(false));

TEST_P(AudioTransportReceive, Audio3PacketsBecomeOnePacketWithTheirFrames) {
  const uint64_t id = openAudio3();
  protocol::VosAudio3Packet m;
  m.uid = kUidA;
  m.codec = 9;
  m.secondNumber = 4;
  m.sendTick = 99;
  m.flags = 0x05;
  for (size_t bytes : {size_t{10}, size_t{20}}) {
    protocol::VosAudio3Frame e;
    e.seq = static_cast<uint16_t>(bytes);
    e.ts = 7;
    e.kind = 2;
    e.extra = 3;
    e.payload.assign(bytes, 'p');
    e.size = static_cast<uint16_t>(bytes + 7);
    m.frames.push_back(e);
  }
  edge.inject(id, vatAudio3Bytes(m));
  ASSERT_EQ(b.packets.size(), 1u);
  const SAudioPacket& got = b.packets[0];
  EXPECT_EQ(got.packedSize, 107);
  EXPECT_EQ(got.source, 2);
  EXPECT_EQ(got.secondNumber, 4);
  EXPECT_EQ(got.lastSequence, 20);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1]->sendTick, 99u);
  EXPECT_EQ(got.frames[1]->flags, 0x05);
  EXPECT_EQ(got.frames[1]->codec, 9);
  EXPECT_EQ(got.frames[1]->kind, 2);
  EXPECT_EQ(got.frames[1]->receiveTick, xpal_tick_now());

  // No frames: still handed over, no stream kinds.
  protocol::VosAudio3Packet none;
  none.uid = 55;
  edge.inject(id, vatAudio3Bytes(none));
  ASSERT_EQ(b.packets.size(), 2u);
  EXPECT_TRUE(b.packets[1].frames.empty());
  EXPECT_EQ(tb.peerStreamKinds().count(55), 0u);

  // A payload of 0xFFF3 bytes has no data; an empty one has.
  protocol::VosAudio3Packet big;
  big.uid = kUidA;
  for (size_t bytes : {size_t{0xFFF3}, size_t{0}}) {
    protocol::VosAudio3Frame e;
    e.payload.assign(bytes, 'z');
    e.size = static_cast<uint16_t>(bytes + 7);
    big.frames.push_back(e);
  }
  edge.inject(id, vatAudio3Bytes(big));
  ASSERT_EQ(b.packets.size(), 3u);
  EXPECT_FALSE(b.packets[2].frames[0]->hasData);
  EXPECT_TRUE(b.packets[2].frames[1]->hasData);

  // Malformed: cut short, a frame size below 7, another uri.
  const std::vector<uint8_t> good = vatAudio3Bytes(m);
  edge.inject(id, std::vector<uint8_t>(good.begin(), good.end() - 3));
  protocol::VosAudio3Packet tiny = m;
  tiny.frames[0].size = 6;
  edge.inject(id, vatAudio3Bytes(tiny));
  protocol::VosCommand other;
  ::commons::packer pk;
  other.pack(pk);
  edge.inject(id, std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
  EXPECT_EQ(b.packets.size(), 3u);
  EXPECT_GE(b.receives, 6);
}

TEST_P(AudioTransportReceive, ABrokenEndpointStreamIsClosed) {
  a.settings.endpointForm = true;
  a.account = "alice";
  auto packet = vatPacket(1, 1, std::string(20, 'x'));
  packet.frames[0]->senderAccount = "alice";
  ASSERT_EQ(ta.sendAudioPacket(packet), 0);
  ASSERT_EQ(b.packets.size(), 1u);
  EXPECT_EQ(b.accounts, (std::vector<std::pair<uint32_t, std::string>>{{kUidA, "alice"}}));
  const uint64_t id = streamsA()[0];
  const uint64_t incoming = edge.find(id)->relayed.at(kUidB);
  EXPECT_EQ(tb.peerStreamKinds().at(kUidA).kinds.at(incoming), VosAudioTransport::kKindAudio);
  edge.inject(id, {1, 2, 3});
  EXPECT_EQ(sb.closedIncoming, std::vector<uint64_t>{incoming});
  EXPECT_EQ(tb.receivingEndpointsForTest(), 0u);
  // Later frames of the closed stream go nowhere.
  packet = vatPacket(1, 2, std::string(20, 'y'));
  ASSERT_EQ(ta.sendAudioPacket(packet), 0);
  EXPECT_EQ(b.packets.size(), 1u);
}

TEST_P(AudioTransportReceive, VideoFramesKeepTheSendersStreamKinds) {
  // A video stream of type 4 and one of type 3 from "the edge".
  tb.onIncomingStream(900, 4, {});
  tb.onIncomingStream(901, 3, {});
  const std::vector<uint8_t> frame = {33, 0, 0x15, 0};
  tb.onStreamFrame(900, frame);
  tb.onStreamFrame(901, frame);
  EXPECT_EQ(tb.peerStreamKinds().at(33).kinds.at(900), VosAudioTransport::kKindVideoFlagged);
  EXPECT_EQ(tb.peerStreamKinds().at(33).kinds.at(901), VosAudioTransport::kKindVideo);
  EXPECT_EQ(b.videos, (std::vector<std::pair<uint32_t, uint8_t>>{{33, 5}, {33, 5}}));
  // Encrypted headers need the call's encryption.
  const std::vector<uint8_t> sealed = {34, 0x02, 0x01, 0};
  tb.onStreamFrame(901, sealed);
  EXPECT_EQ(b.videos.size(), 2u);
  b.encryption = true;
  tb.onStreamFrame(901, sealed);
  EXPECT_EQ(b.videos.size(), 3u);
  // Unparsed headers and unknown streams are ignored.
  tb.onStreamFrame(901, std::vector<uint8_t>{1});
  tb.onStreamFrame(999, frame);
  EXPECT_EQ(b.videos.size(), 3u);
}

}  // namespace
}  // namespace zorva::rtc::testing_vat
