/*
 * Checks what leaves the connection: data stream messages, audio frames, peer messages, control
 * broadcasts, reports, counters and audio metadata. Calls are judged first by their immediate
 * return code; accepted work is queued, so a test settles a reference or runs the virtual clock
 * until idle before it looks at the result. What arrived is read from the records of the call
 * double, such as streamSends, frames, peerMessages and broadcasts. The double's fields
 * (inCallState, clientRole, localUid, uids) also steer the refusals, and tests change them between
 * sends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/nodes/audio_network_sink.h"
#include "commons/config/config_store.h"
#include "connection_services_fixture.h"
#include "fakes/service_log_capture.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/data_stream_allocator.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"

namespace zorva::testing {
namespace {

// One transport feedback packet: one received status with a one-byte
// delta, padded to 32 bits (the padding flag set, the last byte its count).
std::string sendTestFeedbackPacket(uint32_t senderSsrc) {
  // The sender ssrc goes in high byte first at offsets 4 to 7: 0xDEADBEEF becomes DE AD BE EF.
  // Every other byte is fixed, so two packets made here differ in those four alone.
  const uint8_t bytes[] = {0xAF,
                           205,
                           0x00,
                           0x05,  // header
                           static_cast<uint8_t>(senderSsrc >> 24),
                           static_cast<uint8_t>(senderSsrc >> 16),
                           static_cast<uint8_t>(senderSsrc >> 8),
                           static_cast<uint8_t>(senderSsrc),
                           0x00,
                           0x00,
                           0x30,
                           0x39,  // media ssrc
                           0x00,
                           0x01,
                           0x00,
                           0x01,  // base sequence, status count
                           0x00,
                           0x00,
                           0x02,
                           0x07,  // reference time, feedback count
                           0x20,
                           0x01,
                           0x04,
                           0x01};  // run of one small delta, delta, padding
  // The length is passed because the packet holds zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

class RtcConnectionSend : public ConnectionServicesFixture {
 protected:
  // Returns the new id, or -1 with a recorded failure when creation is refused; the test goes on
  // in either case.
  int createStream(bool reliable, bool ordered, bool sync = false) {
    int id = -1;
    EXPECT_EQ(0, conn_->createDataStream(&id, reliable, ordered, sync));
    return id;
  }
  // The body's result, as the reference carries it.
  int64_t send(int streamId, size_t length) {
    // The text stays alive until settle returns, so it covers the whole time the queued body may
    // run. A nonzero posting code is returned directly and the reference is not waited for.
    const std::string payload(length, 'x');
    base::XpalAres ares;
    const int posted =
        conn_->sendStreamMessage(streamId, payload.data(), payload.size(), ares.id());
    if (posted != 0) return posted;
    return settle(ares);
  }
};

TEST_F(RtcConnectionSend, FiveStreamIdsWithTheirFlagsThenRefusal) {
  ServiceLogCapture logs;
  int id = 0;
  // A null result pointer gives -2, and a reliable stream that is not ordered gives -4.
  EXPECT_EQ(-2, conn_->createDataStream(nullptr, false, false, false));
  EXPECT_EQ(-4, conn_->createDataStream(&id, true, false, false));
  // Refusals hand out no number.
  EXPECT_EQ(createStream(true, true), 0xC001);
  // The low digits count up from 1 and the flags sit above them: reliable adds 0x8000, ordered
  // 0x4000 and sync 0x0800. So ordered with sync as third stream is 0x4000 + 0x0800 + 3 = 0x4803.
  EXPECT_EQ(createStream(false, false), 0x0002);
  EXPECT_EQ(createStream(false, true, true), 0x4803);
  EXPECT_EQ(createStream(true, true, true), 0xC804);
  EXPECT_EQ(createStream(false, false), 0x0005);
  // A marker: the sixth stream is refused with -116 and the caller's variable must be left as it
  // was.
  id = 77;
  EXPECT_EQ(-116, conn_->createDataStream(&id, false, false, false));
  EXPECT_EQ(id, 77);
  EXPECT_EQ(logs.count("failed to allocate stream id"), 1);
}

TEST_F(RtcConnectionSend, ArgumentsAndUnknownStreams) {
  joinCall();
  const int id = createStream(true, true);
  base::XpalAres ares;
  const char byte = 'a';
  EXPECT_EQ(-2, conn_->sendStreamMessage(id, nullptr, 4, ares.id()));
  EXPECT_EQ(-2, conn_->sendStreamMessage(id, &byte, 0, ares.id()));
  // The buffer holds one byte, so the length has to be refused before anything is copied. The
  // answer comes from the call itself, not through the reference.
  EXPECT_EQ(-114, conn_->sendStreamMessage(id, &byte, SIZE_MAX, ares.id()));
  // 1024 bytes is the largest accepted payload. The last row sets a bit above the low 16 of a good
  // id: cut to 16 bits, 0x1C001 would be the valid 0xC001, so the check must see the full int.
  const struct {
    const char* name;
    int streamId;
    size_t length;
    int64_t expected;
  } cases[] = {
      {"1024 bytes", id, 1024, 0},
      {"1025 bytes", id, 1025, -114},
      {"one byte", id, 1, 0},
      {"never handed out", 3, 10, -2},
      {"flag bit, not handed out", 0x1007, 10, -2},
      {"negative", -1, 10, -2},
      {"above 16 bits", 0x10000 | id, 10, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.streamId, c.length), c.expected) << c.name;
  // Just the two rows that expect 0 reached the call; the refused ones left no record.
  ASSERT_EQ(call_->streamSends.size(), 2u);
  EXPECT_EQ(call_->streamSends[0].payload.size(), 1024u);
  EXPECT_EQ(call_->streamSends[0].id, id);
}

TEST(RtcConnectionSendIds, FlagBitsPassTheIdCheck) {
  // This check looks at the shape of an id, not at whether it was handed out: 0x1007 passes here,
  // yet sending on it is refused with -2 in the test above. Number 5 passes and 6 does not,
  // matching the five streams a connection can have.
  const struct {
    uint16_t id;
    bool valid;
  } cases[] = {{0x1007, true}, {0x2009, true}, {0x1000, true}, {0x0006, false}, {0x0000, false},
               {0x0005, true}, {0xC001, true}, {0x4803, true}, {0x8000, false}, {0x07FF, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(rtc::DataStreamAllocator::idLooksValid(c.id), c.valid) << std::hex << c.id;
  }
}

TEST_F(RtcConnectionSend, ConnectionWindowRefusesThe31stKilobyteUntilOneSecondPassed) {
  joinCall();
  const int a = createStream(true, true);
  // The window holds 30720 bytes. Thirty sends use 30000, so another 1000 would make 31000 and is
  // refused, while 720 fills it exactly and after that even one byte is too much.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(send(a, 1000), 0) << i;
  EXPECT_EQ(send(a, 1000), -115);
  // A smaller message that still fits passes.
  EXPECT_EQ(send(a, 720), 0);
  EXPECT_EQ(send(a, 1), -115);
  // Tests the edge: at 999 ms the old sends still count, at 1000 ms they have left the window.
  advanceMs(999);
  EXPECT_EQ(send(a, 1000), -115);
  advanceMs(1);
  EXPECT_EQ(send(a, 1000), 0);
  // 30 + 1 + 1 accepted sends; the refused ones did not reach the call.
  EXPECT_EQ(call_->streamSends.size(), 32u);
}

TEST_F(RtcConnectionSend, StreamWindowRefusesThe61stMessageOfOneStream) {
  joinCall();
  const int a = createStream(false, false);
  const int b = createStream(false, false);
  // Sixty messages of 10 bytes are 600 bytes, far below the connection's window, so the -12 can
  // come from the stream's message count alone. Stream b still sends, which shows the count is
  // kept per stream.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(send(a, 10), 0) << i;
  EXPECT_EQ(send(a, 10), -12);
  EXPECT_EQ(send(b, 10), 0);
  advanceMs(999);
  EXPECT_EQ(send(a, 10), -12);
  advanceMs(1);
  EXPECT_EQ(send(a, 10), 0);
}

TEST_F(RtcConnectionSend, RefusedMessagesUseNoBudgetAndNoSequenceNumber) {
  joinCall();
  const int a = createStream(true, true);
  const int b = createStream(true, true);
  // Fills the message window of a with just 600 bytes, leaving most of the connection's byte
  // window for b.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(send(a, 10), 0);
  // Thirty refused kilobytes on a full stream would fill the connection's
  // window if they were counted.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(send(a, 1000), -12);
  // Both refusals on b come from the call (role, then call state), after the windows were looked
  // at. They must leave no trace in b's byte count or numbering.
  call_->clientRole = 2;
  EXPECT_EQ(send(b, 1000), -9);
  call_->clientRole = 1;
  call_->inCallState = false;
  EXPECT_EQ(send(b, 1000), -113);
  call_->inCallState = true;
  // 600 + 29000 = 29600 bytes fit in 30720. With the two refused kilobytes on b counted it would
  // be 31600, and the last sends would fail.
  for (int i = 0; i < 29; ++i) ASSERT_EQ(send(b, 1000), 0) << i;
  // Sequence numbers count sent messages only, from 1, per stream.
  std::vector<int32_t> seqsB;
  // The record holds the sends of both streams in order, so those of b are picked out before their
  // numbers are compared.
  for (const auto& s : call_->streamSends) {
    if (s.id == b) seqsB.push_back(s.seq);
  }
  ASSERT_EQ(seqsB.size(), 29u);
  // Numbers 1 to 29 without a gap: had either refused message on b taken a number, the first one
  // sent would not be 1.
  for (int i = 0; i < 29; ++i) EXPECT_EQ(seqsB[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(call_->streamSends.front().seq, 1);
}

TEST_F(RtcConnectionSend, CallStateDecidesAfterTheWindowsAndTheSendsResultComesBack) {
  // No join here, so the first send finds no call. Each step then removes one obstacle and the
  // next answer shows: -113 for no call, -9 for role 2, and at last the send's own result.
  const int a = createStream(true, true);
  EXPECT_EQ(send(a, 10), -113);  // not in a call
  call_->inCallState = true;
  call_->clientRole = 2;
  EXPECT_EQ(send(a, 10), -9);
  call_->clientRole = 1;
  call_->streamSendResult = -5;
  EXPECT_EQ(send(a, 10), -5);
  // Only the last attempt got as far as the call; the double records it although its result is -5.
  EXPECT_EQ(call_->streamSends.size(), 1u);
}

TEST_F(RtcConnectionSend, StreamMessageLogsAreThrottledProcessWide) {
  ServiceLogCapture logs;
  // The counter is shared by the whole process, so without the reset the expected 33 would depend
  // on which tests ran earlier.
  rtc::resetStreamMessageLogCountForTest();
  const int a = createStream(true, true);
  // There is no call, so these sends are refused and their results are ignored; the lines are
  // logged all the same.
  for (int i = 0; i < 40; ++i) send(a, 1);
  EXPECT_EQ(logs.count("sendStreamMessage streamId:"), 33);
  EXPECT_EQ(logs.count("(ignore to avoid too many logs)"), 1);
}

TEST_F(RtcConnectionSend, AudioFramesPeerMessagesAndBroadcastsNeedAConnection) {
  rtc::SAudioFrame frame;
  frame.sequence = 9;
  EXPECT_EQ(-113, conn_->sendAudioFrame(frame, 0));
  EXPECT_EQ(-113, conn_->sendPeerMessage(rtc::PeerMessageRecord{5, 1, "", "hello"}));
  EXPECT_EQ(-113, conn_->sendControlBroadcastPacket("bc"));
  // Runs anything that might have been queued, so the empty records show that the refused calls
  // posted no work.
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(call_->frames.empty());
  EXPECT_TRUE(call_->peerMessages.empty());
  EXPECT_TRUE(call_->broadcasts.empty());

  setState(rtc::CONNECTION_STATE_TYPE(3));
  EXPECT_EQ(0, conn_->sendAudioFrame(frame, 0));
  // The caller's frame may be reused at once.
  frame.sequence = 10;
  // A tick set by the caller is kept, while the first frame left it unset and gets the current
  // one. Changing the sequence before the queue has run also shows that the first frame was copied
  // at the call.
  frame.sendTick = 777;
  EXPECT_EQ(0, conn_->sendAudioFrame(frame, 0));
  EXPECT_EQ(0, conn_->sendPeerMessage(rtc::PeerMessageRecord{5, 1, "", "hello"}));
  EXPECT_EQ(0, conn_->sendControlBroadcastPacket("bc"));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->frames.size(), 2u);
  EXPECT_EQ(call_->frames[0]->sequence, 9);
  EXPECT_EQ(call_->frames[0]->sendTick, xpal_tick_now());  // stamped
  EXPECT_EQ(call_->frames[1]->sendTick, 777u);             // kept under the pelo2 control
  ASSERT_EQ(call_->peerMessages.size(), 1u);
  EXPECT_EQ(call_->peerMessages[0].payload, "hello");
  EXPECT_EQ(call_->broadcasts, std::vector<std::string>{"bc"});
  EXPECT_EQ(conn_->sendAudioPacket(), -4);
  EXPECT_EQ(conn_->sendVideoCustomCtrlBroadcastPacket(), -4);
}

// The voice engine's RTP and sender reports, through the network sink,
// leave through the connection as audio frames and control broadcasts.
TEST_F(RtcConnectionSend, NetworkSinkSendsThroughTheConnection) {
  audio::AudioNetworkSink sink(conn_.get());
  webrtc::Transport& transport = sink;
  // Twelve header bytes and three of payload. Bytes 4 to 7 come back as the timestamp 0xA0 and
  // bytes 10 and 11 as the frame tag 0x1234 in the checks below.
  const uint8_t rtp[] = {0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xA0,
                         0x00, 0x05, 0x12, 0x34, 'p',  'c',  'm'};
  // The bytes not listed are zero. The length field 6 means seven 32-bit words, which matches the
  // 28 bytes of the array.
  const uint8_t sender_report[28] = {0x80, 200, 0x00, 0x06};
  // The sink reports success to the voice engine even though the connection takes nothing, so the
  // loss shows in the empty records and not in the return value.
  EXPECT_TRUE(transport.SendRtp(rtp, sizeof(rtp), webrtc::PacketOptions()));
  EXPECT_TRUE(transport.SendRtcp(sender_report, sizeof(sender_report)));
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(call_->frames.empty()) << "a connection not yet connected takes nothing";
  EXPECT_TRUE(call_->broadcasts.empty());

  setState(rtc::CONNECTION_STATE_TYPE(3));
  EXPECT_TRUE(transport.SendRtp(rtp, sizeof(rtp), webrtc::PacketOptions()));
  EXPECT_TRUE(transport.SendRtcp(sender_report, sizeof(sender_report)));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->frames.size(), 1u);
  // The sink puts three bytes before the RTP payload. The length 6 is given because the text
  // starts with a zero byte, where the constructor would otherwise stop.
  EXPECT_EQ(call_->frames[0]->payload, std::string("\x00\x27\x10pcm", 6));
  // The sink numbers the frames; the packet dropped while disconnected took
  // number 0, so the receiver sees the gap as the loss it was.
  EXPECT_EQ(call_->frames[0]->sequence, 1);
  EXPECT_EQ(call_->frames[0]->timestamp, 0xA0u);
  EXPECT_EQ(call_->frames[0]->frameTag, 0x1234);
  EXPECT_EQ(call_->frames[0]->flags, audio::AudioNetworkSink::kFrameFlagNetworkNode);
  EXPECT_EQ(call_->frames[0]->sendTick, xpal_tick_now()) << "stamped by the connection";
  ASSERT_EQ(call_->broadcasts.size(), 1u);
  EXPECT_EQ(call_->broadcasts[0].size(), sizeof(sender_report));
}

TEST_F(RtcConnectionSend, FirstAudioFrameSignalOncePerJoin) {
  auto firstSignals = [this] {
    int n = 0;
    // Matches by prefix because the log entry goes on after the name.
    for (const auto& c : log_.calls) n += c.starts_with("emitFirstAudioFrameSent") ? 1 : 0;
    return n;
  };
  setState(rtc::CONNECTION_STATE_TYPE(3));
  rtc::SAudioFrame frame;
  frame.codec = 8;
  // Three frames in one connection give one signal: the first sets a flag that suppresses the
  // others.
  for (int i = 0; i < 3; ++i) conn_->sendAudioFrame(frame, 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(firstSignals(), 1);
  EXPECT_TRUE(conn_->firstAudioFrameSentForTest());
  // The disconnect clears that flag, so the first frame after reconnecting signals again and the
  // total becomes 2.
  onMain([this] { conn_->disconnectInternal(); });
  EXPECT_FALSE(conn_->firstAudioFrameSentForTest());
  setState(rtc::CONNECTION_STATE_TYPE(3));
  conn_->sendAudioFrame(frame, 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(firstSignals(), 2);
  // Without a call manager nothing is sent and nothing is signalled.
  call_->callManager = false;
  // The four frames sent so far stay in the record, so the check compares sizes instead of
  // expecting it to be empty.
  const size_t before = call_->frames.size();
  conn_->sendAudioFrame(frame, 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(call_->frames.size(), before);
}

TEST_F(RtcConnectionSend, PeerMessageUidComesFromTheAccount) {
  setState(rtc::CONNECTION_STATE_TYPE(3));
  // The account is used when the record's uid is 0: alice becomes 42, an unknown name stays 0 and
  // is still sent, and a given uid of 9 wins over alice's 42.
  call_->uids["alice"] = 42;
  conn_->sendPeerMessage(rtc::PeerMessageRecord{0, 3, "alice", "p"});
  conn_->sendPeerMessage(rtc::PeerMessageRecord{0, 3, "nobody", "p"});
  conn_->sendPeerMessage(rtc::PeerMessageRecord{9, 3, "alice", "p"});
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->peerMessages.size(), 3u);
  EXPECT_EQ(call_->peerMessages[0].uid, 42u);
  EXPECT_EQ(call_->peerMessages[1].uid, 0u);
  EXPECT_EQ(call_->peerMessages[2].uid, 9u);
}

TEST_F(RtcConnectionSend, TransportFeedbackCarriesTheLocalUidAsSender) {
  call_->localUid = 4321;
  setState(rtc::CONNECTION_STATE_TYPE(3));
  const std::string packet = sendTestFeedbackPacket(0xDEADBEEF);
  // The size comparison makes the parse strict: a packet with bytes left over after the one its
  // header describes fails too.
  auto parseFeedback = [](const std::string& bytes, webrtc::rtcp::TransportFeedback* out) {
    webrtc::rtcp::RtcpCommonHeader header;
    return header.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
           header.packet_size() == bytes.size() && out->Parse(header);
  };
  webrtc::rtcp::TransportFeedback original;
  // Proves the input is well formed, so a failed parse of the sent bytes would be the rewriting's
  // doing, and gives the values to compare with.
  ASSERT_TRUE(parseFeedback(packet, &original));
  conn_->sendPeerMessage(rtc::PeerMessageRecord{7, 100, "", packet});
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->peerMessages.size(), 1u);
  const std::string& sent = call_->peerMessages[0].payload;
  webrtc::rtcp::TransportFeedback rewritten;
  ASSERT_TRUE(parseFeedback(sent, &rewritten));
  EXPECT_EQ(rewritten.sender_ssrc(), 4321u);
  EXPECT_EQ(rewritten.media_ssrc(), original.media_ssrc());
  EXPECT_EQ(rewritten.GetBaseSequence(), original.GetBaseSequence());
  EXPECT_EQ(rewritten.GetPackets(), original.GetPackets());
  // Only the sender ssrc and the padding form change: the padding byte is
  // written as a zero without the padding bit.
  ASSERT_EQ(sent.size(), packet.size());
  // Compares offsets 8 to 22 of the 24 bytes: it skips the 4-byte header and the 4-byte sender
  // ssrc in front, and the padding byte at the end.
  EXPECT_EQ(sent.substr(8, sent.size() - 9), packet.substr(8, packet.size() - 9));
}

TEST_F(RtcConnectionSend, TruncatedTransportFeedbackIsDroppedWhole) {
  ServiceLogCapture logs;
  setState(rtc::CONNECTION_STATE_TYPE(3));
  const std::string packet = sendTestFeedbackPacket(1);
  // Tries each cut from 0 to 23 bytes, the empty payload included. All 24 must be dropped with one
  // log line apiece, which is why the expected count equals the packet size.
  for (size_t n = 0; n < packet.size(); ++n) {
    conn_->sendPeerMessage(rtc::PeerMessageRecord{7, 100, "", packet.substr(0, n)});
  }
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(call_->peerMessages.empty());
  EXPECT_EQ(logs.count("is not a transport feedback packet"), static_cast<int>(packet.size()));
}

class RtcConnectionSendAudience : public ConnectionServicesFixture {
 protected:
  RtcConnectionSendAudience() : ConnectionServicesFixture(ServicesFixtureOptions{7201, 2}) {}
};

TEST_F(RtcConnectionSendAudience, TransportFeedbackOfAnAudienceIsNotSent) {
  setState(rtc::CONNECTION_STATE_TYPE(3));
  conn_->sendPeerMessage(rtc::PeerMessageRecord{7, 100, "", sendTestFeedbackPacket(1)});
  // A message of another type from the same connection still goes, so the drop concerns type 100
  // and not peer messages as a whole.
  conn_->sendPeerMessage(rtc::PeerMessageRecord{7, 3, "", "other types go"});
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->peerMessages.size(), 1u);
  EXPECT_EQ(call_->peerMessages[0].type, 3u);
}

TEST_F(RtcConnectionSend, CustomReportsThroughTheReference) {
  base::XpalAres cached;
  // Outside a call the report is kept in the cache and the reference still gets 0, so that result
  // does not mean it was sent. Null texts are accepted.
  ASSERT_EQ(0, conn_->sendCustomReportMessage("r1", nullptr, "ev", nullptr, 3, cached.id()));
  EXPECT_EQ(settle(cached), 0);
  EXPECT_EQ(conn_->customReportCacheSizeForTest(), 1u);
  call_->inCallState = true;
  base::XpalAres live;
  ASSERT_EQ(0, conn_->sendCustomReportMessage("r2", "c", "e", "l", 4, live.id()));
  EXPECT_EQ(settle(live), 0);
  EXPECT_EQ(log_.calls.back(), "emitCustomReport(r2)");
  // The live report went straight out and was not cached. The one entry is still r1, because
  // setting the flag directly is not a join.
  EXPECT_EQ(conn_->customReportCacheSizeForTest(), 1u);
}

TEST_F(RtcConnectionSend, CountersNeedArraysAUidAndACall) {
  const int ids[] = {1, 2};
  const int values[] = {10, 20};
  call_->uids["bob"] = 8;
  // Every row that expects -2 is in a call, so the code can come from the arguments or the account
  // alone. The -8 row has good arguments and differs from the last row just in the call state.
  const struct {
    const char* name;
    const int* ids;
    const int* values;
    int count;
    const char* account;
    bool inCall;
    int expected;
  } cases[] = {
      {"null ids", nullptr, values, 2, "bob", true, -2},
      {"null values", ids, nullptr, 2, "bob", true, -2},
      {"count 0", ids, values, 0, "bob", true, -2},
      {"count -1", ids, values, -1, "bob", true, -2},
      {"unknown account", ids, values, 2, "eve", true, -2},
      {"null account", ids, values, 2, nullptr, true, -2},
      {"not in call", ids, values, 2, "bob", false, -8},
      {"in call", ids, values, 2, "bob", true, 0},
  };
  for (const auto& c : cases) {
    call_->inCallState = c.inCall;
    // Starts at a value no row expects, so a body that did not run is noticed.
    int rc = 1;
    onMain([&] { rc = conn_->reportOrvidCounters(c.ids, c.values, c.count, c.account); });
    EXPECT_EQ(rc, c.expected) << c.name;
  }
  // The last row is the accepted one. Its entry carries bob's uid 8 and pairs the two arrays by
  // index.
  EXPECT_EQ(log_.calls.back(), "emitCounters(8,1=10,2=20)");
}

// Audio metadata waits in the local user's queue for the next outgoing
// audio frame; each frame takes at most one item.
class RtcConnectionAudioMetadata : public RtcConnectionSend {
 protected:
  // Gives the refusal at the call or, when accepted there, the queued body's result, so a full
  // queue shows as -12.
  int64_t queueMetadata(const std::string& bytes) {
    base::XpalAres ares;
    const int posted = conn_->localUserForTest()->sendAudioMetadata(bytes.data(), bytes.size(),
                                                                    ares.id());
    if (posted != 0) return posted;
    return settle(ares);
  }
  std::string sendFrameAndTakeItsMetadata(uint16_t sequence) {
    rtc::SAudioFrame frame;
    frame.sequence = sequence;
    EXPECT_EQ(0, conn_->sendAudioFrame(frame, 0));
    xpal_vclock_run_until_idle();
    // A marker instead of an empty string, so that a frame that was not sent is not mistaken for
    // one without metadata. Callers must pass a new sequence each time, or an older frame would
    // match.
    if (call_->frames.empty() || call_->frames.back()->sequence != sequence) return "<no frame>";
    return call_->frames.back()->metadata;
  }
};

TEST_F(RtcConnectionAudioMetadata, ASecondItemBeforeTheNextFrameIsRefusedAndTheFirstRidesIt) {
  setState(rtc::CONNECTION_STATE_TYPE(3));
  EXPECT_EQ(0, queueMetadata("first"));
  // The queue has room for one item here. The refused item is dropped and does not replace the
  // first; once frame 1 has taken that one, there is room for the third.
  EXPECT_EQ(-12, queueMetadata("second"));
  EXPECT_EQ("first", sendFrameAndTakeItsMetadata(1));
  EXPECT_EQ("", sendFrameAndTakeItsMetadata(2));
  EXPECT_EQ(0, queueMetadata("third"));
  EXPECT_EQ("third", sendFrameAndTakeItsMetadata(3));
}

TEST_F(RtcConnectionAudioMetadata, LengthsAreCheckedOnTheCallersThread) {
  rtc::LocalUserImpl* user = conn_->localUserForTest();
  EXPECT_EQ(64u, user->audioMetadataMaxLength());
  const std::string max(64, 'm');
  const std::string over(65, 'm');
  // No reference is given for these: the refusal is the return value, before anything is queued.
  // The limit itself, 64 bytes, is still accepted below.
  EXPECT_EQ(-2, user->sendAudioMetadata(nullptr, 4, 0));
  EXPECT_EQ(-2, user->sendAudioMetadata(max.data(), 0, 0));
  EXPECT_EQ(-2, user->sendAudioMetadata(over.data(), over.size(), 0));
  EXPECT_EQ(0, queueMetadata(max));
}

// The configuration is read when the local user is made, with the hard
// limit of 255 bytes over it.
TEST_F(RtcConnectionAudioMetadata, CapacityAndLengthComeFromTheConfiguration) {
  ASSERT_EQ(0, commons::setGlobalParameters(
                   R"({"rtc.max_audio_metadata_length":300,"rtc.audio_metadata_buffer_size":3})",
                   50));
  auto user = std::make_shared<rtc::LocalUserImpl>(rtc::LocalUserCreationConfig{});
  // Put back at once, since the configuration is global. The capacity of 3 read afterwards shows
  // that the user keeps what it read when it was made.
  ASSERT_EQ(0, commons::setGlobalParameters(
                   R"({"rtc.max_audio_metadata_length":64,"rtc.audio_metadata_buffer_size":1})",
                   50));
  EXPECT_EQ(3u, user->audioMetadataCapacity());
  const std::string limit(255, 'a');
  const std::string over(256, 'a');
  // 256 bytes is within the configured 300, so this refusal comes from the hard limit of 255.
  EXPECT_EQ(-2, user->sendAudioMetadata(over.data(), over.size(), 0));
  std::vector<int64_t> results;
  for (const char* item : {"one", "two", limit.c_str(), "four"}) {
    base::XpalAres ares;
    ASSERT_EQ(0, user->sendAudioMetadata(item, std::strlen(item), ares.id()));
    // Runs the queued body before the result is fetched; the -999 would remain visible if no
    // result had arrived.
    xpal_vclock_run_until_idle();
    int64_t result = -999;
    xpal_ares_wait(ares.id(), 0, &result);
    results.push_back(result);
  }
  // Three items fill the queue, the 255-byte one among them, and the fourth is refused by its body
  // with -12 although the call itself accepted it.
  EXPECT_EQ((std::vector<int64_t>{0, 0, 0, -12}), results);
  std::vector<std::string> carried;
  // One attach more than there are items: they come out in the order they went in, and the fourth
  // frame gets no metadata.
  for (int i = 0; i < 4; ++i) {
    rtc::SAudioFrame frame;
    user->attachAudioMetadata(frame);
    carried.push_back(frame.metadata);
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two", limit, ""}), carried);
  // A task still queued when the user goes does nothing.
  ASSERT_EQ(0, user->sendAudioMetadata("late", 4, 0));
  // Drops the test's reference while the task still waits, so the run below executes it with the
  // user gone.
  user.reset();
  xpal_vclock_run_until_idle();
}

}  // namespace
}  // namespace zorva::testing
