#include "webrtc/modules/rtp_rtcp/receive_statistics.h"

#include <cmath>
#include <map>

#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/rate_statistics.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {
namespace {

constexpr int64_t kStatisticsWindowMs = 1000;
constexpr int64_t kDefaultMaxReorderingThreshold = 50;
// A stream silent this long gives no report block.
constexpr int64_t kStatisticsTimeoutMs = 8000;
// Larger transit differences are taken as clock jumps, not jitter.
constexpr int64_t kMaxJitterStep = 450000;

bool recvStatsNewerSeq(uint16_t a, uint16_t b) {
  if (static_cast<uint16_t>(a - b) == 0x8000) return a > b;
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

// An NTP time read on an RTP clock of `freq` Hz, modulo 2^32.
uint32_t recvStatsNtpToRtp(uint64_t ntp, uint32_t freq) {
  const uint32_t secs = static_cast<uint32_t>(ntp >> 32);
  const uint32_t frac = static_cast<uint32_t>(ntp);
  return freq * secs + static_cast<uint32_t>((static_cast<uint64_t>(freq) * frac) >> 32);
}

int64_t recvStatsNtpMs(uint64_t ntp) {
  const uint32_t frac = static_cast<uint32_t>(ntp);
  return static_cast<int64_t>(ntp >> 32) * 1000 +
         static_cast<int64_t>(static_cast<double>(frac) * 1000.0 / 4294967296.0 + 0.5);
}

void recvStatsAdd(RtpPacketCounter* counter, const RTPHeader& header, size_t packet_length) {
  ++counter->packets;
  counter->header_bytes += header.headerLength;
  counter->padding_bytes += header.paddingLength;
  // A header record that claims more than the packet is counted as carrying
  // no payload rather than wrapping the byte count.
  const size_t overhead = header.headerLength + header.paddingLength;
  counter->payload_bytes += packet_length > overhead ? packet_length - overhead : 0;
}

class StreamStatisticianImpl final : public StreamStatistician {
 public:
  StreamStatisticianImpl(uint32_t ssrc, Clock* clock, RtcpStatisticsCallback* rtcp_callback,
                         StreamDataCountersCallback* rtp_callback)
      : ssrc_(ssrc), clock_(clock), incoming_bitrate_(kStatisticsWindowMs, 8000),
        rtcp_callback_(rtcp_callback), rtp_callback_(rtp_callback) {}

  // StreamStatistician
  bool GetStatistics(RtcpStatistics* statistics, bool reset) override;
  void GetDataCounters(size_t* bytes_received, uint32_t* packets_received) const override;
  void GetReceiveStreamDataCounters(StreamDataCounters* counters) const override;
  uint32_t BitrateReceived() const override;
  bool IsRetransmitOfOldPacket(const RTPHeader& header) const override;
  void SetMaxReorderingThreshold(int64_t threshold) override;

  void IncomingPacket(const RTPHeader& header, size_t packet_length, bool retransmitted);
  void FecPacketReceived(const RTPHeader& header, size_t packet_length);
  // Computes a report with reset when the stream is active; false otherwise.
  bool GetActiveStatisticsAndReset(RtcpStatistics* statistics);

 private:
  bool InOrder(uint16_t sequence_number) const;
  void UpdateJitter(const RTPHeader& header, uint64_t receive_ntp);
  RtcpStatistics CalculateRtcpStatistics();
  bool HasReceived() const;

  // Fixed after construction.
  const uint32_t ssrc_;
  Clock* const clock_;

  // Guarded by lock_.
  rtc::CriticalSection lock_;
  mutable RateStatistics incoming_bitrate_;
  int64_t max_reordering_threshold_ = kDefaultMaxReorderingThreshold;
  uint32_t jitter_q4_ = 0;
  uint32_t cumulative_loss_ = 0;
  int64_t last_receive_time_ms_ = 0;
  uint64_t last_receive_time_ntp_ = 0;
  uint32_t last_received_timestamp_ = 0;
  uint16_t received_seq_first_ = 0;
  uint16_t received_seq_max_ = 0;
  uint16_t received_seq_wraps_ = 0;
  size_t received_packet_overhead_ = 12;
  StreamDataCounters receive_counters_;
  uint32_t last_report_inorder_packets_ = 0;
  uint32_t last_report_old_packets_ = 0;
  uint16_t last_report_seq_max_ = 0;
  RtcpStatistics last_reported_statistics_;
  bool has_report_ = false;

  // The owning ReceiveStatistics; fixed.
  RtcpStatisticsCallback* const rtcp_callback_;
  StreamDataCountersCallback* const rtp_callback_;
};

bool StreamStatisticianImpl::InOrder(uint16_t sequence_number) const {
  if (last_receive_time_ms_ == 0) return true;
  if (recvStatsNewerSeq(sequence_number, received_seq_max_)) return true;
  // Far behind the highest: the remote side restarted its numbering.
  return !recvStatsNewerSeq(sequence_number,
                            static_cast<uint16_t>(received_seq_max_ - max_reordering_threshold_));
}

void StreamStatisticianImpl::IncomingPacket(const RTPHeader& header, size_t packet_length,
                                            bool retransmitted) {
  StreamDataCounters counters;
  {
    rtc::CritScope cs(&lock_);
    const bool in_order = InOrder(header.sequenceNumber);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    incoming_bitrate_.Update(packet_length, now_ms);
    recvStatsAdd(&receive_counters_.transmitted, header, packet_length);
    if (retransmitted) recvStatsAdd(&receive_counters_.retransmitted, header, packet_length);
    if (receive_counters_.transmitted.packets == 1) {
      received_seq_first_ = header.sequenceNumber;
      receive_counters_.first_packet_time_ms = now_ms;
    }
    if (in_order) {
      const uint64_t receive_ntp = clock_->CurrentNtpTime();
      if (receive_counters_.transmitted.packets > 1 && received_seq_max_ > header.sequenceNumber) {
        ++received_seq_wraps_;
      }
      received_seq_max_ = header.sequenceNumber;
      if (header.timestamp != last_received_timestamp_ &&
          receive_counters_.transmitted.packets - receive_counters_.retransmitted.packets > 1) {
        UpdateJitter(header, receive_ntp);
      }
      last_received_timestamp_ = header.timestamp;
      last_receive_time_ntp_ = receive_ntp;
      last_receive_time_ms_ = now_ms;
    }
    received_packet_overhead_ = (15 * received_packet_overhead_ + header.headerLength + header.paddingLength) / 16;
    counters = receive_counters_;
  }
  rtp_callback_->DataCountersUpdated(counters, ssrc_);
}

void StreamStatisticianImpl::UpdateJitter(const RTPHeader& header, uint64_t receive_ntp) {
  // A negative frequency from a broken payload table reads as 0: no clock.
  const uint32_t freq = header.payload_type_frequency > 0 ? static_cast<uint32_t>(header.payload_type_frequency) : 0;
  const uint32_t receive_diff = recvStatsNtpToRtp(receive_ntp, freq) - recvStatsNtpToRtp(last_receive_time_ntp_, freq);
  // Modulo 2^32 like the wire values, so a 2^31 timestamp jump stays defined.
  const int32_t transit_diff = static_cast<int32_t>(receive_diff - (header.timestamp - last_received_timestamp_));
  const int64_t d = std::abs(static_cast<int64_t>(transit_diff));
  if (d >= kMaxJitterStep) return;
  const int64_t step = (16 * d - static_cast<int64_t>(jitter_q4_) + 8) >> 4;
  jitter_q4_ = static_cast<uint32_t>(static_cast<int64_t>(jitter_q4_) + step);
}

void StreamStatisticianImpl::FecPacketReceived(const RTPHeader& header, size_t packet_length) {
  StreamDataCounters counters;
  {
    rtc::CritScope cs(&lock_);
    recvStatsAdd(&receive_counters_.fec, header, packet_length);
    counters = receive_counters_;
  }
  rtp_callback_->DataCountersUpdated(counters, ssrc_);
}

void StreamStatisticianImpl::SetMaxReorderingThreshold(int64_t threshold) {
  rtc::CritScope cs(&lock_);
  max_reordering_threshold_ = threshold;
}

bool StreamStatisticianImpl::HasReceived() const {
  return !(received_seq_first_ == 0 && receive_counters_.transmitted.payload_bytes == 0);
}

bool StreamStatisticianImpl::GetStatistics(RtcpStatistics* statistics, bool reset) {
  {
    rtc::CritScope cs(&lock_);
    if (!HasReceived()) return false;
    if (!reset) {
      if (!has_report_) return false;
      *statistics = last_reported_statistics_;
      return true;
    }
    *statistics = CalculateRtcpStatistics();
  }
  rtcp_callback_->StatisticsUpdated(*statistics, ssrc_);
  return true;
}

bool StreamStatisticianImpl::GetActiveStatisticsAndReset(RtcpStatistics* statistics) {
  {
    rtc::CritScope cs(&lock_);
    if (!HasReceived()) return false;
    if (recvStatsNtpMs(clock_->CurrentNtpTime()) - recvStatsNtpMs(last_receive_time_ntp_) >= kStatisticsTimeoutMs) {
      return false;
    }
    *statistics = CalculateRtcpStatistics();
  }
  rtcp_callback_->StatisticsUpdated(*statistics, ssrc_);
  return true;
}

RtcpStatistics StreamStatisticianImpl::CalculateRtcpStatistics() {
  if (!has_report_) last_report_seq_max_ = static_cast<uint16_t>(received_seq_first_ - 1);
  const uint32_t expected =
      last_report_seq_max_ > received_seq_max_ ? 0 : static_cast<uint16_t>(received_seq_max_ - last_report_seq_max_);
  const uint32_t transmitted = receive_counters_.transmitted.packets;
  const uint32_t retransmitted = receive_counters_.retransmitted.packets;
  const uint32_t received =
      (transmitted - retransmitted - last_report_inorder_packets_) + (retransmitted - last_report_old_packets_);
  const uint32_t missing = expected > received ? expected - received : 0;

  RtcpStatistics stats;
  stats.fraction_lost = expected ? static_cast<uint8_t>(255 * missing / expected) : 0;
  cumulative_loss_ += missing;
  stats.packets_lost = cumulative_loss_;
  stats.extended_highest_sequence_number = (static_cast<uint32_t>(received_seq_wraps_) << 16) | received_seq_max_;
  stats.jitter = jitter_q4_ >> 4;

  last_reported_statistics_ = stats;
  has_report_ = true;
  last_report_inorder_packets_ = transmitted - retransmitted;
  last_report_old_packets_ = retransmitted;
  last_report_seq_max_ = received_seq_max_;
  return stats;
}

void StreamStatisticianImpl::GetDataCounters(size_t* bytes_received, uint32_t* packets_received) const {
  rtc::CritScope cs(&lock_);
  const RtpPacketCounter& t = receive_counters_.transmitted;
  if (bytes_received) *bytes_received = t.header_bytes + t.payload_bytes + t.padding_bytes;
  if (packets_received) *packets_received = t.packets;
}

void StreamStatisticianImpl::GetReceiveStreamDataCounters(StreamDataCounters* counters) const {
  rtc::CritScope cs(&lock_);
  *counters = receive_counters_;
}

uint32_t StreamStatisticianImpl::BitrateReceived() const {
  rtc::CritScope cs(&lock_);
  return incoming_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

bool StreamStatisticianImpl::IsRetransmitOfOldPacket(const RTPHeader& header) const {
  rtc::CritScope cs(&lock_);
  if (InOrder(header.sequenceNumber)) return false;
  const int32_t frequency_khz = header.payload_type_frequency / 1000;
  // Without a clock rate the timestamps say nothing about age.
  if (frequency_khz <= 0) return false;
  const int64_t time_diff_ms = clock_->TimeInMilliseconds() - last_receive_time_ms_;
  const int64_t rtp_diff_ms =
      static_cast<int32_t>(header.timestamp - last_received_timestamp_) / frequency_khz;
  int64_t max_delay_ms =
      static_cast<int64_t>(2 * std::sqrt(static_cast<double>(jitter_q4_) / 16.0) / frequency_khz);
  if (max_delay_ms == 0) max_delay_ms = 1;
  return time_diff_ms > rtp_diff_ms + max_delay_ms;
}

class ReceiveStatisticsImpl final : public ReceiveStatistics,
                                    public RtcpStatisticsCallback,
                                    public StreamDataCountersCallback {
 public:
  explicit ReceiveStatisticsImpl(Clock* clock) : clock_(clock) {}

  // ReceiveStatistics
  std::vector<rtcp::ReportBlock> RtcpReportBlocks(size_t max_blocks) override;
  void IncomingPacket(const RTPHeader& header, size_t packet_length, bool retransmitted) override;
  void FecPacketReceived(const RTPHeader& header, size_t packet_length) override;
  StreamStatistician* GetStatistician(uint32_t ssrc) const override;
  void SetMaxReorderingThreshold(int64_t threshold) override;
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) override;
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) override;

  // RtcpStatisticsCallback
  void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) override;
  void CNameChanged(std::string_view cname, uint32_t ssrc) override;

  // StreamDataCountersCallback
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;

 private:
  Clock* const clock_;

  // Guarded by lock_. Statisticians are never removed, so a pointer taken
  // under the lock stays valid after it.
  rtc::CriticalSection lock_;
  uint32_t last_returned_ssrc_ = 0;
  std::map<uint32_t, std::unique_ptr<StreamStatisticianImpl>> statisticians_;
  RtcpStatisticsCallback* rtcp_stats_callback_ = nullptr;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
};

void ReceiveStatisticsImpl::IncomingPacket(const RTPHeader& header, size_t packet_length, bool retransmitted) {
  StreamStatisticianImpl* impl = nullptr;
  {
    rtc::CritScope cs(&lock_);
    std::unique_ptr<StreamStatisticianImpl>& slot = statisticians_[header.ssrc];
    if (!slot) slot = std::make_unique<StreamStatisticianImpl>(header.ssrc, clock_, this, this);
    impl = slot.get();
  }
  impl->IncomingPacket(header, packet_length, retransmitted);
}

void ReceiveStatisticsImpl::FecPacketReceived(const RTPHeader& header, size_t packet_length) {
  StreamStatisticianImpl* impl = nullptr;
  {
    rtc::CritScope cs(&lock_);
    auto it = statisticians_.find(header.ssrc);
    if (it == statisticians_.end()) return;
    impl = it->second.get();
  }
  impl->FecPacketReceived(header, packet_length);
}

StreamStatistician* ReceiveStatisticsImpl::GetStatistician(uint32_t ssrc) const {
  rtc::CritScope cs(&lock_);
  auto it = statisticians_.find(ssrc);
  return it == statisticians_.end() ? nullptr : it->second.get();
}

void ReceiveStatisticsImpl::SetMaxReorderingThreshold(int64_t threshold) {
  rtc::CritScope cs(&lock_);
  for (auto& [ssrc, statistician] : statisticians_) statistician->SetMaxReorderingThreshold(threshold);
}

std::vector<rtcp::ReportBlock> ReceiveStatisticsImpl::RtcpReportBlocks(size_t max_blocks) {
  std::vector<std::pair<uint32_t, StreamStatisticianImpl*>> streams;
  uint32_t last_returned = 0;
  {
    rtc::CritScope cs(&lock_);
    streams.reserve(statisticians_.size());
    for (auto& [ssrc, statistician] : statisticians_) streams.emplace_back(ssrc, statistician.get());
    last_returned = last_returned_ssrc_;
  }
  std::vector<rtcp::ReportBlock> blocks;
  if (streams.empty() || max_blocks == 0) return blocks;
  size_t start = 0;
  while (start < streams.size() && streams[start].first <= last_returned) ++start;
  for (size_t visited = 0; visited < streams.size() && blocks.size() < max_blocks; ++visited) {
    const auto& [ssrc, statistician] = streams[(start + visited) % streams.size()];
    RtcpStatistics stats;
    if (!statistician->GetActiveStatisticsAndReset(&stats)) continue;
    rtcp::ReportBlock block;
    block.SetMediaSsrc(ssrc);
    block.SetFractionLost(stats.fraction_lost);
    if (stats.packets_lost > static_cast<uint32_t>(kMaxCumulativeLost) ||
        !block.SetCumulativeLost(static_cast<int32_t>(stats.packets_lost))) {
      RTC_LOG(Warning, "Cumulative lost is oversized.");
      continue;
    }
    block.SetExtHighestSeqNum(stats.extended_highest_sequence_number);
    block.SetJitter(stats.jitter);
    blocks.push_back(block);
  }
  if (!blocks.empty()) {
    rtc::CritScope cs(&lock_);
    last_returned_ssrc_ = blocks.back().source_ssrc();
  }
  return blocks;
}

void ReceiveStatisticsImpl::RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) {
  rtc::CritScope cs(&lock_);
  rtcp_stats_callback_ = callback;
}

void ReceiveStatisticsImpl::RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) {
  rtc::CritScope cs(&lock_);
  rtp_stats_callback_ = callback;
}

void ReceiveStatisticsImpl::StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) {
  rtc::CritScope cs(&lock_);
  if (rtcp_stats_callback_) rtcp_stats_callback_->StatisticsUpdated(statistics, ssrc);
}

void ReceiveStatisticsImpl::CNameChanged(std::string_view cname, uint32_t ssrc) {
  rtc::CritScope cs(&lock_);
  if (rtcp_stats_callback_) rtcp_stats_callback_->CNameChanged(cname, ssrc);
}

void ReceiveStatisticsImpl::DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) {
  rtc::CritScope cs(&lock_);
  if (rtp_stats_callback_) rtp_stats_callback_->DataCountersUpdated(counters, ssrc);
}

}  // namespace

std::unique_ptr<ReceiveStatistics> ReceiveStatistics::Create(Clock* clock) {
  return std::make_unique<ReceiveStatisticsImpl>(clock);
}

}  // namespace webrtc
