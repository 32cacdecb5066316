#include "rtc/media_transport/vos_edge_media_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/leave_resender.h"
#include "base/packer.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_media_messages.h"
#include "vos_media_transport_rig.h"

namespace zorva::testing {
namespace {

rtc::VosPeerFeedback emmFeedback() {
  rtc::VosPeerFeedback r;
  for (size_t i = 0; i < r.figures.size(); ++i) r.figures[i] = static_cast<uint16_t>(100 + i);
  r.streams.push_back({7, 2, 1, {{1, 10}, {4, 40}}});
  r.streams.push_back({8, 3, 0, {}});
  r.values16 = {{0, 5}, {9, 900}};
  r.values64 = {{2, 0x0102030405060708ull}};
  return r;
}

rtc::VosPeerRecord8 emmRecord8() {
  rtc::VosPeerRecord8 r;
  r.word1 = 1;
  r.word2 = 2;
  r.byte1 = 3;
  r.byte2 = 4;
  r.word3 = 5;
  r.word4 = 0x01020304;
  r.keys = {1, 7, 200};
  r.values16 = {{1, 11}};
  r.values32 = {{2, 22}, {3, 33}};
  return r;
}

template <class Record>
void emmRoundTripsAndRefusesEveryPrefix(const Record& record) {
  const std::string bytes = rtc::encodePeerPayload(record);
  ASSERT_FALSE(bytes.empty());
  Record back;
  ASSERT_TRUE(rtc::decodePeerPayload(bytes, back));
  EXPECT_EQ(record, back);
  for (size_t n = 0; n < bytes.size(); ++n) {
    Record cut;
    EXPECT_FALSE(rtc::decodePeerPayload(std::string_view(bytes).substr(0, n), cut)) << n;
  }
}

TEST(EdgeMediaMessages, PeerRecordsRoundTripAndRefuseEveryStrictPrefix) {
  emmRoundTripsAndRefusesEveryPrefix(emmFeedback());
  emmRoundTripsAndRefusesEveryPrefix(emmRecord8());
  emmRoundTripsAndRefusesEveryPrefix(rtc::VosPeerFeedback{});
}

TEST(EdgeMediaMessages, CountsLargerThanTheBytesLeftAreRefused) {
  // Ten figures, then a stream count of 0x7FFF with nothing behind it.
  std::string type7(20, '\0');
  type7 += std::string("\xFF\x7F", 2);
  rtc::VosPeerFeedback feedback;
  EXPECT_FALSE(rtc::decodePeerPayload(type7, feedback));
  EXPECT_TRUE(feedback.streams.empty());
  // Type 8 with a key set claiming 0x7FFF keys.
  std::string type8(12, '\0');
  type8 += std::string("\xFF\x7F\x01", 3);
  rtc::VosPeerRecord8 record;
  EXPECT_FALSE(rtc::decodePeerPayload(type8, record));
}

TEST(EdgeMediaMessages, StreamWordsReachTheCallByTheirFlagsAndCounter) {
  struct Case {
    uint16_t word;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{{0x0006, false},
                                         {0x0800, false},
                                         {0x0000, false},
                                         {0x4006, false},
                                         {0x0005, true},
                                         {0x0801, true},
                                         {0x8003, true},
                                         {0x1000, true},
                                         {0x2000, true}}) {
    EXPECT_EQ(c.delivered, rtc::streamWordDeliverable(c.word)) << std::hex << c.word;
  }
}

TEST(EdgeMediaMessages, BroadcastRecordTakesThePacketFields) {
  base::VosBroadcastPacket p;
  p.userId = 9;
  p.sequence = 3;
  p.timestamp = 44;
  p.payload = "abc";
  rtc::RelayPacketRecord r;
  rtc::broadcastToRecord(p, 555, 2, r);
  EXPECT_EQ(9u, r.uid);
  EXPECT_EQ(3u, r.seq);
  EXPECT_EQ(44u, r.sentTime);
  EXPECT_EQ("abc", r.payload);
  EXPECT_EQ(3, r.length);
  EXPECT_EQ(555u, r.receiveTs);
  EXPECT_EQ(2u, r.channelIndex);
  EXPECT_EQ(2, r.source);
}

class EdgeMediaMessagesOnSessions : public VosMediaTransportRig {};

TEST_F(EdgeMediaMessagesOnSessions, Uri135WordsAreFilteredOnReceipt) {
  start();
  for (uint16_t word : {0x0006, 0x0800, 0x0005, 0x0801, 0x8003, 0x1000}) {
    rtc::protocol::VosStreamMessage m;
    m.uid = 2002;
    m.streamWord = word;
    m.payload = "w";
    edgeSend(edgeSignalling(), m);
  }
  std::vector<uint16_t> words;
  for (const rtc::DataStreamPacket& p : call.streamMessages) words.push_back(p.streamWord);
  EXPECT_EQ((std::vector<uint16_t>{0x0005, 0x0801, 0x8003, 0x1000}), words);
}

TEST_F(EdgeMediaMessagesOnSessions, SentMessagesCarryTheLocalIdentityAndTheirFields) {
  start();
  rtc::DataStreamPacket message;
  message.streamWord = 0x0002;
  message.seq = 41;
  message.sentTime = 0x1'0000'0007;  // the wire keeps the low 32 bits
  message.payload = "body";
  ASSERT_EQ(0, transport->sendStreamMessage(message));
  rtc::VosDataStreamState state;
  state.streamWord = 0x8001;
  state.seq = 5;
  state.reportValue = 99;
  ASSERT_EQ(0, transport->sendDataStreamState(state));
  ASSERT_EQ(0, transport->sendPeerMessage({3003, 4, "peer"}));
  ASSERT_EQ(0, transport->sendRelayPacket(rtc::protocol::VosPublishPacket()));
  runEdge();
  ASSERT_EQ(4u, edge.frames.size());
  auto parse = [&](size_t i, ::commons::packet& out) {
    ::commons::unpacker up(edge.frames[i].bytes.data(), edge.frames[i].bytes.size());
    up.rewind();
    out.unmarshall(up);
    return up.ok();
  };
  rtc::protocol::VosStreamMessage sm;
  ASSERT_TRUE(parse(0, sm));
  EXPECT_EQ(77u, sm.cid);
  EXPECT_EQ(1001u, sm.uid);
  EXPECT_EQ(41u, sm.seq);
  EXPECT_EQ(7u, sm.ts);
  EXPECT_EQ("body", sm.payload);
  rtc::protocol::VosDataStreamState st;
  ASSERT_TRUE(parse(1, st));
  EXPECT_EQ(99u, st.stateValue);
  EXPECT_EQ(0x8001, st.streamWord);
  rtc::protocol::VosPeerMessage pm;
  ASSERT_TRUE(parse(2, pm));
  EXPECT_EQ(3003u, pm.peerUid);
  EXPECT_EQ(4, pm.type);
  EXPECT_EQ("peer", pm.payload);
  rtc::protocol::VosRelayPacket rp;
  ASSERT_TRUE(parse(3, rp));
  EXPECT_EQ(vmtPacked(rtc::protocol::VosPublishPacket()), rp.payload);
}

TEST_F(EdgeMediaMessagesOnSessions, UnicastAndBroadcastFromUidZeroAreIgnoredOthersCounted) {
  start();
  rtc::protocol::VosUnicastPacket u;
  base::VosBroadcastPacket b;
  edgeSend(edgeSignalling(), u);
  edgeSend(edgeSignalling(), b);
  EXPECT_TRUE(call.unicasts.empty());
  EXPECT_TRUE(call.broadcasts.empty());
  EXPECT_EQ(0u, call.receivedBytes);
  u.uid = 2002;  // an empty payload still goes through
  b.userId = 2002;
  b.sequence = 6;
  b.payload = "cast";
  edgeSend(edgeSignalling(), u);
  edgeSend(edgeSignalling(), b);
  ASSERT_EQ(1u, call.unicasts.size());
  EXPECT_EQ(2002u, call.unicasts[0].uid);
  EXPECT_EQ(3u, call.unicasts[0].channelIndex);
  ASSERT_EQ(1u, call.broadcasts.size());
  EXPECT_EQ(6u, call.broadcasts[0].seq);
  EXPECT_EQ("cast", call.broadcasts[0].payload);
  EXPECT_EQ(200u, call.receivedBytes);
}

TEST_F(EdgeMediaMessagesOnSessions, AudienceBroadcastsAndUnicastsAreRefusedUnlessAllowed) {
  start();
  ServiceLogCapture log;
  call.role = 2;
  rtc::VosBroadcastRecord record;
  record.payload = "b";
  EXPECT_EQ(-5, transport->sendBroadcastPacket(record));
  EXPECT_EQ(1, log.count("[call] [vos] audience should not broadcast stuff"));
  record.exempt = true;
  EXPECT_EQ(-5, transport->sendBroadcastPacket(record));
  call.audienceMayBroadcast = true;
  EXPECT_EQ(0, transport->sendBroadcastPacket(record));
  record.exempt = false;
  record.forced = true;
  EXPECT_EQ(0, transport->sendBroadcastPacket(record));
  EXPECT_EQ(-5, transport->sendUnicastPacket("u"));
  EXPECT_EQ(2u * (transport->lastWrittenLength() + 28), call.sentBytes);
  call.role = 1;
  call.sentBytes = 0;
  EXPECT_EQ(0, transport->sendUnicastPacket("u"));
  EXPECT_EQ(transport->lastWrittenLength() + 28, call.sentBytes);
  runEdge();
  EXPECT_EQ((std::vector<uint16_t>{97, 97, 31}), edge.uris());
}

TEST_F(EdgeMediaMessagesOnSessions, PeerMessagesAreDecodedByType) {
  start();
  rtc::protocol::VosPeerMessage m;
  m.uid = 2002;
  m.peerUid = call.uid;
  m.type = 7;
  const std::string feedback = rtc::encodePeerPayload(emmFeedback());
  m.payload = feedback.substr(0, feedback.size() - 1);
  edgeSend(edgeSignalling(), m);
  EXPECT_TRUE(call.feedback.empty());
  m.payload = feedback;
  edgeSend(edgeSignalling(), m);
  m.type = 8;
  m.payload = rtc::encodePeerPayload(emmRecord8());
  edgeSend(edgeSignalling(), m);
  m.type = 4;
  m.payload = "tactics";
  edgeSend(edgeSignalling(), m);
  ASSERT_EQ(1u, call.feedback.size());
  EXPECT_EQ(2002u, call.feedback[0].first);
  EXPECT_EQ(emmFeedback(), call.feedback[0].second);
  ASSERT_EQ(1u, call.records8.size());
  EXPECT_EQ(emmRecord8(), call.records8[0].second);
  ASSERT_EQ(1u, call.peerMessages.size());
  EXPECT_EQ(4, call.peerMessages[0].type);
  EXPECT_EQ("tactics", call.peerMessages[0].payload);
  EXPECT_EQ(0u, transport->misaddressedPeerMessages());
  // Another user's messages, of every kind, go nowhere and are counted.
  m.peerUid = call.uid + 1;
  for (uint16_t type : {7, 8, 4}) {
    m.type = type;
    m.payload = type == 7 ? feedback : type == 8 ? rtc::encodePeerPayload(emmRecord8()) : "x";
    edgeSend(edgeSignalling(), m);
  }
  EXPECT_EQ(1u, call.feedback.size());
  EXPECT_EQ(1u, call.records8.size());
  EXPECT_EQ(1u, call.peerMessages.size());
  EXPECT_EQ(3u, transport->misaddressedPeerMessages());
}

TEST_F(EdgeMediaMessagesOnSessions, CommandsNotificationsAndStatesGoToTheirOwners) {
  start();
  rtc::protocol::VosCommand command;
  command.command = "{\"rtc.video.fps\":15}";
  edgeSend(edgeSignalling(), command);
  rtc::protocol::VosServerNotification note;
  note.code = 13;
  note.details = {{1, "moved"}};
  edgeSend(edgeSignalling(), note);
  rtc::protocol::VosDataStreamState state;
  state.uid = 2002;
  state.stateValue = 8;
  edgeSend(edgeSignalling(), state);
  EXPECT_EQ((std::vector<std::string>{command.command}), call.remoteParameters);
  ASSERT_EQ(1u, owner.notifications.size());
  EXPECT_EQ(13u, owner.notifications[0].first);
  EXPECT_EQ("moved", owner.notifications[0].second.at(1));
  ASSERT_EQ(1u, call.states.size());
  EXPECT_EQ(8u, call.states[0].stateValue);
}

}  // namespace
}  // namespace zorva::testing
