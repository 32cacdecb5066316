// The NACK trackers of both generations and generation 0's RTCP statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <span>
#include <vector>

#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/neteq-new/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"
#include "webrtc/modules/audio_coding/neteq/rtcp.h"

namespace {

// Copies the tracker's span into a vector, which gtest can compare with an expected list and
// print.
std::vector<uint16_t> nackList(std::span<const uint16_t> list) { return {list.begin(), list.end()}; }

// Generation 0's list handling written the plain way, over an ordered map,
// as the reference for the tracker's ring.
class NackModel {
 public:
  explicit NackModel(size_t max_size) : max_size_(max_size) {}

  // The order of steps matters: seq leaves the list first, as a late packet may fill a gap, and a
  // packet older than the newest then changes nothing else. A newer one marks older entries
  // missing, adds the gap and trims.
  void Received(uint16_t seq, uint32_t ts) {
    if (!any_received_) {
      last_seq_ = seq;
      last_ts_ = ts;
      any_received_ = true;
      // Until something is decoded, the first packet's timestamp is the base for the times to
      // play.
      if (!any_decoded_) decoded_ts_ = ts;
      return;
    }
    if (seq == last_seq_) return;
    list_.erase(seq);
    if (newer(last_seq_, seq)) return;
    const uint16_t gap = static_cast<uint16_t>(seq - last_seq_);
    // The gap is nonzero, as seq differs from last_seq_ here. Going from 10 to 14 over 1280 ticks
    // gives 320 a packet, so 11, 12 and 13 are estimated 320, 640 and 960 ticks past packet 10.
    samples_per_packet_ = (ts - last_ts_) / gap;
    // Numbers older than seq - 2 count as missing; the others may only be late. The 2 matches the
    // Create(2) in the tests. With seq 14 only 11 is missing, not 12 or 13.
    const uint16_t upper = static_cast<uint16_t>(seq - 2);
    for (auto& [n, e] : list_) {
      if (newer(upper, n)) e.missing = true;
    }
    for (uint16_t k = 1; k < gap; ++k) {
      const uint16_t n = static_cast<uint16_t>(last_seq_ + k);
      const uint32_t estimated = k * samples_per_packet_ + last_ts_;
      list_[n] = Entry{ttp(estimated), estimated, newer(upper, n)};
    }
    last_seq_ = seq;
    last_ts_ = ts;
    // Keeps the max_size_ numbers before last_seq_: with 600 and a size of 500 the limit is 99,
    // and 100 to 599 may stay.
    const uint16_t limit = static_cast<uint16_t>(last_seq_ - max_size_ - 1);
    std::erase_if(list_, [&](const auto& kv) { return !newer(kv.first, limit); });
  }
  // A newer seq moves the play position, drops the entries up to it and recomputes the times to
  // play. The same or an older seq means 10 ms passed without a new packet, so the times only
  // count down.
  void Decoded(uint16_t seq, uint32_t ts) {
    if (!any_decoded_ || newer(seq, decoded_seq_)) {
      decoded_seq_ = seq;
      decoded_ts_ = ts;
      any_decoded_ = true;
      std::erase_if(list_, [&](const auto& kv) { return !newer(kv.first, seq); });
      for (auto& [n, e] : list_) e.ttp = ttp(e.estimated);
      return;
    }
    while (!list_.empty() && list_.begin()->second.ttp <= 10) list_.erase(list_.begin());
    for (auto& [n, e] : list_) e.ttp -= 10;
    // 160 samples are 10 ms at 16 kHz. Moving the base along keeps entries added later in line
    // with those counted down above.
    decoded_ts_ += 160;
  }
  std::vector<uint16_t> List(int64_t rtt) const {
    std::vector<uint16_t> out;
    for (const auto& [n, e] : list_) {
      if (e.missing && e.ttp > rtt) out.push_back(n);
    }
    return out;
  }
  size_t size() const { return list_.size(); }

 private:
  struct Entry {
    int64_t ttp;
    uint32_t estimated;
    bool missing;
  };
  struct Older {
    // Wrap-aware order, so 0xFFFF sorts before 0 and begin() is the oldest entry. It is a
    // consistent order only while the listed numbers span less than half the 16-bit range.
    bool operator()(uint16_t a, uint16_t b) const { return newer(b, a); }
  };
  static bool newer(uint16_t a, uint16_t b) { return webrtc::neteq_shared::IsNewerSequenceNumber(a, b); }
  // The difference wraps in 32 bits before it is widened, so a base of 0xFFFFFF00 and a ts of 0x40
  // give 320 samples, 20 ms. Dividing by 16 samples per millisecond ties the model to 16 kHz.
  int64_t ttp(uint32_t ts) const { return static_cast<int64_t>(ts - decoded_ts_) / 16; }

  const size_t max_size_;
  std::map<uint16_t, Entry, Older> list_;
  uint16_t last_seq_ = 0;
  uint32_t last_ts_ = 0;
  bool any_received_ = false;
  uint16_t decoded_seq_ = 0;
  uint32_t decoded_ts_ = 0;
  bool any_decoded_ = false;
  uint32_t samples_per_packet_ = 960;
};

// A generated trace with bursts, reordering and duplicates, played out every
// 20 ms from a 60 ms buffer (a repeated decode while a packet is missing),
// and a few jumps of 60 to 600 packets: the ring lists what the map lists.
TEST(NackTracker, RingMatchesAnOrderedMapOnATrace) {
  // The smaller size puts the trimming to work, since the jumps added below skip more than 40
  // numbers.
  for (const size_t max_size : {size_t{500}, size_t{40}}) {
    fakes::PacketTraceConfig config;
    config.seed = 88 + static_cast<uint32_t>(max_size);
    config.packets = 6000;
    config.first_sequence_number = 0xF000;
    config.jitter_mean_ms = 20;
    config.loss_percent = 8;
    config.burst_start_percent = 2;
    config.burst_length = 6;
    config.reorder_percent = 5;
    config.duplicate_percent = 2;
    auto trace = fakes::makePacketTrace(config);
    for (size_t i = 1000; i < trace.size(); i += 1500) {  // jumps ahead
      const uint16_t jump = static_cast<uint16_t>(60 * (i / 1000));
      // Shifts the whole rest of the trace, so the jumps add up. The timestamp moves by 320 per
      // skipped number, 20 ms at 16 kHz.
      for (size_t k = i; k < trace.size(); ++k) {
        trace[k].sequence_number = static_cast<uint16_t>(trace[k].sequence_number + jump);
        trace[k].timestamp += jump * 320u;
      }
    }
    auto nack = webrtc::neteq0::NackTracker::Create(2);
    nack->UpdateSampleRate(16000);
    nack->SetMaxNackListSize(max_size);
    NackModel model(max_size);
    std::map<uint16_t, uint32_t> arrived;
    uint16_t play_seq = trace[0].sequence_number;
    uint32_t play_ts = trace[0].timestamp;
    size_t next = 0;
    size_t compared = 0;
    for (int64_t now = trace[0].arrival_ms; next < trace.size(); now += 20) {
      // Tracker and model get the same packets in the same order, before playout at this tick.
      for (; next < trace.size() && trace[next].arrival_ms <= now; ++next) {
        nack->UpdateLastReceivedPacket(trace[next].sequence_number, trace[next].timestamp);
        model.Received(trace[next].sequence_number, trace[next].timestamp);
        arrived[trace[next].sequence_number] = trace[next].timestamp;
      }
      if (now >= trace[0].arrival_ms + 60) {
        auto it = arrived.find(play_seq);
        if (it != arrived.end()) {
          play_ts = it->second;
          arrived.erase(it);
          nack->UpdateLastDecodedPacket(play_seq, play_ts);
          model.Decoded(play_seq, play_ts);
        } else {  // missing: 2 x 10 ms of concealment
          for (int k = 0; k < 2; ++k) {
            nack->UpdateLastDecodedPacket(play_seq, play_ts);
            model.Decoded(play_seq, play_ts);
          }
        }
        ++play_seq;
        // Played out past a jump: catch up with what arrived.
        if (!arrived.empty() && webrtc::neteq_shared::IsNewerSequenceNumber(arrived.begin()->first,
                                                                          static_cast<uint16_t>(play_seq + 50))) {
          play_seq = arrived.begin()->first;
        }
      }
      // An ASSERT rather than an EXPECT: once the two differ, later ticks would only repeat the
      // failure.
      ASSERT_EQ(nack->NackListSizeForTest(), model.size()) << now;
      for (const int64_t rtt : {0, 100}) {
        ASSERT_EQ(nackList(nack->GetNackList(rtt)), model.List(rtt)) << now;
      }
      compared += model.size();
    }
    // Guards against a pass on empty lists, which would match without testing anything.
    EXPECT_GT(compared, 1000u) << max_size;
  }
}

TEST(NackTracker, GenerationZeroMarksMissingPastTheThreshold) {
  auto nack = webrtc::neteq0::NackTracker::Create(2);
  nack->UpdateSampleRate(16000);
  nack->UpdateLastReceivedPacket(10, 1600);
  nack->UpdateLastDecodedPacket(10, 1600);
  nack->UpdateLastReceivedPacket(14, 1600 + 4 * 320);  // 20 ms packets
  EXPECT_EQ(nack->NackListSizeForTest(), 3u);          // 11, 12, 13
  EXPECT_EQ(nackList(nack->GetNackList(0)), (std::vector<uint16_t>{11}));
  nack->UpdateLastReceivedPacket(15, 1600 + 5 * 320);
  EXPECT_EQ(nackList(nack->GetNackList(0)), (std::vector<uint16_t>{11, 12}));
  // Times to play: 11 is 20 ms ahead of the last decoded, 12 40 ms.
  EXPECT_EQ(nackList(nack->GetNackList(20)), (std::vector<uint16_t>{12}));
  nack->UpdateLastReceivedPacket(12, 1600 + 2 * 320);  // a retransmission arrives
  EXPECT_EQ(nackList(nack->GetNackList(0)), (std::vector<uint16_t>{11}));
  // The first repeat takes 11 from 20 ms to 10, the second removes it. 13 drops from 60 ms to 40
  // and stays.
  nack->UpdateLastDecodedPacket(10, 1600);  // no new packet: 10 ms pass
  nack->UpdateLastDecodedPacket(10, 1600);
  EXPECT_EQ(nackList(nack->GetNackList(0)), (std::vector<uint16_t>{}));  // 11 was due
  EXPECT_EQ(nack->NackListSizeForTest(), 1u);                  // 13 stays, not yet missing
  nack->UpdateLastDecodedPacket(14, 1600 + 4 * 320);
  EXPECT_EQ(nack->NackListSizeForTest(), 0u);
}

TEST(NackTracker, GenerationOneListsEveryGapByTimeToPlay) {
  webrtc::neteq1::NackTracker nack;
  nack.UpdateSampleRate(16000);
  nack.UpdateLastReceivedPacket(100, 0);
  nack.UpdateLastDecodedPacket(100, 0);
  nack.UpdateLastReceivedPacket(110, 10 * 320);
  EXPECT_GT(nack.packet_loss_rate(), 0u);
  // 101..109 are 20..180 ms from playout; with rtt 100 only those beyond it,
  // as long as the loss rate allows no extra wait.
  webrtc::neteq1::NackTracker::Config no_loss_wait;
  no_loss_wait.ms_per_loss_percent = 0;
  webrtc::neteq1::NackTracker strict(no_loss_wait);
  strict.UpdateSampleRate(16000);
  strict.UpdateLastReceivedPacket(100, 0);
  strict.UpdateLastDecodedPacket(100, 0);
  strict.UpdateLastReceivedPacket(110, 10 * 320);
  // 105 is exactly 100 ms ahead and is left out, because the time to play has to exceed the rtt.
  EXPECT_EQ(nackList(strict.GetNackList(100)), (std::vector<uint16_t>{106, 107, 108, 109}));
  // A timestamp step of more than 120 ms a packet gives no estimate.
  strict.UpdateLastReceivedPacket(112, 10 * 320 + 2 * 16000 * 130 / 1000);
  EXPECT_EQ(strict.NackListSizeForTest(), 9u);
  webrtc::neteq1::NackTracker::Config once = no_loss_wait;
  once.never_nack_multiple_times = true;
  once.require_valid_rtt = true;
  webrtc::neteq1::NackTracker single(once);
  single.UpdateLastReceivedPacket(1, 0);
  single.UpdateLastReceivedPacket(3, 1920);
  // This refused query must not use up the single report of packet 2, which is still listed at the
  // first valid rtt and withheld only after that.
  EXPECT_TRUE(single.GetNackList(0).empty());  // no valid rtt yet
  EXPECT_EQ(nackList(single.GetNackList(5)), (std::vector<uint16_t>{2}));
  EXPECT_TRUE(single.GetNackList(5).empty());
}

TEST(NackTracker, ListStaysBoundedAndSizesAreChecked) {
  // Threadsafe style runs the death tests in a re-executed process, so the aborting calls leave
  // this process's nack as it was for the Reset below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nack = webrtc::neteq0::NackTracker::Create(2);
  nack->UpdateLastReceivedPacket(0xFFF0, 0);
  // 30000 is below half the 16-bit range, so this counts as a jump ahead. Of the 29999 numbers
  // skipped, the list keeps 500.
  nack->UpdateLastReceivedPacket(static_cast<uint16_t>(0xFFF0 + 30000), 30000u * 960);
  EXPECT_EQ(nack->NackListSizeForTest(), 500u);
  nack->SetMaxNackListSize(10);
  EXPECT_EQ(nack->NackListSizeForTest(), 10u);
  // A jump of exactly half the range and a timestamp going backwards.
  nack->UpdateLastReceivedPacket(static_cast<uint16_t>(0xFFF0 + 30000 + 32768), 5);
  EXPECT_LE(nack->NackListSizeForTest(), 10u);
  webrtc::neteq1::NackTracker gen1;
  gen1.UpdateLastReceivedPacket(5, 1000);
  gen1.UpdateLastReceivedPacket(9, 500);  // backwards: no estimate
  EXPECT_EQ(gen1.NackListSizeForTest(), 0u);
  EXPECT_DEATH(nack->SetMaxNackListSize(0), "max_nack_list_size > 0");
  EXPECT_DEATH(nack->SetMaxNackListSize(501), "max_nack_list_size <= kNackListSizeLimitLocal");
  nack->Reset();
  EXPECT_EQ(nack->NackListSizeForTest(), 0u);
}

// RFC 3550 computed independently: extended sequence numbers by nearest
// unwrapping, loss as expected minus received, jitter by the floating-point
// estimator J += (|D| - J) / 16.
TEST(RtcpStatistics, MatchesAnIndependentComputationOnATrace) {
  fakes::PacketTraceConfig config;
  config.seed = 3550;
  config.packets = 600;
  config.sample_rate_hz = 8000;
  config.first_sequence_number = 0xFF00;  // wraps within the trace
  config.first_timestamp = 0xFFFF0000u;
  config.jitter_mean_ms = 25;
  config.loss_percent = 4;
  config.burst_start_percent = 1;
  config.reorder_percent = 4;
  const auto generated = fakes::makePacketTrace(config);
  const uint16_t first_seq = config.first_sequence_number;
  webrtc::neteq0::Rtcp rtcp;
  rtcp.Init(first_seq);
  struct Arrival {
    uint16_t seq;
    uint32_t rtp;
    uint32_t arrival;  // on the RTP clock
  };
  std::vector<Arrival> trace;
  size_t out_of_order = 0;
  for (const fakes::TracePacket& t : generated) {
    // The signed 16-bit difference tells a step back from a wrap: 0xFFFF to 0 is +1. A duplicate
    // gives 0 and is not counted.
    if (!trace.empty() && static_cast<int16_t>(static_cast<uint16_t>(t.sequence_number - trace.back().seq)) < 0) {
      ++out_of_order;
    }
    trace.push_back({t.sequence_number, t.timestamp,
                     config.first_timestamp + static_cast<uint32_t>(t.arrival_ms * 8)});
  }
  // The comparison means little without reordering and loss, so the trace has to show both first.
  ASSERT_GT(out_of_order, 5u);
  ASSERT_LT(trace.size(), config.packets - 10);
  int64_t max_ext = first_seq;
  int64_t last_ext = first_seq;
  double j = 0;
  bool have_prev = false;
  int32_t prev_transit = 0;
  webrtc::RtcpStatistics stats;
  uint32_t received = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    const Arrival& a = trace[i];
    rtcp.Update(a.seq, a.rtp, a.arrival);
    ++received;
    // From 65535, sequence number 2 is +3 and becomes 65538, while a late 65533 is -2 and stays
    // 65533.
    const int64_t candidate = last_ext + static_cast<int16_t>(static_cast<uint16_t>(a.seq - last_ext));
    last_ext = std::max(last_ext, candidate);
    max_ext = std::max(max_ext, candidate);
    // A constant offset between the two clocks cancels, since only the change in transit enters
    // the jitter. From j = 0, a change of 80 ticks gives 5.
    const int32_t transit = static_cast<int32_t>(a.arrival - a.rtp);
    if (have_prev) {
      j += (std::fabs(static_cast<double>(static_cast<int64_t>(transit) - prev_transit)) - j) / 16;
    }
    prev_transit = transit;
    have_prev = true;
    if (i % 100 == 99) {
      // The true flag leaves the loss interval open, so the first call with false further down
      // covers the whole trace.
      rtcp.GetStatistics(true, &stats);
      EXPECT_EQ(stats.extended_highest_sequence_number, static_cast<uint32_t>(max_ext)) << i;
      EXPECT_EQ(stats.packets_lost, static_cast<uint32_t>(max_ext - first_seq + 1 - received)) << i;
      // The tolerance of 2 ticks is 0.25 ms at 8 kHz.
      EXPECT_NEAR(stats.jitter, j, 2.0) << i;
    }
  }
  // Fraction lost over an interval, then a new interval.
  rtcp.GetStatistics(false, &stats);
  const double expected = static_cast<double>(max_ext - first_seq + 1);
  EXPECT_NEAR(stats.fraction_lost, (expected - received) * 256 / expected, 1.0);
  // The call above began a new interval: one packet expected, one received, nothing lost.
  rtcp.Update(static_cast<uint16_t>(max_ext + 1), 0, 0);
  rtcp.GetStatistics(false, &stats);
  EXPECT_EQ(stats.fraction_lost, 0);
  rtcp.Update(static_cast<uint16_t>(max_ext + 4), 0, 0);  // two lost of three
  // 2 * 256 / 3 is 170.67, cut to 170.
  rtcp.GetStatistics(false, &stats);
  EXPECT_EQ(stats.fraction_lost, 170);
}

TEST(RtcpStatistics, EmptyAndHalfRangeJumps) {
  webrtc::neteq0::Rtcp rtcp;
  rtcp.Init(100);
  webrtc::RtcpStatistics stats;
  // Before a packet arrives, the sequence number given to Init is reported as the highest.
  rtcp.GetStatistics(false, &stats);
  EXPECT_EQ(stats.packets_lost, 0u);
  EXPECT_EQ(stats.fraction_lost, 0);
  EXPECT_EQ(stats.extended_highest_sequence_number, 100u);
  rtcp.Update(100, 0, 0);
  rtcp.Update(static_cast<uint16_t>(100 + 32768), 160, 9000);  // int16 difference negative
  rtcp.GetStatistics(true, &stats);
  EXPECT_EQ(stats.extended_highest_sequence_number, 100u);
  // One number is expected but two packets came in; the loss is held at zero instead of wrapping
  // below it.
  EXPECT_EQ(stats.packets_lost, 0u);
}

}  // namespace
