// The A/V sync tracker: made sender reports for sync groups whose remote
// side sends none, on the xpal virtual clock, delivered to a recording
// packet receiver in place of the call.
#include "webrtc/call/av_sync_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr uint64_t kSyncStartTick = 5000000;

struct SyncDelivery {
  webrtc::MediaType media_type;
  int64_t arrival_time_ms;
  bool sync_flag;
  int64_t at_ms;  // relative to the test's start
  uint32_t ssrc;
  uint64_t ntp;
  uint32_t rtp_timestamp;
};

class RecordingReceiver final : public webrtc::PacketReceiver {
 public:
  int DeliverPacket(webrtc::MediaType media_type, rtc::CopyOnWriteBuffer packet,
                    int64_t arrival_time_ms, const webrtc::PacketSpecificInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex);
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::SenderReport sr;
    const bool parsed = header.Parse(packet.data(), packet.size()) &&
                        header.packet_size() == packet.size() && sr.Parse(header);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(sr.report_blocks().empty());
    deliveries.push_back({media_type, arrival_time_ms, info.sync_flag,
                          static_cast<int64_t>(xpal_tick_now() - kSyncStartTick), sr.sender_ssrc(),
                          sr.ntp(), sr.rtp_timestamp()});
    return 0;
  }
  std::vector<SyncDelivery> Of(uint32_t ssrc) const {
    std::vector<SyncDelivery> out;
    for (const SyncDelivery& d : deliveries) {
      if (d.ssrc == ssrc) out.push_back(d);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<SyncDelivery> deliveries;
};

// Milliseconds since 1970 from an NTP time, fraction rounded.
int64_t syncNtpToMs(uint64_t ntp) {
  const int64_t seconds = static_cast<int64_t>(ntp >> 32) - 2208988800;
  const int64_t fraction_ms = static_cast<int64_t>(((ntp & 0xFFFFFFFFu) * 1000 + (1ull << 31)) >> 32);
  return seconds * 1000 + fraction_ms;
}

class AvSyncTracker : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(kSyncStartTick, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }

  void Packet(uint32_t ssrc, const std::string& group, int64_t capture_ms, uint32_t rtp_ts) {
    webrtc::RtpPacketReceived packet;
    packet.SetSsrc(ssrc);
    packet.SetTimestamp(rtp_ts);
    webrtc::PacketSpecificInfo info;
    info.sync_group = group;
    info.capture_time_ms = capture_ms;
    tracker_.OnRtpPacket(packet, info);
  }
  // Packets from every SSRC each 20 ms for `ms`, capture time and RTP
  // timestamp following the clock (from `capture_base`, 48 kHz).
  void Stream(const std::vector<uint32_t>& ssrcs, const std::string& group, int64_t ms,
              int64_t capture_base = 0) {
    for (int64_t t = 0; t < ms; t += 20) {
      const int64_t now = static_cast<int64_t>(xpal_tick_now() - kSyncStartTick);
      for (uint32_t ssrc : ssrcs)
        Packet(ssrc, group, capture_base + now, static_cast<uint32_t>(now * 48));
      xpal_vclock_advance(20);
    }
  }

  RecordingReceiver receiver_;
  webrtc::AvSyncTracker tracker_{&receiver_};
};

TEST_F(AvSyncTracker, StreamsWithoutARegisteredGroupAreNeverTracked) {
  tracker_.Register("", 1);  // ignored
  EXPECT_FALSE(tracker_.HasGroupForTest(""));
  Stream({1}, "", 10000);
  Stream({1}, "zorva_avsync_9", 10000);  // not registered
  tracker_.Register("zorva_avsync_9", 2);
  Stream({1}, "zorva_avsync_9", 10000);  // the SSRC has no group
  EXPECT_TRUE(receiver_.deliveries.empty());
}

TEST_F(AvSyncTracker, FirstReportAboutSixSecondsInThenOnePerSecondPerSsrc) {
  const std::string group = "zorva_avsync_42";
  tracker_.Register(group, 1);
  tracker_.Register(group, 2);
  Stream({1, 2}, group, 6000);  // up to 5980 ms
  EXPECT_TRUE(receiver_.deliveries.empty());
  Stream({1, 2}, group, 4020);  // 6000 .. 10000 ms
  for (uint32_t ssrc : {1u, 2u}) {
    const std::vector<SyncDelivery> made = receiver_.Of(ssrc);
    ASSERT_EQ(made.size(), 5u) << ssrc;
    for (size_t i = 0; i < made.size(); ++i) {
      const SyncDelivery& d = made[i];
      EXPECT_EQ(d.at_ms, 6000 + 1000 * static_cast<int64_t>(i));
      EXPECT_EQ(d.media_type, webrtc::MediaType::kAny);
      EXPECT_EQ(d.arrival_time_ms, -1);
      EXPECT_FALSE(d.sync_flag) << "the tracker must not see its own reports";
      // The NTP time is the capture time; the RTP timestamp the packet's.
      EXPECT_EQ(syncNtpToMs(d.ntp), d.at_ms);
      EXPECT_EQ(d.rtp_timestamp, static_cast<uint32_t>(d.at_ms * 48));
    }
  }
}

TEST_F(AvSyncTracker, ARealSenderReportStopsTheWholeGroup) {
  const std::string group = "zorva_avsync_7";
  tracker_.Register(group, 1);
  tracker_.Register(group, 2);
  tracker_.Register("zorva_avsync_8", 3);
  Stream({1, 2, 3}, group, 6020);
  Stream({3}, "zorva_avsync_8", 0);
  ASSERT_EQ(receiver_.Of(1).size(), 1u);

  // Blocks that fail to parse, a report from an unknown SSRC and a receiver
  // report change nothing.
  const std::vector<uint8_t> garbage = {0x80, 200, 0x00, 0x09, 1, 2, 3};
  tracker_.OnRtcpPacket(garbage);
  tracker_.OnRtcpPacket({});
  webrtc::rtcp::SenderReport stranger;
  stranger.SetSenderSsrc(99);
  webrtc::rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(2);
  webrtc::rtcp::CompoundPacket first;
  first.Append(&rr);
  first.Append(&stranger);
  const rtc::Buffer first_bytes = first.Build();
  tracker_.OnRtcpPacket({first_bytes.data(), first_bytes.size()});
  EXPECT_FALSE(tracker_.SenderReportSeenForTest(group));

  // A compound packet whose sender report comes second, from SSRC 2.
  webrtc::rtcp::SenderReport real;
  real.SetSenderSsrc(2);
  webrtc::rtcp::CompoundPacket second;
  second.Append(&rr);
  second.Append(&real);
  const rtc::Buffer second_bytes = second.Build();
  tracker_.OnRtcpPacket({second_bytes.data(), second_bytes.size()});
  EXPECT_TRUE(tracker_.SenderReportSeenForTest(group));
  EXPECT_FALSE(tracker_.SenderReportSeenForTest("zorva_avsync_8"));

  const size_t before = receiver_.deliveries.size();
  Stream({1, 2}, group, 5000);
  EXPECT_EQ(receiver_.deliveries.size(), before) << "no made reports once a real one was seen";
}

TEST_F(AvSyncTracker, ACaptureTimeWrapContinuesTheNtpTime) {
  const std::string group = "zorva_avsync_1";
  tracker_.Register(group, 5);
  // Capture times start 8 s below the 16-bit wrap.
  Stream({5}, group, 12000, 65536 - 8000);
  const std::vector<SyncDelivery> made = receiver_.Of(5);
  ASSERT_EQ(made.size(), 6u);
  for (size_t i = 1; i < made.size(); ++i)
    EXPECT_EQ(syncNtpToMs(made[i].ntp) - syncNtpToMs(made[i - 1].ntp), 1000) << i;
  EXPECT_GT(syncNtpToMs(made.back().ntp), 65536) << "past the wrap, the count goes on";
}

TEST_F(AvSyncTracker, RegisteredTwiceUnregisteredOnceKeepsTheGroup) {
  tracker_.Register("g", 1);
  tracker_.Register("g", 2);
  tracker_.Unregister("g", 2);
  EXPECT_TRUE(tracker_.HasGroupForTest("g"));
  tracker_.Unregister("other", 1);  // unknown names are ignored
  tracker_.Unregister("", 1);
  EXPECT_TRUE(tracker_.HasGroupForTest("g"));
  Stream({1}, "g", 7000);
  EXPECT_EQ(receiver_.Of(1).size(), 1u);
  tracker_.Unregister("g", 1);
  EXPECT_FALSE(tracker_.HasGroupForTest("g"));
  const size_t before = receiver_.deliveries.size();
  Stream({1}, "g", 3000);
  EXPECT_EQ(receiver_.deliveries.size(), before);
}

TEST_F(AvSyncTracker, GroupNamesOfAnyLength) {
  const std::string names[] = {"x", std::string(255, 'a'), std::string(70000, '\xff'),
                               std::string("with\0nul", 8)};
  uint32_t ssrc = 10;
  for (const std::string& name : names) tracker_.Register(name, ssrc++);
  for (const std::string& name : names) EXPECT_TRUE(tracker_.HasGroupForTest(name));
  // The packet's name only has to be registered; the SSRC's own group is
  // the one tracked.
  Stream({10, 11, 12, 13}, names[0], 7000);
  for (uint32_t s = 10; s < 14; ++s) EXPECT_EQ(receiver_.Of(s).size(), 1u) << s;
  Stream({10}, names[2], 1000);
  EXPECT_EQ(receiver_.Of(10).size(), 2u);
}

TEST_F(AvSyncTracker, HooksRaceRegistrationSafely) {
  // Registration on one thread, both hooks (and time) on this one; the
  // sanitizers check the maps are never read while they change, and the
  // groups end as the same registrations leave them on one thread.
  auto churn = [](webrtc::AvSyncTracker& tracker) {
    for (int i = 0; i < 3000; ++i) {
      const std::string name = "zorva_avsync_" + std::to_string(i % 7);
      tracker.Register(name, static_cast<uint32_t>(i % 5));
      if (i % 3 != 0) tracker.Unregister(name, static_cast<uint32_t>((i + 2) % 5));
    }
  };
  std::atomic<bool> done{false};
  std::thread engine([this, &done, &churn] {
    churn(tracker_);
    done = true;
  });
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(3);
  const rtc::Buffer sr_bytes = sr.Build();
  int rounds = 0;
  while (!done.load() || rounds < 400) {
    for (uint32_t ssrc = 0; ssrc < 5; ++ssrc)
      Packet(ssrc, "zorva_avsync_" + std::to_string(ssrc % 7), rounds * 20, ssrc);
    if (rounds % 200 == 199) tracker_.OnRtcpPacket({sr_bytes.data(), sr_bytes.size()});
    xpal_vclock_advance(20);
    ++rounds;
  }
  engine.join();

  RecordingReceiver quiet;
  webrtc::AvSyncTracker alone(&quiet);
  churn(alone);
  for (int g = 0; g < 7; ++g) {
    const std::string name = "zorva_avsync_" + std::to_string(g);
    EXPECT_EQ(tracker_.HasGroupForTest(name), alone.HasGroupForTest(name)) << name;
  }
}

}  // namespace
