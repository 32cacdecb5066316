#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "rtc/signaling/vos_cipher.h"
#include "vos_message_fields.h"

namespace zorva::rtc::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes vosFrame(const ::commons::packet& message) {
  ::commons::packer pk;
  message.pack(pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

// The bytes after the length prefix: what the dispatcher reads.
Bytes vosBody(const ::commons::packet& message) {
  const Bytes frame = vosFrame(message);
  const size_t prefix = frame.size() > 0x7fff ? 3 : 2;
  return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(prefix), frame.end());
}

// Dispatches `body` through a table that knows only T; true when the
// handler ran, with the message it got in `got`.
template <class T>
bool vosDispatch(const Bytes& body, T* got = nullptr) {
  ::commons::UriHandlerTable table;
  bool called = false;
  table.registerHandler(T::kUri, ::commons::makePacket<T>, [&](::commons::packet& p, void*, bool) {
    called = true;
    if (got != nullptr) *got = static_cast<T&>(p);
  });
  ::commons::unpacker up(body.data(), body.size());
  const bool dispatched = table.dispatch(nullptr, up, T::kUri, false);
  EXPECT_EQ(dispatched, called);
  return called;
}

template <class T>
class VosMessages : public ::testing::Test {};

using VosMessageTypes = ::testing::Types<
    VosLoginRes, VosEncryptedLoginRes, VosPing1, VosPong1, VosTimeSyncReq, VosTimeSyncRes,
    VosClientRoleReq, VosSecureClientRoleReq, VosClientRoleRes, VosInstantModeReq, VosInstantModeRes,
    VosRenewTokenReq, VosRenewTokenRes, VosRefreshTicketReq, VosRefreshTicketRes, VosUsersStreamInfoReq,
    VosSync, VosCapabilitySet, VosCapabilityAck, VosUsePyxReq, VosUsePyxRes, VosQualityReport,
    VosUserStatsList, VosPeerStatsList, VosKeyFrameReq, VosStreamConfigList, VosOptionSyncReq,
    VosSyncRemoteSubscribeFallbackOptionRes, VosDownlinkInfo, VosRemoteNotify173, VosRemoteNotify174,
    VosRemoteNotify177, VosAudioPacket, VosAudioRexferPacket, VosAudioRexferReq, VosAudioRexferReq3,
    VosAudioRexferRes3, VosDataStreamPacket, VosDataStreamRexferReq, VosQuitReq, VosQuitReasonReq, VosPing2,
    VosEncryptedClientRoleReq, VosRenewTokenReq2, VosRenewTokenRes2, VosMessage115, VosConnectionReset,
    VosCommand, VosUnicastPacket, VosRelayPacket, VosServerNotification, VosPublishPacket,
    VosStreamMessageOrdered, VosStreamMessage, VosDataStreamState, VosTokenWillExpire, VosTokenWillExpire2,
    VosPeerMessage, VosAudio3Packet, VosLoginReq, VosEncryptedLoginReq>;

// No name generator: ctest's discovery can only read typed names that
// end in the type's index.
TYPED_TEST_SUITE(VosMessages, VosMessageTypes);

TYPED_TEST(VosMessages, RoundTripsEveryFieldAndDropsEveryPrefix) {
  TypeParam sent;
  VosFieldFiller().fill(sent);
  EXPECT_EQ(kVosService, sent.service());
  EXPECT_EQ(TypeParam::kUri, sent.uri());

  const Bytes frame = vosFrame(sent);
  ::commons::unpacker up(frame.data(), frame.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  EXPECT_EQ(kVosService, service);
  EXPECT_EQ(TypeParam::kUri, uri);
  TypeParam got;
  got.unmarshall(up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(0u, up.remaining());
  EXPECT_TRUE(vosFields(sent) == vosFields(got));

  const Bytes body = vosBody(sent);
  TypeParam dispatched;
  ASSERT_TRUE(vosDispatch<TypeParam>(body, &dispatched));
  EXPECT_TRUE(vosFields(sent) == vosFields(dispatched));
  for (size_t k = 0; k < body.size(); ++k) {
    const Bytes prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_FALSE(vosDispatch<TypeParam>(prefix)) << "prefix of " << k << " bytes";
  }
}

// Lists of records at their smallest encoding read back: the bound each list
// puts on its count never refuses a message that holds its elements.
TYPED_TEST(VosMessages, ReadsRecordsAtTheirSmallestEncoding) {
  TypeParam sent;
  VosFieldFiller filler;
  filler.shortest = true;
  filler.fill(sent);
  if constexpr (std::is_same_v<TypeParam, VosAudioRexferRes3>) {
    for (VosAudioResendEntry& e : sent.entries) e.packet = "xy";  // the smallest readable packet
  }
  TypeParam got;
  ASSERT_TRUE(vosDispatch<TypeParam>(vosBody(sent), &got));
  EXPECT_TRUE(vosFields(sent) == vosFields(got));
}

// Seeded damage to a valid body: whatever reads must pack back to a message
// that reads to the same fields.
TYPED_TEST(VosMessages, SurvivesSeededRandomBytes) {
  TypeParam sent;
  VosFieldFiller().fill(sent);
  const Bytes valid = vosBody(sent);
  std::mt19937 rng(TypeParam::kUri);
  for (int round = 0; round < 200; ++round) {
    Bytes body = valid;
    if (round % 4 == 0) {
      // Noise after a valid header.
      body.resize(4 + rng() % 96);
      for (size_t i = 4; i < body.size(); ++i) body[i] = static_cast<uint8_t>(rng());
    } else {
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) body[4 + rng() % (body.size() - 4)] = static_cast<uint8_t>(rng());
      if (round % 3 == 0) body.resize(4 + rng() % (body.size() - 3));
    }
    ::commons::unpacker up(body.data(), body.size());
    TypeParam got;
    got.unmarshall(up);
    ASSERT_LE(up.position(), body.size());
    if (!up.ok()) continue;
    const Bytes again = vosBody(got);
    TypeParam twice;
    ::commons::unpacker up2(again.data(), again.size());
    twice.unmarshall(up2);
    ASSERT_TRUE(up2.ok());
    EXPECT_EQ(0u, up2.remaining());
    EXPECT_TRUE(vosFields(got) == vosFields(twice));
  }
}

// ---- golden bytes written from the message tables ----------------------------

TEST(VosMessages, Ping1WithOptionMapsMatchesGoldenBytes) {
  VosPing1 m;
  m.cid = 0x01020304;
  m.uid = 5;
  m.seq = 0x0102;
  m.sync = 7;
  m.optionsA = {{28, 100}};
  m.optionsB = {{29, 200}};
  m.ts = 0x1122334455667788;
  const Bytes expected = {
      0x2e, 0x00,                                      // frame length 46
      0x01, 0x00, 0x92, 0x00,                          // service 1, uri 146
      0x04, 0x03, 0x02, 0x01,                          // cid
      0x05, 0x00, 0x00, 0x00,                          // uid
      0x02, 0x01,                                      // seq
      0x07, 0x00, 0x00, 0x00,                          // sync
      0x01, 0x00, 0x1c, 0x64, 0x00, 0x00, 0x00,        // optionsA {28: 100}
      0x01, 0x00, 0x1d, 0xc8, 0x00, 0x00, 0x00,        // optionsB {29: 200}
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // ts
      0x00, 0x00, 0x00, 0x00,                          // reserved
  };
  EXPECT_EQ(expected, vosFrame(m));
}

TEST(VosMessages, Pong1WithUserValuesMatchesGoldenBytes) {
  VosPong1 m;
  m.cid = 1;
  m.uid = 2;
  m.seq = 3;
  m.sync = 4;
  m.optionsA = {{30, 11}, {28, 10}};
  m.time1 = 5;
  m.time2 = 6;
  m.userValues = {{1000, 7}, {2, 0x0809}};
  const Bytes expected = {
      0x40, 0x00,                                            // frame length 64
      0x01, 0x00, 0x93, 0x00,                                // service 1, uri 147
      0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,        // cid, uid
      0x03, 0x00, 0x04, 0x00, 0x00, 0x00,                    // seq, sync
      0x02, 0x00, 0x1c, 0x0a, 0x00, 0x00, 0x00,              // optionsA: 28 -> 10,
      0x1e, 0x0b, 0x00, 0x00, 0x00,                          //           30 -> 11
      0x00, 0x00,                                            // optionsB empty
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // time1
      0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // time2
      0x02, 0x00,                                            // two user values
      0x02, 0x00, 0x00, 0x00, 0x09, 0x08,                    // 2 -> 0x0809
      0xe8, 0x03, 0x00, 0x00, 0x07, 0x00,                    // 1000 -> 7
  };
  EXPECT_EQ(expected, vosFrame(m));
  VosPong1 got;
  ASSERT_TRUE(vosDispatch<VosPong1>(vosBody(m), &got));
  EXPECT_EQ(m.userValues, got.userValues);
}

TEST(VosMessages, CapabilityMessagesPutTheirSeqFirst) {
  VosCapabilitySet set;
  set.seq = 0x0000000100000002;
  set.cid = 3;
  set.uid = 4;
  set.capabilities = "ab";
  const Bytes setBytes = {0x1a, 0x00, 0x01, 0x00, 0x96, 0x00,                          // uri 150
                          0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // seq
                          0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,              // cid, uid
                          0x02, 0x00, 'a', 'b'};
  EXPECT_EQ(setBytes, vosFrame(set));

  VosCapabilityAck ack;
  ack.seq = 9;
  ack.cid = 1;
  ack.uid = 2;
  ack.code = 3;
  const Bytes ackBytes = {0x1a, 0x00, 0x01, 0x00, 0x97, 0x00,                          // uri 151
                          0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // seq
                          0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,              // cid, uid
                          0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(ackBytes, vosFrame(ack));
}

TEST(VosMessages, TimeSyncResponseHasNoCidOrUid) {
  VosTimeSyncRes m;
  m.originSendTs = 0x0a;
  m.serverReceiveTs = 0x0b;
  m.word3 = 0x0c;
  const Bytes expected = {0x1a, 0x00, 0x01, 0x00, 0xa0, 0x00,             // uri 160
                          0x0a, 0, 0, 0, 0, 0, 0, 0,                      // originSendTs
                          0x0b, 0, 0, 0, 0, 0, 0, 0,                      // serverReceiveTs
                          0x0c, 0, 0, 0};
  EXPECT_EQ(expected, vosFrame(m));
}

TEST(VosMessages, ConnectionResetMatchesGoldenBytes) {
  VosConnectionReset m;
  m.word1 = 1;
  m.word2 = 2;
  m.word3 = 3;
  m.reason = 2;
  m.details = {{1, "bc"}, {0, "a"}};
  const Bytes expected = {0x25, 0x00, 0x01, 0x00, 0xff, 0xff,             // uri 0xffff
                          0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0x00,       // word1..3
                          0x02, 0, 0, 0,                                  // reason
                          0x02, 0x00,                                     // two details
                          0x00, 0, 0, 0, 0x01, 0x00, 'a',                 // 0: old address
                          0x01, 0, 0, 0, 0x02, 0x00, 'b', 'c'};           // 1: new address
  EXPECT_EQ(expected, vosFrame(m));
}

TEST(VosMessages, DataStreamResendRequestKeepsRequestOrder) {
  VosDataStreamRexferReq m;
  m.cid = 1;
  m.uid = 2;
  m.value = 3;
  m.streamWord = 0x8001;
  m.seqs = {9, 4};
  m.echo = 5;
  const Bytes expected = {0x22, 0x00, 0x01, 0x00, 0x78, 0x00,             // uri 120
                          0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0,    // cid, uid, value
                          0x01, 0x80,                                     // streamWord
                          0x02, 0x00, 0x09, 0, 0, 0, 0x04, 0, 0, 0,       // seqs 9, 4
                          0x05, 0, 0, 0};                                 // echo
  EXPECT_EQ(expected, vosFrame(m));
}

TEST(VosMessages, OptionSyncCarriesTheVipListAsAFrame) {
  const std::string vip = packVosVipUids({7, 8});
  EXPECT_EQ(std::string("\x0c\x00\x02\x00\x07\x00\x00\x00\x08\x00\x00\x00", 12), vip);
  VosOptionSyncReq m;
  m.cid = 1;
  m.uid = 2;
  m.options = {{kVosOptionFallbackLevel, "1"}, {kVosOptionVipUids, vip}, {kVosOptionVipFallbackLevel, "2"}};
  const Bytes expected = {0x30, 0x00, 0x01, 0x00, 0x4c, 0x00,             // uri 76
                          0x01, 0, 0, 0, 0x02, 0, 0, 0,                   // cid, uid
                          0x03, 0x00,                                     // three options
                          0x00, 0, 0, 0, 0x01, 0x00, '1',                 // 0: "1"
                          0x01, 0, 0, 0, 0x0c, 0x00,                      // 1: a 12-byte frame
                          0x0c, 0x00, 0x02, 0x00, 0x07, 0, 0, 0, 0x08, 0, 0, 0,
                          0x02, 0, 0, 0, 0x01, 0x00, '2'};                // 2: "2"
  EXPECT_EQ(expected, vosFrame(m));
  std::vector<uint32_t> uids;
  ASSERT_TRUE(unpackVosVipUids(vip, uids));
  EXPECT_EQ((std::vector<uint32_t>{7, 8}), uids);
}

TEST(VosMessages, PeerStatsListOfTwoEntriesTakesSeventeenBytesEach) {
  VosPeerStatsList m;
  m.word1 = 1;
  m.word2 = 2;
  m.byte3 = 3;
  VosPeerStatsEntry e;
  e.word1 = 0x0102;
  e.values = {1, 2, 3, 4, 5};
  e.byte1 = 6;
  e.word2 = 7;
  e.word3 = 8;
  m.entries = {e, e};
  m.entries[1].word3 = 0x0900;
  const Bytes entry1 = {0x02, 0x01, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 7, 0, 8, 0};
  const Bytes entry2 = {0x02, 0x01, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 7, 0, 0, 9};
  Bytes expected = {0x33, 0x00, 0x01, 0x00, 0x66, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x02, 0x00};
  expected.insert(expected.end(), entry1.begin(), entry1.end());
  expected.insert(expected.end(), entry2.begin(), entry2.end());
  ASSERT_EQ(17u, entry1.size());
  EXPECT_EQ(expected, vosFrame(m));
}

// ---- cases of the classic messages ------------------------------------------

TEST(VosMessages, AudioResendRequestCarriesEachSequenceOnceAscending) {
  VosAudioRexferReq3 m;
  m.cid = 1;
  m.uid = 2;
  m.peerUid = 3;
  for (uint16_t s : {7, 3, 7}) m.seqs.insert(s);
  m.value = 4;
  const Bytes expected = {0x1c, 0x00, 0x01, 0x00, 0x81, 0x00,             // uri 129
                          0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0,    // cid, uid, peerUid
                          0x02, 0x00, 0x03, 0x00, 0x07, 0x00,             // count 2: 3, 7
                          0x04, 0, 0, 0};
  EXPECT_EQ(expected, vosFrame(m));
}

TEST(VosMessages, ResendResponseEntryShorterThanTwoBytesFails) {
  for (const std::string& packet : {std::string(), std::string("x"), std::string("xy")}) {
    VosAudioRexferRes3 m;
    m.entries = {{5, packet}};
    const bool readable = packet.size() >= 2;
    EXPECT_EQ(readable, vosDispatch<VosAudioRexferRes3>(vosBody(m))) << packet.size() << " bytes";
  }
}

TEST(VosMessages, ResendResponseEntryReadsOnlyAWholeAudioFrame) {
  VosAudioPacket audio;
  audio.uid = 9;
  audio.seq = 12;
  audio.payload = "opus";
  const Bytes frame = vosFrame(audio);
  VosAudioResendEntry entry{7, std::string(frame.begin(), frame.end())};
  VosAudioPacket got;
  ASSERT_TRUE(entry.readPacket(got));
  EXPECT_TRUE(vosFields(audio) == vosFields(got));

  VosAudioResendEntry cut{7, entry.packet.substr(0, entry.packet.size() - 1)};
  EXPECT_FALSE(cut.readPacket(got));
  VosAudioResendEntry longer{7, entry.packet + "z"};
  EXPECT_FALSE(longer.readPacket(got));
  VosQuitReq other;
  const Bytes otherFrame = vosFrame(other);
  VosAudioResendEntry wrongUri{7, std::string(otherFrame.begin(), otherFrame.end())};
  EXPECT_FALSE(wrongUri.readPacket(got));
}

TEST(VosMessages, ResendResponseEntryHoldsItsFrameToItsLengthPrefix) {
  VosAudioPacket audio;
  audio.uid = 9;
  audio.seq = 12;
  audio.payload = "opus";
  for (uint16_t uri : {VosAudioPacket::kUri, VosAudioRexferPacket::kUri}) {
    Bytes frame = vosFrame(audio);
    frame[4] = static_cast<uint8_t>(uri);
    const std::string whole(frame.begin(), frame.end());
    VosAudioPacket got;
    ASSERT_TRUE((VosAudioResendEntry{7, whole}.readPacket(got))) << uri;
    // A prefix claiming only the header: the fields come from beyond it.
    std::string shortPrefix = whole;
    shortPrefix[0] = 6;
    shortPrefix[1] = 0;
    got.uid = 99;
    EXPECT_FALSE((VosAudioResendEntry{7, shortPrefix}.readPacket(got))) << uri;
    EXPECT_EQ(99u, got.uid);
    // The same size in the long form a packer never writes for it.
    std::string longForm = whole;
    longForm[0] = static_cast<char>(whole.size() + 1);
    longForm[1] = static_cast<char>(0x80);
    longForm.insert(2, 1, '\0');
    EXPECT_FALSE((VosAudioResendEntry{7, longForm}.readPacket(got))) << uri;
    // The payload's length in the long form, the prefix counting it.
    std::string longPayload = whole;
    const size_t at = whole.size() - audio.payload.size() - 2;
    longPayload[at + 1] = static_cast<char>(0x80);
    longPayload.insert(at + 2, 1, '\0');
    longPayload[0] = static_cast<char>(longPayload.size());
    EXPECT_FALSE((VosAudioResendEntry{7, longPayload}.readPacket(got))) << uri;
  }
}

TEST(VosMessages, AudioRecordTakesThePacketFields) {
  VosAudioPacket p;
  p.uid = 42;
  p.seq = 100;
  p.seq2 = 7000;
  p.flags = 0x21;
  p.ts = 123456;
  p.payload = std::string(100, 'a');
  const audio_packet_t r = audio_packet_t::fromPacket(std::move(p), 5555, 2, audio_packet_t::kResendResponse, 77);
  EXPECT_EQ(42u, r.uid);
  EXPECT_EQ(100u, r.seq);
  EXPECT_EQ(100u, r.length);
  EXPECT_EQ(7000u, r.sentTime);
  EXPECT_EQ(5555u, r.receiveTs);
  EXPECT_EQ(2u, r.channelIndex);
  EXPECT_EQ(3u, r.source);
  EXPECT_EQ(std::string(100, 'a'), r.payload);
  EXPECT_EQ(123456u, r.ts);
  EXPECT_EQ(1u, r.type);
  EXPECT_EQ(0x21u, r.flags);
  EXPECT_EQ(77u, r.reqMs);
  EXPECT_EQ(0u, r.reserved1);
  EXPECT_EQ(0u, r.downlinkFlags);
  EXPECT_EQ(0u, r.reserved3);
  EXPECT_TRUE(r.extra.empty());
}

// ---- cases of the session messages -------------------------------------------

TEST(VosMessages, TooManyUserValuesFail) {
  VosPong1 m;
  m.userValues = {{1, 1}, {2, 2}};
  Bytes body = vosBody(m);
  // The count sits right before the two 6-byte pairs at the end.
  const size_t count = body.size() - 2 * 6 - 2;
  ASSERT_EQ(2, body[count]);
  body[count] = 3;
  EXPECT_FALSE(vosDispatch<VosPong1>(body));
}

TEST(VosMessages, EmptyDetailMapIsTwoBytes) {
  VosQuitReasonReq m;
  m.reason = 1;
  EXPECT_EQ(4u + 4 + 4 + 4 + 2, vosBody(m).size());
  EXPECT_EQ(0, vosBody(m).back());
  VosLoginRes res;
  EXPECT_EQ(4u + 4 + 4 + 4 + 8 + 2, vosBody(res).size());
}

TEST(VosMessages, LongStringsUseTheThreeByteLengthForm) {
  struct Case {
    size_t size;
    Bytes lengthBytes;
  };
  for (const Case& c : {Case{0x7fff, {0xff, 0x7f}}, Case{0x8000, {0x00, 0x80, 0x01}},
                        Case{0x12345, {0x45, 0xa3, 0x02}}}) {
    VosSync m;
    m.payload = std::string(c.size, 'p');
    const Bytes body = vosBody(m);
    const Bytes lengthBytes(body.begin() + 16, body.begin() + 16 + static_cast<std::ptrdiff_t>(c.lengthBytes.size()));
    EXPECT_EQ(c.lengthBytes, lengthBytes) << c.size;
    VosSync got;
    ASSERT_TRUE(vosDispatch<VosSync>(body, &got));
    EXPECT_EQ(c.size, got.payload.size());
  }
}

TEST(VosMessages, EncryptedLoginAnswerReadsOnlyAFrameThatCountsItsBytes) {
  ::commons::packer pk;
  pk.pushMapU32({{1, "203.0.113.9"}, {7, "x"}});
  ASSERT_TRUE(pk.pack());
  const std::string frame(reinterpret_cast<const char*>(pk.message()), pk.length());
  const auto scrambled = [](const std::string& plain) {
    std::string out;
    EXPECT_EQ(0, VosCipher::encrypt(plain.data(), static_cast<int>(plain.size()), out));
    return out;
  };

  VosEncryptedLoginRes res;
  res.result = 0;
  res.serverTs = 99;
  res.scrambledDetail = scrambled(frame);
  VosLoginRes plain;
  ASSERT_TRUE(res.toLoginRes(plain));
  EXPECT_EQ(99u, plain.serverTs);
  EXPECT_EQ("203.0.113.9", plain.detail[1]);

  struct Bad {
    const char* name;
    std::string bytes;
  };
  std::string claimsMore = frame;
  claimsMore[0] = static_cast<char>(frame.size() + 10);
  std::string claimsLess = frame;
  claimsLess[0] = static_cast<char>(frame.size() - 1);
  std::string countTooBig = frame;
  countTooBig[2] = 5;
  for (const Bad& bad : {Bad{"cut", frame.substr(0, frame.size() - 1)}, Bad{"trailing", frame + "z"},
                         Bad{"claims more", claimsMore}, Bad{"claims less", claimsLess},
                         Bad{"count too big", countTooBig}, Bad{"one byte", frame.substr(0, 1)}}) {
    VosEncryptedLoginRes r = res;
    r.scrambledDetail = scrambled(bad.bytes);
    VosLoginRes out;
    out.result = 77;
    EXPECT_FALSE(r.toLoginRes(out)) << bad.name;
    EXPECT_EQ(77u, out.result) << bad.name;
  }
  VosEncryptedLoginRes empty = res;
  empty.scrambledDetail.clear();
  EXPECT_FALSE(empty.toLoginRes(plain));
}

// ---- bad input ---------------------------------------------------------------

struct VosLyingCase {
  const char* name;
  uint16_t uri;
  Bytes fields;  // after service and uri
};

// Dispatches through a table that knows every uri of the cases.
bool vosDispatchAny(uint16_t uri, const Bytes& fields) {
  ::commons::UriHandlerTable table;
  bool called = false;
  const auto handler = [&](::commons::packet&, void*, bool) { called = true; };
  table.registerHandler(VosPeerStatsList::kUri, ::commons::makePacket<VosPeerStatsList>, handler);
  table.registerHandler(VosStreamConfigList::kUri, ::commons::makePacket<VosStreamConfigList>, handler);
  table.registerHandler(VosAudio3Packet::kUri, ::commons::makePacket<VosAudio3Packet>, handler);
  table.registerHandler(VosDownlinkInfo::kUri, ::commons::makePacket<VosDownlinkInfo>, handler);
  table.registerHandler(VosRemoteNotify173::kUri, ::commons::makePacket<VosRemoteNotify173>, handler);
  table.registerHandler(VosAudioRexferReq::kUri, ::commons::makePacket<VosAudioRexferReq>, handler);
  table.registerHandler(VosPong1::kUri, ::commons::makePacket<VosPong1>, handler);
  table.registerHandler(VosCommand::kUri, ::commons::makePacket<VosCommand>, handler);
  table.registerHandler(VosAudioRexferRes3::kUri, ::commons::makePacket<VosAudioRexferRes3>, handler);
  table.registerHandler(VosLoginRes::kUri, ::commons::makePacket<VosLoginRes>, handler);
  Bytes body = {0x01, 0x00, static_cast<uint8_t>(uri), static_cast<uint8_t>(uri >> 8)};
  body.insert(body.end(), fields.begin(), fields.end());
  ::commons::unpacker up(body.data(), body.size());
  const bool dispatched = table.dispatch(nullptr, up, uri, false);
  EXPECT_LE(up.position(), body.size());
  return dispatched && called;
}

const Bytes kVosTwoWords = {1, 0, 0, 0, 2, 0, 0, 0};

Bytes vosCat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VosMessages, RefusesCountsAndLengthsLargerThanTheBytesLeft) {
  const Bytes entry17(17, 0x11);
  const VosLyingCase cases[] = {
      {"peer stats count 0x7fffff", 102, vosCat({kVosTwoWords, {3, 0xff, 0xff, 0xff}, entry17})},
      {"peer stats count 2, one entry", 102, vosCat({kVosTwoWords, {3, 0x02, 0x00}, entry17})},
      {"peer stats truncated 3-byte count", 102, vosCat({kVosTwoWords, {3, 0x00, 0x80}})},
      {"stream config count 2, one entry", 134, vosCat({{0x02, 0x00}, Bytes(16, 1)})},
      {"audio3 frames count 0x7fffff", 144,
       vosCat({kVosTwoWords, {0, 0, 0, 0, 0, 0, 0}, {0xff, 0xff, 0xff}, Bytes(13, 0)})},
      {"audio3 frame payload longer than left", 144,
       vosCat({kVosTwoWords, {0, 0, 0, 0, 0, 0, 0}, {0x01, 0x00}, Bytes(11, 0), {0x10, 0x00, 'a'}})},
      {"downlink users count 1000", 164,
       vosCat({kVosTwoWords, kVosTwoWords, {0xe8, 0x03}, {1, 0, 0, 0, 5, 0, 0, 0, 1}, {3}})},
      {"publish entry attributes count lies", 173,
       vosCat({{1, 0, 0, 0}, {0x01, 0x00}, {9, 0, 0, 0}, {0x00, 0x00}, Bytes(10, 0), {0x05, 0x00}, {1, 0, 0}})},
      {"resend seqs count 0x7fff", 26, vosCat({kVosTwoWords, {0, 0, 0, 0}, {0xff, 0x7f, 1, 0, 2, 0}})},
      {"pong options count 0x7fffff", 147, vosCat({kVosTwoWords, {0, 0, 0, 0, 0, 0}, {0xff, 0xff, 0xff}})},
      {"command length 0x7fff, 3 bytes", 29, vosCat({kVosTwoWords, {0xff, 0x7f, 'a', 'b', 'c'}})},
      {"command length 0x10000 (3-byte form), 3 bytes", 29,
       vosCat({kVosTwoWords, {0x00, 0x80, 0x02, 'a', 'b', 'c'}})},
      {"resend entry packet claims more", 130, vosCat({{0x01, 0x00}, {0, 0, 0, 0}, {0x40, 0x00, 'a', 'b'}})},
      {"login detail count 0x7fffff", 72,
       vosCat({kVosTwoWords, {0, 0, 0, 0}, Bytes(8, 0), {0xff, 0xff, 0xff}, Bytes(6, 0)})},
  };
  for (const VosLyingCase& c : cases) EXPECT_FALSE(vosDispatchAny(c.uri, c.fields)) << c.name;
}

TEST(VosMessages, MapsWithUnsortedOrRepeatedKeysKeepTheFirstValue) {
  // Keys 5, 1, 5 in that order: read as {1, 5} with the first value of 5.
  const Bytes fields = vosCat({kVosTwoWords, {0, 0, 0, 0}, Bytes(8, 0), {0x03, 0x00},
                               {5, 0, 0, 0, 1, 0, 'a'}, {1, 0, 0, 0, 1, 0, 'b'}, {5, 0, 0, 0, 1, 0, 'c'}});
  Bytes body = {0x01, 0x00, 72, 0x00};
  body.insert(body.end(), fields.begin(), fields.end());
  VosLoginRes got;
  ASSERT_TRUE(vosDispatch<VosLoginRes>(body, &got));
  EXPECT_EQ((std::map<uint32_t, std::string>{{1, "b"}, {5, "a"}}), got.detail);

  // A u16 set that repeats and disorders its values reads as the set.
  const Bytes req = vosCat({{0x01, 0x00, 26, 0x00}, kVosTwoWords, {0, 0, 0, 0}, {0x03, 0x00, 9, 0, 2, 0, 9, 0}});
  VosAudioRexferReq r;
  ASSERT_TRUE(vosDispatch<VosAudioRexferReq>(req, &r));
  EXPECT_EQ((std::set<uint16_t>{2, 9}), r.seqs);
}

TEST(VosMessages, OptionFramesThatAreCutOrClaimMoreAreRefused) {
  const std::string vip = packVosVipUids({7, 8});
  FallbackStatusRecord rec{3, 1, -1, 4, 1};
  const std::string fallback = packFallbackStatusRecords({rec, rec});
  ASSERT_EQ(2u + 2 + 2 * 20, fallback.size());
  std::vector<FallbackStatusRecord> records;
  ASSERT_TRUE(unpackFallbackStatusRecords(fallback, records));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(rec, records[1]);

  const auto patched = [](std::string s, size_t at, char v) {
    s[at] = v;
    return s;
  };
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case vipCases[] = {
      {"empty", ""},
      {"one byte", vip.substr(0, 1)},
      {"cut", vip.substr(0, vip.size() - 1)},
      {"claims more", patched(vip, 0, 20)},
      {"claims less", patched(vip, 0, 10)},
      {"count larger than left", patched(vip, 2, 3)},
      {"count smaller than held", patched(vip, 2, 1)},
      {"trailing byte", vip + "x"},
      // Lengths in the long form where the short one holds them.
      {"long frame length", std::string("\x05\x80\x00\x00\x00", 5)},
      {"long count", std::string("\x0e\x80\x00\x02\x80\x00", 6) + vip.substr(4)},
  };
  for (const Case& c : vipCases) {
    std::vector<uint32_t> uids = {99};
    EXPECT_FALSE(unpackVosVipUids(c.frame, uids)) << c.name;
    EXPECT_TRUE(uids.empty()) << c.name;
  }
  const Case fallbackCases[] = {
      {"cut", fallback.substr(0, fallback.size() - 1)},
      {"claims more", patched(fallback, 0, 60)},
      {"count 0x7fff", patched(patched(fallback, 2, '\xff'), 3, '\x7f')},
  };
  for (const Case& c : fallbackCases) EXPECT_FALSE(unpackFallbackStatusRecords(c.frame, records)) << c.name;
}

}  // namespace
}  // namespace zorva::rtc::protocol
