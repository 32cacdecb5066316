// The RTP side's small utilities: the 16-bit sequence unwrapper, loss-burst
// statistics, contributing sources, the playout-delay request and the
// event-log records of RTP, RTCP and audio streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/modules/rtp_rtcp/contributing_sources.h"
#include "webrtc/modules/rtp_rtcp/packet_loss_stats.h"
#include "webrtc/modules/rtp_rtcp/playout_delay_oracle.h"
#include "webrtc/modules/rtp_rtcp/rtc_event_records.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace {

// A fresh unwrapper is made for each case, and the steps of a case depend on one another, since
// every result becomes the reference for the next input. Reordering the steps changes what is
// expected.
TEST(PlayoutDelayOracle, ItsSequenceUnwrapperTakesTheNearestDistanceAndNeverFallsBelowZero) {
  struct Step {
    uint16_t in;
    int64_t out;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case 65535 to 0 is one step forward, giving 65536, and 65535 after 65538 is three
  // steps back, giving 65535 again. In the second case the nearest reading of 65535 after 0 would
  // be -1, so the raw value is kept, and 1 then lies two further on at 65537.
  const Case cases[] = {
      {"forward across the wrap and back", {{65534, 65534}, {65535, 65535}, {0, 65536}, {2, 65538}, {65535, 65535}}},
      {"an old value at the start stays at or above 0", {{0, 0}, {65535, 65535}, {1, 65537}}},
      // 0x8000 is newer than 0, so 0 is older than 0x8000: back to 0.
      {"a half-range step goes to the larger raw value", {{0, 0}, {0x8000, 0x8000}, {0, 0}, {0x8000, 0x8000}}},
      {"reordering within the range", {{100, 100}, {98, 98}, {101, 101}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::SequenceNumberUnwrapper unwrapper;
    // -1 marks an unwrapper that has seen nothing; it can't be mistaken for a result, because
    // results stay at or above 0.
    EXPECT_EQ(unwrapper.last_value(), -1);
    for (const Step& step : c.steps) {
      EXPECT_EQ(unwrapper.Unwrap(step.in), step.out) << step.in;
      // The reference follows the latest input even when that went backwards; it is not a running
      // maximum.
      EXPECT_EQ(unwrapper.last_value(), step.out);
    }
  }
}

// A single is a lost number without a lost neighbour, an event is a run of two or more, and
// packets is the total length of such runs. Losing 10, 11, 12 and 20 gives 1, 1 and 3.
struct LossCounts {
  int32_t single;
  int32_t events;
  int32_t packets;
};

// The numbers go in one by one in list order, because both arrival order and buffer pruning can
// affect the result. The statistics object is new on each call, so nothing carries over between
// cases.
LossCounts LossStatsCountsOf(const std::vector<uint16_t>& lost) {
  webrtc::PacketLossStats stats;
  for (const uint16_t n : lost) stats.AddLostPacket(n);
  // The braces fill LossCounts by position, and its three fields share a type, so swapping two
  // fields there would compile and mix up the counts.
  return {stats.GetSingleLossCount(), stats.GetMultipleLossEventCount(), stats.GetMultipleLossPacketCount()};
}

TEST(PacketLossStats, RunsAndSingles) {
  struct Case {
    const char* name;
    std::vector<uint16_t> lost;
    LossCounts expected;
  };
  // Runs are found by number and not by arrival: 20, 12, 10, 11 counts like the sorted list. 65535
  // and 0 are neighbours, and 7 reported twice is one single loss, not a run of two.
  const Case cases[] = {
      {"none", {}, {0, 0, 0}},
      {"a burst of three and a single", {10, 11, 12, 20}, {1, 1, 3}},
      {"reported out of order", {20, 12, 10, 11}, {1, 1, 3}},
      {"a run across the 16-bit wrap", {65534, 65535, 0}, {0, 1, 3}},
      {"wrap then a gap", {65535, 0, 5}, {1, 1, 2}},
      {"reported twice", {7, 7}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LossCounts got = LossStatsCountsOf(c.lost);
    EXPECT_EQ(got.single, c.expected.single);
    EXPECT_EQ(got.events, c.expected.events);
    EXPECT_EQ(got.packets, c.expected.packets);
  }
}

TEST(PacketLossStats, The101stLossPrunesTheOldestRun) {
  // 10, then 99 isolated numbers: 100 buffered, nothing pruned.
  std::vector<uint16_t> lost = {10};
  // The numbers run from 1000 to 1196 in steps of two, so no two are neighbours and none touches
  // 10, 11 or 5000.
  for (uint16_t i = 0; i < 99; ++i) lost.push_back(static_cast<uint16_t>(1000 + 2 * i));
  // The 101st prunes 10 into the history; 11 then cannot join it, and
  // being the oldest of 101 again it is pruned in turn.
  lost.push_back(5000);
  lost.push_back(11);
  const LossCounts got = LossStatsCountsOf(lost);
  // 102 is 10, the 99 spaced numbers, 5000 and 11. The two pruned ones still count, as singles, so
  // pruning moves a loss into the history without dropping it.
  EXPECT_EQ(got.single, 102);
  EXPECT_EQ(got.events, 0);
  EXPECT_EQ(got.packets, 0);
  // Without the pruning 10 and 11 would be one burst.
  const LossCounts unpruned = LossStatsCountsOf({10, 11});
  EXPECT_EQ(unpruned.events, 1);
}

TEST(PacketLossStats, NumbersWellPastTheWrapSettleTheOnesBeforeIt) {
  webrtc::PacketLossStats stats;
  stats.AddLostPacket(65535);
  stats.AddLostPacket(0);      // after the wrap: one run with 65535
  stats.AddLostPacket(0x4001);  // past 0x4000 after the wrap: the run before is settled
  // The run 65535, 0 has left the buffer by now, so this count has to include settled runs as well
  // as buffered ones.
  EXPECT_EQ(stats.GetMultipleLossEventCount(), 1);
  EXPECT_EQ(stats.GetMultipleLossPacketCount(), 2);
  // 0x4001 is now the only buffered number; its neighbour still joins it.
  stats.AddLostPacket(0x4002);
  // 0x4001 stood alone until 0x4002 arrived, so the single count is back at 0. The settled run and
  // the new one make two events of two packets each, hence 4.
  EXPECT_EQ(stats.GetSingleLossCount(), 0);
  EXPECT_EQ(stats.GetMultipleLossEventCount(), 2);
  EXPECT_EQ(stats.GetMultipleLossPacketCount(), 4);
}

// The ids come back in the order the sources were listed, so comparing the result also checks the
// sorting. The type check is non-fatal and runs for every source listed, whichever test calls
// this.
std::vector<uint32_t> CsrcSourceIds(const std::vector<webrtc::RtpSource>& sources) {
  std::vector<uint32_t> ids;
  for (const webrtc::RtpSource& s : sources) {
    EXPECT_EQ(s.source_type, webrtc::RtpSourceType::kCsrc);
    ids.push_back(s.source_id);
  }
  return ids;
}

TEST(ContributingSources, ListsTheLast10SecondsInCsrcOrder) {
  webrtc::ContributingSources sources;
  // Given as 7 then 3 on purpose: the listing below must come back in ascending order, not in the
  // order of the update.
  const uint32_t first[] = {7, 3};
  sources.Update(1000, first);
  const uint32_t later[] = {5};
  sources.Update(1001, later);
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(1001)), (std::vector<uint32_t>{3, 5, 7}));
  // Seen exactly 10000 ms ago: listed; 10001 ms ago: not.
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(11000)), (std::vector<uint32_t>{3, 5, 7}));
  // Sources 7 and 3 were seen at 1000 and are now 10001 ms old, while 5 was seen at 1001 and is
  // exactly 10000 ms old, so it stays.
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(11001)), (std::vector<uint32_t>{5}));
  const auto listed = sources.GetSources(11001);
  // This has to be fatal, or the next line would index an empty vector when nothing is listed.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].timestamp_ms, 1001);
  // A new sighting brings a source back.
  sources.Update(12000, first);
  // 5 was last seen at 1001, which is 10999 ms ago, so it is gone although the other two returned.
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(12000)), (std::vector<uint32_t>{3, 7}));
}

TEST(ContributingSources, PruningEvery15SecondsKeepsWhatIsStillListed) {
  webrtc::ContributingSources sources;
  const uint32_t a[] = {1};
  const uint32_t b[] = {2};
  const uint32_t c[] = {3};
  sources.Update(0, a);  // the first update: pruning due after 15000
  sources.Update(6000, b);
  sources.Update(15000, c);  // not yet past it
  // Asking for an earlier time than the last update shows what is stored. At 9999 source 1 is 9999
  // ms old and still within the window, so its age alone can't hide it; sources seen later than
  // the asked time are listed too.
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(9999)), (std::vector<uint32_t>{1, 2, 3}));
  sources.Update(15001, c);  // prunes what was seen before 5001
  // The same question as before, now without source 1: it was seen at 0, before 15001 - 10000 =
  // 5001, so the update really removed it. Source 2, seen at 6000, stays.
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(9999)), (std::vector<uint32_t>{2, 3}));
  // At 16000 source 2 is exactly 10000 ms old and must still be there; pruning with a shorter
  // limit than the listing's would lose it.
  EXPECT_EQ(CsrcSourceIds(sources.GetSources(16000)), (std::vector<uint32_t>{2, 3}));
}

// Sets just the stream and the highest sequence number, which are what decides here whether a
// report ends the sending; the other fields keep their defaults.
webrtc::RTCPReportBlock OracleBlock(uint32_t source_ssrc, uint32_t extended_highest) {
  webrtc::RTCPReportBlock block;
  block.source_ssrc = source_ssrc;
  block.extended_highest_sequence_number = extended_highest;
  return block;
}

TEST(PlayoutDelayOracle, SendsUntilAReportPassesTheChange) {
  webrtc::PlayoutDelayOracle oracle;
  EXPECT_FALSE(oracle.send_playout_delay());
  EXPECT_EQ(oracle.playout_delay().min_ms, -1);
  // The request names the stream, the limits and the sequence number at which they changed.
  // Sending goes on until a report for stream 1 gets above 10.
  oracle.UpdateRequest(1, {100, 200}, 10);
  EXPECT_TRUE(oracle.send_playout_delay());
  EXPECT_EQ(oracle.playout_delay().min_ms, 100);
  EXPECT_EQ(oracle.playout_delay().max_ms, 200);
  // Not past the change yet, or about another stream: still sending.
  const webrtc::RTCPReportBlock not_yet[] = {OracleBlock(1, 10), OracleBlock(2, 1000)};
  oracle.OnReceivedRtcpReportBlocks(not_yet);
  EXPECT_TRUE(oracle.send_playout_delay());
  // 11 is the first number past the change; the report of exactly 10 above was not enough.
  const webrtc::RTCPReportBlock passed[] = {OracleBlock(1, 11)};
  oracle.OnReceivedRtcpReportBlocks(passed);
  EXPECT_FALSE(oracle.send_playout_delay());

  // A negative minimum and an unchanged maximum change only the SSRC.
  oracle.UpdateRequest(5, {-1, 200}, 20);
  // -1 means the minimum is kept at 100, and 200 is the current maximum, so there is nothing new
  // to send. The oracle has nevertheless moved to SSRC 5, which the later reports depend on.
  EXPECT_FALSE(oracle.send_playout_delay());
  EXPECT_EQ(oracle.playout_delay().min_ms, 100);
  EXPECT_EQ(oracle.playout_delay().max_ms, 200);
  // The maximum does change here, so sending starts again and now waits for a report above 30 from
  // SSRC 5.
  oracle.UpdateRequest(5, {-1, 300}, 30);
  EXPECT_TRUE(oracle.send_playout_delay());
  EXPECT_EQ(oracle.playout_delay().min_ms, 100);
  // 1000 is far past 30 but belongs to the former SSRC, so it must not end the sending.
  const webrtc::RTCPReportBlock old_ssrc[] = {OracleBlock(1, 1000)};
  oracle.OnReceivedRtcpReportBlocks(old_ssrc);
  EXPECT_TRUE(oracle.send_playout_delay());
  const webrtc::RTCPReportBlock new_ssrc[] = {OracleBlock(5, 31)};
  oracle.OnReceivedRtcpReportBlocks(new_ssrc);
  EXPECT_FALSE(oracle.send_playout_delay());
}

TEST(PlayoutDelayOracle, TheChangeIsCountedPastTheSequenceWrap) {
  webrtc::PlayoutDelayOracle oracle;
  oracle.UpdateRequest(9, {0, 0}, 65535);
  // 2 is three steps after 65535, hence 65535 + 3. Reports carry extended numbers, so comparing
  // them with the raw 2 would take 65538 as past the change and stop one packet early.
  oracle.UpdateRequest(9, {40, 0}, 2);  // unwrapped: 65538
  const webrtc::RTCPReportBlock before[] = {OracleBlock(9, 65538)};
  oracle.OnReceivedRtcpReportBlocks(before);
  EXPECT_TRUE(oracle.send_playout_delay());
  const webrtc::RTCPReportBlock after[] = {OracleBlock(9, 65539)};
  oracle.OnReceivedRtcpReportBlocks(after);
  EXPECT_FALSE(oracle.send_playout_delay());
}

TEST(RtpPacket, SendOptionsAndPacketRecordsCopyEveryField) {
  webrtc::AudioFrameHandleInfo info;
  // Every word gets a different repeated byte, so a word that is skipped or copied to the wrong
  // place makes the comparison fail.
  for (int i = 0; i < webrtc::AudioFrameHandleInfo::kWordCount; ++i) info.words[i] = 0x0101010101010101ull * (i + 1);
  info.last = -7;

  webrtc::PacketOptions defaults;
  EXPECT_EQ(defaults.packet_id, -1);
  EXPECT_FALSE(defaults.is_retransmit);
  webrtc::PacketOptions options;
  options.packet_id = 4242;
  options.application_data = {1, 2, 3};
  options.is_retransmit = true;
  options.frame_handle_info = info;
  const webrtc::PacketOptions options_copy = options;
  EXPECT_EQ(options_copy.packet_id, 4242);
  EXPECT_EQ(options_copy.application_data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(options_copy.is_retransmit);
  EXPECT_EQ(options_copy.frame_handle_info, info);

  webrtc::RtpPacketToSend sent;
  sent.SetSequenceNumber(9);
  sent.frame_handle_info = info;
  sent.application_data = {9, 8};
  sent.capture_time_ms = 123;
  const webrtc::RtpPacketToSend sent_copy = sent;
  EXPECT_EQ(sent_copy.frame_handle_info, info);
  EXPECT_EQ(sent_copy.application_data, (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(sent_copy.capture_time_ms, 123);
  // The sequence number belongs to the packet itself and not to the added send fields, so this
  // checks that the copy takes both parts.
  EXPECT_EQ(sent_copy.SequenceNumber(), 9);

  webrtc::RtpPacketReceived received;
  received.audio_info.fec = 1;
  received.audio_info.metadata = "meta";
  received.audio_info.sender_presentation_time = 77;
  const webrtc::RtpPacketReceived received_copy = received;
  EXPECT_EQ(received_copy.audio_info.fec, 1);
  EXPECT_EQ(received_copy.audio_info.metadata, "meta");
  EXPECT_EQ(received_copy.audio_info.sender_presentation_time, 77);
}

TEST(RtcEventRecords, TypesConfigFlagsAndCopies) {
  const uint8_t rtcp[] = {0x80, 201, 0, 1, 1, 2, 3, 4};
  auto config = std::make_unique<webrtc::rtclog::StreamConfig>();
  config->local_ssrc = 11;
  config->remote_ssrc = 22;
  config->rsid = "r1";
  config->rtp_extensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 3}};
  // Taken by value before the original is moved into the send event below; after that move config
  // is null and can't be compared with.
  const webrtc::rtclog::StreamConfig expected_config = *config;
  EXPECT_EQ(expected_config.rtcp_mode, 2);

  std::vector<std::unique_ptr<webrtc::RtcEvent>> events;
  events.push_back(std::make_unique<webrtc::RtcEventAudioPlayout>(0x1234));
  // The event takes ownership of its configuration, so it gets a separate copy, which leaves the
  // original for the send event.
  events.push_back(std::make_unique<webrtc::RtcEventAudioReceiveStreamConfig>(
      std::make_unique<webrtc::rtclog::StreamConfig>(expected_config)));
  events.push_back(std::make_unique<webrtc::RtcEventAudioSendStreamConfig>(std::move(config)));
  events.push_back(std::make_unique<webrtc::RtcEventRtcpPacketIncoming>(rtcp, sizeof(rtcp)));
  events.push_back(std::make_unique<webrtc::RtcEventRtcpPacketOutgoing>(rtcp, sizeof(rtcp)));
  webrtc::RtpPacketReceived packet;
  events.push_back(std::make_unique<webrtc::RtcEventRtpPacketIncoming>(packet));

  // The types are pinned as plain numbers, so renumbering the enumeration fails here. Both arrays
  // run parallel to the pushes above: a new event needs an entry in each at the same position, or
  // the loop reads past their end.
  const int expected_types[] = {2, 3, 4, 12, 13, 14};
  const bool expected_config_flag[] = {false, true, true, false, false, false};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int>(events[i]->GetType()), expected_types[i]);
    EXPECT_EQ(events[i]->IsConfigEvent(), expected_config_flag[i]);
    // Copy returns the base type, so the copy is checked through the same virtual calls; it must
    // keep the original's timestamp.
    const std::unique_ptr<webrtc::RtcEvent> copy = events[i]->Copy();
    EXPECT_EQ(copy->GetType(), events[i]->GetType());
    EXPECT_EQ(copy->timestamp_us(), events[i]->timestamp_us());
  }

  // The temporary copy lives until the comparison is done. The cast is unchecked and relies on the
  // playout event being first in the list, as the casts below rely on positions 2 and 3.
  EXPECT_EQ(static_cast<webrtc::RtcEventAudioPlayout&>(*events[0]->Copy()).ssrc(), 0x1234u);
  // The configuration copy is deep: equal, but not the same object.
  auto& send = static_cast<const webrtc::RtcEventAudioSendStreamConfig&>(*events[2]);
  const std::unique_ptr<webrtc::RtcEvent> send_copy = send.Copy();
  const auto& copied = static_cast<const webrtc::RtcEventAudioSendStreamConfig&>(*send_copy);
  EXPECT_EQ(copied.config(), expected_config);
  EXPECT_NE(&copied.config(), &send.config());
  const auto& rtcp_in = static_cast<const webrtc::RtcEventRtcpPacketIncoming&>(*events[3]);
  EXPECT_EQ(rtcp_in.packet(), std::vector<uint8_t>(rtcp, rtcp + sizeof(rtcp)));
}

TEST(RtcEventRecords, IncomingRtpKeepsTheHeaderOnly) {
  webrtc::RtpHeaderExtensionMap map;
  // Sender and parser share this map, so id 5 means the same extension on both sides; without it
  // the parsed packet couldn't give the transport sequence number back.
  ASSERT_TRUE(map.RegisterType(5, webrtc::kRtpExtensionTransportSequenceNumber));
  webrtc::RtpPacketToSend sent(&map);
  sent.SetSequenceNumber(77);
  sent.SetSsrc(0xABCDEF01);
  const uint32_t csrcs[] = {1, 2};
  // The packet is filled in wire order: CSRCs, extension, payload, padding. Each later part starts
  // where the earlier ones end.
  ASSERT_TRUE(sent.SetCsrcs(csrcs));
  ASSERT_TRUE(sent.SetTransportSequenceNumber(4242));
  ASSERT_NE(sent.AllocatePayload(160), nullptr);
  ASSERT_TRUE(sent.SetPadding(20));
  webrtc::RtpPacketReceived received(&map);
  ASSERT_TRUE(received.Parse(sent.data(), sent.size()));

  const webrtc::RtcEventRtpPacketIncoming event(received);
  EXPECT_EQ(event.packet_length(), received.size());
  // The length is that of the whole packet, 160 bytes of payload and 20 of padding included,
  // although the event stores neither.
  EXPECT_EQ(event.packet_length(), received.headers_size() + 160u + 20u);
  const webrtc::RtpPacket& header = event.header();
  EXPECT_EQ(header.payload_size(), 0u);
  EXPECT_EQ(header.padding_size(), 0u);
  EXPECT_EQ(header.headers_size(), received.headers_size());
  EXPECT_EQ(header.size(), received.headers_size());
  // The buffer itself has to be cut to the header; a packet that merely reported no payload would
  // still hold the media bytes.
  EXPECT_EQ(header.Buffer().size(), received.headers_size());
  EXPECT_EQ(header.SequenceNumber(), 77);
  EXPECT_EQ(header.Ssrc(), 0xABCDEF01u);
  EXPECT_EQ(header.Csrcs(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(header.GetTransportSequenceNumber(), 4242);
  // The bytes must match the start of the received packet exactly, so the header is kept as it
  // arrived.
  EXPECT_EQ(std::vector<uint8_t>(header.data(), header.data() + header.size()),
            std::vector<uint8_t>(received.data(), received.data() + received.headers_size()));
  // The copy of the event owns its own header.
  const std::unique_ptr<webrtc::RtcEvent> copy = event.Copy();
  EXPECT_EQ(static_cast<const webrtc::RtcEventRtpPacketIncoming&>(*copy).packet_length(),
            event.packet_length());
}

}  // namespace
