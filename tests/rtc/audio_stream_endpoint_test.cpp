#include "rtc/media_transport/audio_stream_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::rtc::testing_ase {

using Endpoint = ::zorva::rtc::AudioStreamEndpoint;

SAudioPacket aseTestPacket(uint16_t codec, const std::string& payload, uint8_t flags = 0) {
  SAudioPacket p;
  p.codec = codec;
  p.kindByte = 4;
  p.optionFlag = true;
  auto f = makeSharedSAudioFrame();
  f->sequence = 0x1234;
  f->timestamp = 0xABCDEF;
  f->payload = payload;
  f->flags = flags;
  f->typeByte = 0x7E;
  f->extra = 0xDEADBEEF;
  f->hasData = true;
  p.frames.push_back(f);
  return p;
}

// A sender and a receiver wired the way the media transport wires them:
// each description the sender applies becomes the receiver's stream.
class AudioStreamEndpoint : public ::testing::Test {
 protected:
  void makeSender(bool profileInMeta) {
    sender = std::make_unique<Endpoint>(profileInMeta);
    sender->setSender([] { return nyt::MediaStreamMeta::V1(4242, "alice"); },
                      [this](const std::vector<uint8_t>& meta) { metas.push_back(meta); },
                      [this](std::vector<uint8_t>& bytes, uint8_t hasData) {
                        packets.push_back(bytes);
                        hasDatas.push_back(hasData);
                        return sendResult;
                      });
  }
  void makeReceiver() {
    ASSERT_FALSE(metas.empty());
    nyt::MediaStreamMeta meta;
    ASSERT_TRUE(meta.Parse(metas.back()));
    receiver = std::make_unique<Endpoint>(false);
    receiver->setReceiver(
        meta, [this](SAudioPacket& p, uint16_t id) { delivered.emplace_back(p, id); },
        [this](uint16_t id) { bad.push_back(id); });
  }
  // Sends `p` and feeds the packet to a receiver of the current stream.
  const SAudioPacket& roundTrip(SAudioPacket p) {
    EXPECT_EQ(sender->sendAudioPacket(p), 0);
    makeReceiver();
    receiver->onStreamData(packets.back(), 9);
    EXPECT_TRUE(bad.empty());
    EXPECT_FALSE(delivered.empty());
    return delivered.back().first;
  }
  // A receiver fed raw bytes on a stream of an audio description.
  void feed(const std::vector<uint8_t>& bytes) {
    if (!receiver) {
      makeSender(false);
      SAudioPacket p = aseTestPacket(7, std::string(20, 'x'), kAudioStreamF0);
      ASSERT_EQ(sender->sendAudioPacket(p), 0);
      makeReceiver();
    }
    receiver->onStreamData(bytes, 3);
  }

  std::unique_ptr<Endpoint> sender;
  std::unique_ptr<Endpoint> receiver;
  std::vector<std::vector<uint8_t>> metas;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> hasDatas;
  std::vector<std::pair<SAudioPacket, uint16_t>> delivered;
  std::vector<uint16_t> bad;
  int sendResult = 0;
};

TEST_F(AudioStreamEndpoint, TheFirstPacketComposesADescriptionAndTheSameParametersNone) {
  makeSender(false);
  SAudioPacket p = aseTestPacket(7, std::string(20, 'x'), kAudioStreamF0);
  EXPECT_TRUE(sender->needsNewMeta(p));
  ASSERT_EQ(sender->sendAudioPacket(p), 0);
  ASSERT_EQ(metas.size(), 1u);
  nyt::MediaStreamMeta meta;
  ASSERT_TRUE(meta.Parse(metas[0]));
  EXPECT_EQ(meta.user_id(), 4242u);
  EXPECT_EQ(meta.GetStringField(nyt::MediaStreamMeta::kUserAccount).second, "alice");
  EXPECT_EQ(meta.third_id(), 7u);
  EXPECT_EQ(meta.flags().Pack(), nyt::MediaStreamMetaFlags({true, 1, 0}).Pack());
  EXPECT_EQ(meta.byte_field(nyt::MediaStreamMeta::kField4), 4);
  EXPECT_EQ(meta.GetField(nyt::MediaStreamMeta::kField5).second, 1u);
  EXPECT_FALSE(meta.GetField(nyt::MediaStreamMeta::kField13).first);

  // Same codec, kind and option flag: no new stream; a profile change
  // counts only when the profile travels in the description.
  p.frames[0]->bitrateProfile = 3;
  EXPECT_FALSE(sender->needsNewMeta(p));
  ASSERT_EQ(sender->sendAudioPacket(p), 0);
  EXPECT_EQ(metas.size(), 1u);

  struct Change {
    const char* what;
    void (*apply)(SAudioPacket&);
  };
  const Change changes[] = {
      {"codec", [](SAudioPacket& q) { q.codec = 8; }},
      {"kind", [](SAudioPacket& q) { q.kindByte = 5; }},
      {"option flag", [](SAudioPacket& q) { q.optionFlag = false; }},
  };
  for (const Change& c : changes) {
    c.apply(p);
    const size_t before = metas.size();
    ASSERT_EQ(sender->sendAudioPacket(p), 0) << c.what;
    EXPECT_EQ(metas.size(), before + 1) << c.what;
  }
  EXPECT_EQ(packets.size(), 5u);
}

TEST_F(AudioStreamEndpoint, WithTheProfileOnAProfileChangeOpensAStreamCarryingIt) {
  makeSender(true);
  SAudioPacket p = aseTestPacket(7, std::string(20, 'x'), kAudioStreamF0);
  p.frames[0]->bitrateProfile = 2;
  ASSERT_EQ(sender->sendAudioPacket(p), 0);
  p.frames[0]->bitrateProfile = 3;
  ASSERT_EQ(sender->sendAudioPacket(p), 0);
  ASSERT_EQ(metas.size(), 2u);
  nyt::MediaStreamMeta meta;
  ASSERT_TRUE(meta.Parse(metas[1]));
  EXPECT_EQ(meta.field13(), 3u);
}

TEST_F(AudioStreamEndpoint, RefusalsSendNothing) {
  Endpoint idle(false);
  SAudioPacket p = aseTestPacket(7, std::string(20, 'x'), kAudioStreamF0);
  EXPECT_EQ(idle.sendAudioPacket(p), Endpoint::kNotSender);

  makeSender(false);
  SAudioPacket two = aseTestPacket(7, std::string(20, 'x'), kAudioStreamF0);
  two.frames.push_back(makeSharedSAudioFrame());
  EXPECT_EQ(sender->sendAudioPacket(two), Endpoint::kRefused);

  // Frames a receiver would rebuild altered: F1 without room for the
  // prefix, and T placed inside a payload too short to carry it back.
  struct Short {
    size_t bytes;
    uint8_t flags;
    uint8_t prefix2;
    uint8_t prefix4;
  };
  // Also a payload whose body would be empty: the receiver reads that as a
  // frame without payload.
  const Short shorts[] = {{0, kAudioStreamF1, 0, 0},
                          {4, kAudioStreamF1, 0, 0},
                          {5, kAudioStreamF1, 9, 1},
                          {15, kAudioStreamF1, 9, 1},
                          {5, kAudioStreamF1, 1, 9},
                          {5, kAudioStreamF1 | kAudioStreamF0, 9, 1},
                          {1, 0, 0, 0}};
  for (const Short& s : shorts) {
    std::string payload(s.bytes, 'p');
    if (s.bytes >= 5) {
      payload[2] = static_cast<char>(s.prefix2);
      payload[4] = static_cast<char>(s.prefix4);
    }
    SAudioPacket q = aseTestPacket(7, payload, s.flags);
    EXPECT_EQ(sender->sendAudioPacket(q), Endpoint::kRefused) << s.bytes;
  }
  EXPECT_TRUE(packets.empty());
  EXPECT_TRUE(metas.empty());

  // Short sizes are fine where T does not sit inside the payload.
  SAudioPacket ok = aseTestPacket(7, std::string(6, 'p'), kAudioStreamF1 | kAudioStreamF0);
  EXPECT_EQ(sender->sendAudioPacket(ok), 0);
  // A send result other than 0 comes back as it is.
  sendResult = 17;
  EXPECT_EQ(sender->sendAudioPacket(ok), 17);
}

TEST_F(AudioStreamEndpoint, EveryFlagCombinationRoundTrips) {
  makeSender(false);
  for (uint8_t flags = 0; flags < 4; ++flags) {
    for (bool typeInside : {false, true}) {
      for (size_t bytes : {size_t{16}, size_t{17}, size_t{60}, size_t{1000}}) {
        std::string payload(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>(i * 7 + flags);
        payload[2] = typeInside ? 9 : 1;
        payload[4] = typeInside ? 1 : 9;
        SAudioPacket p = aseTestPacket(7, payload, flags);
        // T where the flags place it, so the receiver has it back.
        const bool f1 = (flags & kAudioStreamF1) != 0;
        const bool f0 = (flags & kAudioStreamF0) != 0;
        if (!f1 && !f0) p.frames[0]->typeByte = static_cast<uint8_t>(payload[0]);
        if (f1 && !f0 && typeInside) p.frames[0]->typeByte = static_cast<uint8_t>(payload[13]);
        p.frames[0]->extraValue = bytes == 17 ? 0 : 0x0102030405060708ull;
        p.frames[0]->senderAccount = bytes == 60 ? "" : "bob";
        const SAudioPacket& got = roundTrip(p);
        ASSERT_EQ(got.frames.size(), 1u);
        const SAudioFrame& f = *got.frames[0];
        SCOPED_TRACE(::testing::Message() << "flags " << int(flags) << " inside " << typeInside
                                          << " bytes " << bytes);
        EXPECT_EQ(f.payload, payload);
        EXPECT_EQ(f.flags, flags);
        EXPECT_EQ(f.typeByte, p.frames[0]->typeByte);
        EXPECT_EQ(f.sequence, 0x1234);
        EXPECT_EQ(f.timestamp, 0xCDEFu);
        EXPECT_EQ(f.sendTick, 0xCDEFu);
        EXPECT_EQ(f.extra, 0xDEADBEEFu);
        EXPECT_TRUE(f.hasData);
        EXPECT_EQ(f.source, 2);
        EXPECT_EQ(f.uid, 4242u);
        EXPECT_EQ(f.codec, 7);
        EXPECT_EQ(f.kind, 4);
        EXPECT_EQ(f.receivedExtraValue, p.frames[0]->extraValue);
        EXPECT_EQ(f.senderAccount, p.frames[0]->senderAccount);
        EXPECT_EQ(got.codec, 7);
        EXPECT_EQ(got.kindByte, 4);
        EXPECT_EQ(got.source, 2);
        EXPECT_EQ(got.secondNumber, 0x1234);
        EXPECT_EQ(got.packedSize, packets.back().size());
        EXPECT_EQ(delivered.back().second, 9);
      }
    }
  }
}

// The frame's T field is not the authority where the payload holds T: the
// byte at T's place travels as T, whatever the frame's field says. Short
// payloads that can travel unchanged come back unchanged.
TEST_F(AudioStreamEndpoint, PayloadsComeBackWhateverTheFrameTypeFieldSays) {
  makeSender(false);
  struct Case {
    uint8_t flags;
    size_t bytes;
    bool typeInside;
  };
  const Case cases[] = {{0, 2, false},  {0, 60, false},  {kAudioStreamF0, 1, false},
                        {kAudioStreamF1, 6, false}, {kAudioStreamF1, 16, true},
                        {kAudioStreamF1, 60, true}, {kAudioStreamF1 | kAudioStreamF0, 60, true},
                        {0, 0, false},  {kAudioStreamF0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << int(c.flags) << " bytes " << c.bytes);
    std::string payload(c.bytes, '\0');
    for (size_t i = 0; i < c.bytes; ++i) payload[i] = static_cast<char>(0x40 + i);
    if (c.bytes >= 5) {
      payload[2] = c.typeInside ? 9 : 1;
      payload[4] = c.typeInside ? 1 : 9;
    }
    for (uint8_t field : {uint8_t{0}, uint8_t{0x7E}}) {
      SAudioPacket p = aseTestPacket(7, payload, c.flags);
      p.frames[0]->typeByte = field;
      const SAudioPacket& got = roundTrip(p);
      ASSERT_EQ(got.frames.size(), 1u);
      EXPECT_EQ(got.frames[0]->payload, payload) << "T field " << int(field);
      EXPECT_EQ(got.frames[0]->hasData, !payload.empty());
    }
  }
}

// Writes a packet record by hand on a kind-1 header.
std::vector<uint8_t> aseWrite(AudioStreamPacket r, size_t bodyBytes, size_t extraLength = 0) {
  StreamPacketInfo info;
  info.setKind(1);
  size_t length = info.packetHeaderSize(r.header) + bodyBytes + 6;
  if ((r.flags & kAudioStreamF1) != 0) length += 5;
  r.header.length = static_cast<uint16_t>(length + extraLength);
  std::vector<uint8_t> out(length);
  DataWriter w(out);
  EXPECT_TRUE(info.write(w, r.header));
  w.WriteUInt8(r.flags);
  if ((r.flags & kAudioStreamF1) != 0) {
    w.WriteUInt16(r.prefix01);
    w.WriteUInt8(r.prefix2);
    w.WriteUInt8(r.prefix3);
    w.WriteUInt8(r.prefix4);
  }
  w.WriteUInt32(r.value32);
  w.WriteUInt8(r.typeByte);
  w.WriteBytes(r.payload.data(), bodyBytes);
  return out;
}

TEST_F(AudioStreamEndpoint, PayloadsAreRebuiltAsTheFlagsSay) {
  AudioStreamPacket r;
  r.flags = kAudioStreamF1;
  r.prefix01 = 0x0102;
  r.prefix2 = 9;
  r.prefix3 = 3;
  r.prefix4 = 1;
  r.typeByte = 0xEE;
  r.payload = std::string(20, 'b');
  feed(aseWrite(r, 20));
  ASSERT_EQ(delivered.size(), 1u);
  const std::string& rebuilt = delivered[0].first.frames[0]->payload;
  ASSERT_EQ(rebuilt.size(), 26u);
  EXPECT_EQ(rebuilt.substr(0, 5), std::string("\x01\x02\x09\x03\x01", 5));
  EXPECT_EQ(static_cast<uint8_t>(rebuilt[13]), 0xEE);
  EXPECT_EQ(rebuilt.substr(5, 8), std::string(8, 'b'));
  EXPECT_EQ(rebuilt.substr(14), std::string(12, 'b'));

  r.flags = 0;
  r.payload = "xyz";
  feed(aseWrite(r, 3));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].first.frames[0]->payload, "\xEExyz");

  // A header length equal to the bytes read so far: no payload.
  feed(aseWrite(r, 0));
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_TRUE(delivered[2].first.frames[0]->payload.empty());
  EXPECT_FALSE(delivered[2].first.frames[0]->hasData);
  EXPECT_TRUE(bad.empty());
}

TEST_F(AudioStreamEndpoint, BadPacketsAreReportedAndNotDelivered) {
  AudioStreamPacket r;
  r.flags = kAudioStreamF1 | kAudioStreamF0;
  r.payload = std::string(30, 'q');
  r.header.properties.set(kAudioOptionAccount, "carol");
  const std::vector<uint8_t> good = aseWrite(r, 30);
  feed(good);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first.frames[0]->senderAccount, "carol");

  // Every strict prefix: lengths that lie about the bytes present.
  for (size_t n = 0; n < good.size(); ++n) {
    feed(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)));
  }
  EXPECT_EQ(bad.size(), good.size());
  // Bytes beyond the stated length.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  feed(longer);
  // A stated length beyond the bytes present, and one that ends inside
  // the fixed fields.
  feed(aseWrite(r, 30, 1));
  std::vector<uint8_t> shortLength = good;
  shortLength[0] = 9;
  feed(shortLength);
  // An option block that overruns the header.
  std::vector<uint8_t> overrun = good;
  overrun[7] = 0xF0;
  feed(overrun);
  // F1 set without its prefix bytes: the packet ends after the flags.
  AudioStreamPacket bare;
  bare.flags = kAudioStreamF1;
  StreamPacketInfo info;
  info.setKind(1);
  bare.header.length = 7;
  std::vector<uint8_t> cut(7);
  DataWriter w(cut);
  info.write(w, bare.header);
  w.WriteUInt8(bare.flags);
  feed(cut);
  EXPECT_EQ(bad.size(), good.size() + 5);
  EXPECT_EQ(delivered.size(), 1u);
  for (uint16_t id : bad) EXPECT_EQ(id, 3);

  // A sender endpoint takes no stream data.
  sender->onStreamData(good, 3);
  EXPECT_EQ(delivered.size(), 1u);
}

}  // namespace zorva::rtc::testing_ase
