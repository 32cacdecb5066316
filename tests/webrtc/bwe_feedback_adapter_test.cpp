// The transport feedback adapter and its send-time history: matching
// feedback of several receiving users against the packets sent, the
// arrival-time base of each user, routes and bytes in flight.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/twcc_feedback_builder.h"
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using webrtc::PacketFeedback;

// Builds raw transport feedback, parses it back and hands it to an adapter that was told
// beforehand which packets were added and sent, then checks the returned vectors, the bytes in
// flight and what the observers and the log received. The fixture's simulated clock supplies the
// send times and the adapter's idea of now, so the tests move it by hand and the exact millisecond
// matters. The two sender SSRCs stand for two receiving users, whose arrival bases and stored
// vectors must stay apart. A packet has to pass through AddPacket and OnSentPacket before feedback
// on it can count as a match with a send time.
constexpr uint32_t kAdapterUserA = 0xA0000001;
constexpr uint32_t kAdapterUserB = 0xB0000002;

// Parses what the builder wrote, as the RTCP receiver would.
webrtc::rtcp::TransportFeedback adapterFeedback(uint32_t sender_ssrc, uint16_t base_sequence,
                                                const std::vector<std::optional<int64_t>>& arrivals_us) {
  // Entry i of `arrivals_us` describes number base_sequence + i, and an empty entry is a packet
  // reported as not received.
  fakes::TwccFeedbackOptions options;
  options.sender_ssrc = sender_ssrc;
  const std::vector<uint8_t> bytes = fakes::TwccFeedbackBuilder(options).BuildRaw(base_sequence, arrivals_us);
  webrtc::rtcp::RtcpCommonHeader header;
  webrtc::rtcp::TransportFeedback feedback;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void and
  // this one returns the feedback.
  EXPECT_TRUE(header.Parse(bytes.data(), bytes.size()));
  EXPECT_TRUE(feedback.Parse(header));
  return feedback;
}

class AdapterRecordingObserver : public webrtc::PacketFeedbackObserver {
 public:
  void OnPacketAdded(uint32_t ssrc, uint16_t sequence_number) override { added.emplace_back(ssrc, sequence_number); }
  void OnPacketFeedbackVector(const std::vector<PacketFeedback>& vector) override { vectors.push_back(vector); }
  std::vector<std::pair<uint32_t, uint16_t>> added;
  std::vector<std::vector<PacketFeedback>> vectors;
};

// Stores each line as a string of its own, since a string_view need not outlive the call. The
// using-declaration keeps the base's other OnLogMessage overloads visible, which the override
// below would hide by name.
class AdapterWarningSink : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// The fixture bears the name of the class it tests, so the real one must be written with webrtc::
// in here.
class TransportFeedbackAdapter : public ::testing::Test {
 protected:
  // Adds and sends `count` packets of `size` bytes from `first` on, 1 ms
  // apart.
  void SendPackets(uint16_t first, int count, size_t size = 1000) {
    // The clock steps after each send, so packet i goes out i ms after the first and the clock
    // ends `count` ms past it. The cast wraps the number: 65533 + 3 becomes 0.
    for (int i = 0; i < count; ++i) {
      const uint16_t seq = static_cast<uint16_t>(first + i);
      adapter_.AddPacket(0x1234, seq, size, webrtc::PacedPacketInfo());
      adapter_.OnSentPacket(seq, clock_.TimeInMilliseconds());
      clock_.AdvanceTimeMilliseconds(1);
    }
  }

  // The clock counts in microseconds, so it starts at 100000 ms. It must stay declared before the
  // adapter, which is given its address on construction.
  webrtc::SimulatedClock clock_{100000000};
  webrtc::TransportFeedbackAdapter adapter_{&clock_};
};

TEST_F(TransportFeedbackAdapter, MatchesSendInformationAndPlacesArrivalsOnTheUsersBase) {
  // The sends fall at 100000, 100001 and 100002 ms. After the pause the clock reads 100053 ms, so
  // an arrival placed at now can't be mistaken for a send time.
  SendPackets(10, 3, 700);
  clock_.AdvanceTimeMilliseconds(50);
  const int64_t now_ms = clock_.TimeInMilliseconds();
  // Arrivals 64000 µs apart from the base, then +2 ms and +5 ms.
  const auto vector = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 10, {640000, 642000, 645000}));
  ASSERT_EQ(vector.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vector[i].sequence_number, 10 + i);
    EXPECT_EQ(vector[i].payload_size, 700u);
    EXPECT_EQ(vector[i].send_time_ms, 100000000 / 1000 + static_cast<int64_t>(i));
  }
  // The first feedback of a user puts its base time at the engine's now.
  EXPECT_EQ(vector[0].arrival_time_ms, now_ms);
  EXPECT_EQ(vector[1].arrival_time_ms, now_ms + 2);
  EXPECT_EQ(vector[2].arrival_time_ms, now_ms + 5);
}

TEST_F(TransportFeedbackAdapter, BaseTimeWrapStepsForward) {
  SendPackets(0, 2);
  // The largest positive base time, then one 64 ms unit past the wrap.
  constexpr int64_t kTopUs = ((1 << 23) - 1) * int64_t{64000};
  const auto first = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 0, {kTopUs}));
  ASSERT_EQ(first.size(), 1u);
  const auto second = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 1, {kTopUs + 2 * 64000}));
  ASSERT_EQ(second.size(), 1u);
  // The base time is a signed 24-bit count of 64 ms units, so two units past 2^23 - 1 reads as
  // -2^23 + 1. Taken the short way round, that is 2 x 64 = 128 ms forward, not a leap of almost
  // 2^24 units back.
  EXPECT_EQ(second[0].arrival_time_ms - first[0].arrival_time_ms, 128);
  // And back again.
  const auto third = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 1, {kTopUs}));
  EXPECT_EQ(third[0].arrival_time_ms, first[0].arrival_time_ms);
}

TEST_F(TransportFeedbackAdapter, SamePacketMatchesForTwoUsersAndTwiceForOne) {
  SendPackets(100, 2);
  const auto a = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 100, {0, 1000}));
  // Moves now between the first feedback of A and that of B, so the two users are anchored at
  // different times.
  clock_.AdvanceTimeMilliseconds(7);
  const auto b = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserB, 100, {64000, 66000}));
  const auto a_again = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 100, {0, 1000}));
  for (const auto* vector : {&a, &b, &a_again}) {
    ASSERT_EQ(vector->size(), 2u);
    EXPECT_NE((*vector)[0].send_time_ms, -1);
    EXPECT_NE((*vector)[1].send_time_ms, -1);
  }
  // Each user's arrivals are on its own base.
  EXPECT_EQ(b[1].arrival_time_ms - b[0].arrival_time_ms, 2);
  // The repeat comes 7 ms later but lands on the same arrival time: a user is anchored to the
  // clock once, and afterwards moves by the difference between base times, here 0.
  EXPECT_EQ(a_again[0].arrival_time_ms, a[0].arrival_time_ms);
  // The later feedback from A has not replaced the vector kept for B.
  EXPECT_EQ(adapter_.GetTransportFeedbackVector(kAdapterUserB).size(), 2u);
  // A number never sent is still reported, without send information.
  const auto unknown = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 500, {0}));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].send_time_ms, -1);
  EXPECT_EQ(unknown[0].payload_size, 0u);
}

TEST_F(TransportFeedbackAdapter, OnlyNumbersNeverSentOrAgedOutCountAsFailedLookups) {
  SendPackets(0, 3);
  AdapterWarningSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  // Reported by two users and twice by one: every lookup succeeds.
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 0, {0, 1000, 2000}));
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserB, 0, {0, 1000, 2000}));
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 0, {0, 1000, 2000}));
  // Only noted here and checked at the end, once the sink is removed.
  const size_t after_known = sink.lines.size();
  // Two numbers never sent, one of them lost.
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 2, {0, std::nullopt, 3000}));
  // One aged out: sent long ago, then the history moved on.
  clock_.AdvanceTimeMilliseconds(60001);
  // Packet 2 was added at 100002 ms and the clock now reads 160004 ms, so it is 60002 ms old, past
  // the 60000 ms the history keeps.
  SendPackets(3, 2);
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserB, 2, {0}));
  // The sink is a local object, so it is removed before the ASSERT below, which could leave the
  // test early with the sink still registered.
  rtc::removeRtcLogSink(&sink);
  EXPECT_EQ(after_known, 0u);
  // One line per feedback with failures, not one per packet: numbers 3 and 4 share the first line,
  // and the lost one counts as well.
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_NE(sink.lines[0].find("Failed to lookup send time for 2 packets. Send time history too small?"),
            std::string::npos) << sink.lines[0];
  // The full stop and space after "packet" make sure the singular form was used.
  EXPECT_NE(sink.lines[1].find("Failed to lookup send time for 1 packet. "), std::string::npos) << sink.lines[1];
}

TEST_F(TransportFeedbackAdapter, GapsGiveNotReceivedRecordsAcrossTheWrap) {
  SendPackets(65533, 5);  // 65533 .. 1
  const auto vector =
      adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 65533, {0, std::nullopt, std::nullopt, std::nullopt, 4000}));
  ASSERT_EQ(vector.size(), 5u);
  const uint16_t expected_seq[] = {65533, 65534, 65535, 0, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(vector[i].sequence_number, expected_seq[i]);
    EXPECT_NE(vector[i].send_time_ms, -1) << i;
    // A lost packet keeps its send time and has -1 as its arrival time, which tells it apart from
    // a number that was never sent, where the send time is -1.
    EXPECT_EQ(vector[i].arrival_time_ms == -1, i >= 1 && i <= 3) << i;
  }
  // The 16-bit number falls from 65533 to 1 here, while the unwrapped one must go up by 4.
  EXPECT_EQ(vector[4].long_sequence_number, vector[0].long_sequence_number + 4);
}

TEST_F(TransportFeedbackAdapter, OtherRoutesAreLeftOutButAcknowledged) {
  adapter_.SetNetworkIds(1, 2);
  SendPackets(0, 3, 500);
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 1500);
  adapter_.SetNetworkIds(3, 4);
  SendPackets(3, 1, 400);
  // The 1500 bytes sent under the first pair of ids are still unacknowledged, but the count covers
  // the current pair alone.
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 400);
  const auto vector = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 0, {0, 1000, 2000, 3000}));
  ASSERT_EQ(vector.size(), 1u);
  EXPECT_EQ(vector[0].sequence_number, 3);
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 0);
  adapter_.SetNetworkIds(1, 2);
  // Going back to the first route would show 1500 again if its three packets, though left out of
  // the vector, had not been acknowledged.
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 0);
}

TEST_F(TransportFeedbackAdapter, InFlightBytesReturnToZeroWhenAHigherNumberIsAcknowledged) {
  adapter_.AddPacket(1, 7, 300, webrtc::PacedPacketInfo());
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 0);  // not sent yet
  adapter_.OnSentPacket(7, 5);
  adapter_.OnSentPacket(7, 6);  // a second report does not count twice
  SendPackets(8, 2, 200);
  // 300 + 2 x 200 bytes; counting the second send report of packet 7 would make it 1000.
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 700);
  // Packet 7 is not mentioned and 8 is reported lost, yet both leave the count along with 9, the
  // highest number acknowledged.
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 8, {std::nullopt, 1000}));
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 0);
  // A repeated acknowledgement removes nothing further.
  SendPackets(10, 1, 100);
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserB, 7, {0, 1000, 2000}));
  // Numbers 7 to 9 were already taken off, so the 100 bytes of packet 10 are what remains;
  // removing them twice would drive the count below zero.
  EXPECT_EQ(adapter_.GetOutstandingBytes(), 100);
}

TEST_F(TransportFeedbackAdapter, HistoryKeeps60SecondsAndUsersKeep30) {
  SendPackets(0, 1);
  clock_.AdvanceTimeMilliseconds(60000 - 1);  // the packet is now 60000 ms old
  // Packet 0 is exactly 60000 ms old when packet 1 is added and stays; the limit is passed 1 ms
  // later, when packet 2 is added.
  SendPackets(1, 1);
  EXPECT_TRUE(adapter_.GetPacket(0).has_value());
  SendPackets(2, 1);  // now 60001 ms old
  EXPECT_FALSE(adapter_.GetPacket(0).has_value());
  EXPECT_TRUE(adapter_.GetPacket(1).has_value());

  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 1, {0}));
  clock_.AdvanceTimeMilliseconds(10000);
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserB, 1, {0}));
  clock_.AdvanceTimeMilliseconds(20000);  // A silent for exactly 30000 ms
  adapter_.RemoveSilentUsers();
  EXPECT_EQ(adapter_.user_count_for_test(), 2u);
  clock_.AdvanceTimeMilliseconds(1);
  // A has now been silent for 30001 ms and goes, while B, heard 10000 ms later, is at 20001 ms and
  // stays.
  adapter_.RemoveSilentUsers();
  EXPECT_EQ(adapter_.user_count_for_test(), 1u);
  EXPECT_TRUE(adapter_.GetTransportFeedbackVector(kAdapterUserA).empty());
  EXPECT_EQ(adapter_.GetTransportFeedbackVector(kAdapterUserB).size(), 1u);
}

TEST_F(TransportFeedbackAdapter, ObserversSeeAddedPacketsAndVectorsUntilDeregistered) {
  AdapterRecordingObserver observer;
  adapter_.RegisterPacketFeedbackObserver(&observer);
  adapter_.RegisterPacketFeedbackObserver(&observer);
  SendPackets(3, 1);
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 3, {0}));
  // One packet gives two entries because the observer was registered twice. The single
  // deregistration below must take off both registrations.
  ASSERT_EQ(observer.added.size(), 2u);
  EXPECT_EQ(observer.added[0], std::make_pair(uint32_t{0x1234}, uint16_t{3}));
  ASSERT_EQ(observer.vectors.size(), 2u);
  EXPECT_EQ(observer.vectors[0].size(), 1u);
  adapter_.DeRegisterPacketFeedbackObserver(&observer);
  SendPackets(4, 1);
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 4, {0}));
  EXPECT_EQ(observer.added.size(), 2u);
  EXPECT_EQ(observer.vectors.size(), 2u);
}

TEST_F(TransportFeedbackAdapter, EmptyAndHugeFeedbackStayBounded) {
  SendPackets(0, 4);
  adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserA, 0, {0, 1000}));
  // A feedback without statuses clears the user's vector.
  webrtc::rtcp::TransportFeedback empty;
  // The sender SSRC selects the user whose vector is replaced, so it has to be set even on a
  // feedback with nothing in it.
  empty.SetSenderSsrc(kAdapterUserA);
  EXPECT_TRUE(adapter_.OnTransportFeedback(empty).empty());
  EXPECT_TRUE(adapter_.GetTransportFeedbackVector(kAdapterUserA).empty());
  // 65534 packets not received and one received: one record each, none of
  // them invented.
  std::vector<std::optional<int64_t>> arrivals(65535);
  arrivals.back() = 0;
  const auto vector = adapter_.OnTransportFeedback(adapterFeedback(kAdapterUserB, 0, arrivals));
  ASSERT_EQ(vector.size(), 65535u);
  EXPECT_EQ(vector.back().sequence_number, 65534);
  // Numbers 0 to 3 were sent, so index 3 is the last with a send time and index 4 the first
  // without.
  EXPECT_NE(vector[3].send_time_ms, -1);
  EXPECT_EQ(vector[4].send_time_ms, -1);
}

}  // namespace
