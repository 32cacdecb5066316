// The RTCP receiver, receive statistics and the RTP-to-NTP and pts
// estimators on arbitrary bytes. The input is fed to the receiver as one
// compound packet and then packet by packet, 3 s apart; its SSRCs are taken
// from the input so that the checks of local and remote streams pass. The
// receiver lives for the whole run, so its per-sender tables carry what
// earlier inputs left and must stay within their caps. The
// same bytes then drive receive statistics (as RTP header fields) and the
// estimators (as report pairs). Contracts: nothing reads past the input; a
// bad first header drops the packet (no callbacks); the skipped count never
// falls and grows by at most one per packet walked plus one; the skipped
// summary comes at most once per 10 s; report blocks carry at most
// 2^23 - 1 lost packets; a bounding set holds one request per overhead in
// ascending order; estimates are never negative.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtp_to_ntp_estimator.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "webrtc/system_wrappers/remote_ntp_time_estimator.h"

namespace {

using zorva::fuzz::check;

uint32_t fuzzRecvBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

class FuzzRecvCounter : public webrtc::RtcpPacketTypeCounterObserver,
                        public webrtc::RtcpReceiverOwner,
                        public webrtc::RtcpBandwidthObserver,
                        public webrtc::RtcpIntraFrameObserver,
                        public webrtc::TransportFeedbackObserver,
                        public webrtc::RtcpPtsObserver,
                        public webrtc::RtcpStatisticsCallback {
 public:
  void RtcpPacketTypesCounterUpdated(uint32_t, const webrtc::RtcpPacketTypeCounter&) override { ++calls; }
  // A bounding set holds one request per overhead, in ascending overhead,
  // none of bitrate 0, whatever requests came and went before.
  void SetTmmbnSet(const std::vector<webrtc::rtcp::TmmbItem>& set) override {
    for (size_t i = 0; i < set.size(); ++i) {
      check(set[i].bitrate_bps() != 0, "bounding set with a zero bitrate");
      check(i == 0 || set[i - 1].packet_overhead() < set[i].packet_overhead(), "bounding set out of overhead order");
    }
    ++calls;
  }
  void RequestSenderReport() override { ++calls; }
  void HandleNack(const std::vector<uint16_t>&) override { ++calls; }
  void HandleReportBlocks(const std::vector<webrtc::RtcpReportBlockData>&) override { ++calls; }
  void OnReceivedEstimatedBitrate(uint32_t) override { ++calls; }
  void OnReceivedRtcpReceiverReport(const std::vector<webrtc::RtcpReportBlockData>&, int64_t rtt, int64_t) override {
    check(rtt >= 0, "negative round-trip time");
    ++calls;
  }
  void OnReceivedIntraFrameRequest(uint32_t) override { ++calls; }
  void OnTransportFeedback(const webrtc::rtcp::TransportFeedback&) override { ++calls; }
  void OnRemotePts(uint32_t, uint64_t, uint32_t) override { ++calls; }
  void StatisticsUpdated(const webrtc::RtcpStatistics&, uint32_t) override {}
  void CNameChanged(std::string_view cname, uint32_t) override { check(cname.size() < 256, "CNAME too long"); }
  int calls = 0;
};

class FuzzRecvLog : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    if (message.find("RTCP blocks were skipped") != std::string_view::npos) ++summaries;
  }
  int summaries = 0;
};

// Headers walkable from the front (each successful parse).
size_t fuzzRecvWalk(const uint8_t* data, size_t size, std::vector<std::pair<size_t, size_t>>* spans) {
  size_t count = 0;
  const uint8_t* at = data;
  const uint8_t* const end = data + size;
  while (at < end) {
    webrtc::rtcp::RtcpCommonHeader header;
    if (!header.Parse(at, static_cast<size_t>(end - at))) break;
    if (spans) spans->emplace_back(static_cast<size_t>(at - data), header.packet_size());
    at = header.NextPacket();
    ++count;
  }
  return count;
}

// One receiver (of each kind) for the whole run, as a call keeps one: what
// earlier inputs stored is what a peer attacks with the next one. Time goes
// on across inputs; the first byte picks the kind and the quiet time after
// the input.
struct FuzzRecvState {
  webrtc::SimulatedClock clock{1700000000000000};
  FuzzRecvCounter counter;
  FuzzRecvLog log;
  webrtc::RtcpReceiver::Observers observers{&counter, &counter, &counter, &counter, &counter};
  webrtc::RtcpReceiver full{&clock, false, observers, &counter};
  webrtc::RtcpReceiver receive_only{&clock, true, observers, &counter};
  FuzzRecvState() {
    rtc::addRtcLogSink(&log, rtc::kRtcLogWarning);
    full.RegisterRtcpStatisticsCallback(&counter);
    receive_only.RegisterRtcpStatisticsCallback(&counter);
  }
  ~FuzzRecvState() { rtc::removeRtcLogSink(&log); }
};

void fuzzRecvCheckBounds(const webrtc::RtcpReceiver& receiver) {
  constexpr size_t cap = webrtc::RtcpReceiver::kMaxRemoteSsrcs;
  const webrtc::RtcpReceiver::SsrcTableSizes sizes = receiver.SsrcTableSizesForTest();
  check(sizes.largest_report_block_source <= cap, "report blocks of one source beyond the cap");
  check(sizes.report_blocks <= cap * sizes.report_block_sources, "report blocks beyond the cap");
  check(sizes.cnames <= cap, "CNAMEs beyond the cap");
  check(sizes.tmmbr_senders <= cap, "TMMBR senders beyond the cap");
  check(sizes.largest_tmmbr_request_list <= cap, "TMMBR requests of one sender beyond the cap");
  check(sizes.firs <= cap, "FIRs beyond the cap");
}

void fuzzRecvReceiver(const std::vector<uint8_t>& bytes) {
  static FuzzRecvState state;
  webrtc::SimulatedClock& clock = state.clock;
  FuzzRecvCounter& counter = state.counter;
  FuzzRecvLog& log = state.log;
  log.summaries = 0;
  const bool receiver_only = !bytes.empty() && (bytes[0] & 1) != 0;
  webrtc::RtcpReceiver& receiver = receiver_only ? state.receive_only : state.full;
  // The sender SSRC of the first packet is the remote one, the word after
  // it (a feedback packet's media SSRC) the local one.
  const uint32_t remote = bytes.size() >= 8 ? fuzzRecvBe32(&bytes[4]) : 1;
  const uint32_t local = bytes.size() >= 12 ? fuzzRecvBe32(&bytes[8]) : 2;
  receiver.SetSsrcs(local, {local, local + 1});
  receiver.SetRemoteSSRC(remote);
  receiver.SetRtcpXrRrtrStatus(true);

  std::vector<std::pair<size_t, size_t>> spans;
  const size_t walked = fuzzRecvWalk(bytes.data(), bytes.size(), &spans);
  int64_t skipped = receiver.NumSkippedBlocksForTest();
  auto feed = [&](const uint8_t* data, size_t size, size_t packets) {
    const int before = counter.calls;
    receiver.IncomingPacket(data, size);
    if (packets == 0) check(counter.calls == before, "a packet with a bad first header reached a callback");
    const int64_t now = receiver.NumSkippedBlocksForTest();
    check(now >= skipped, "the skipped count fell");
    // One per packet, per bad trailing header, and per report block or
    // SDES chunk (at least 8 bytes each) beyond the bounds.
    check(now - skipped <= static_cast<int64_t>(packets + 1 + size / 8), "more skipped blocks than the input holds");
    skipped = now;
    fuzzRecvCheckBounds(receiver);
  };
  // Copies of exactly each size, so that the sanitizer sees reads past it.
  feed(bytes.data(), bytes.size(), walked);
  for (const auto& [offset, length] : spans) {
    clock.AdvanceTimeMilliseconds(3000);
    const std::vector<uint8_t> one(bytes.begin() + offset, bytes.begin() + offset + length);
    feed(one.data(), one.size(), 1);
    const std::vector<uint8_t> cut(one.begin(), one.end() - 1);
    feed(cut.data(), cut.size(), fuzzRecvWalk(cut.data(), cut.size(), nullptr));
  }
  // 3 s per step and a summary at most every 10 s; the first may come at
  // once, the last one was an earlier input's.
  check(log.summaries <= static_cast<int>(3 * spans.size() / 10) + 1,
        "skipped-blocks summary more often than every 10 s");

  int64_t last = 0, avg = 0, min = 0, max = 0;
  if (receiver.RTT(remote, &last, &avg, &min, &max) == 0) check(min <= avg && avg <= max && min >= 1, "odd RTTs");
  std::vector<webrtc::RtcpReportBlockData> blocks;
  receiver.StatisticsReceived(&blocks);
  check(blocks.size() == receiver.SsrcTableSizesForTest().report_blocks, "report blocks miscounted");
  char cname[256];
  if (receiver.CNAME(remote, cname) == 0) check(std::string_view(cname).size() < 256, "CNAME not terminated");
  check(receiver.ConsumeReceivedXrReferenceTimeInfo().size() <= webrtc::RtcpReceiver::kMaxXrInfosPerConsume,
        "too many XR infos");
  int64_t xr_rtt = 0;
  if (receiver.GetAndResetXrRrRtt(&xr_rtt)) check(xr_rtt >= 1, "XR round trip below 1 ms");
  // 0 to 63 s of quiet: long enough, stored senders fall silent.
  clock.AdvanceTimeMilliseconds(bytes.empty() ? 0 : (bytes[0] >> 2) * 1000);
  receiver.UpdateTmmbrTimers();
  bool owner = false;
  receiver.BoundingSet(&owner);
  receiver.RtcpRrTimeout(1000);
  receiver.RtcpRrSequenceNumberTimeout(1000);
  fuzzRecvCheckBounds(receiver);
}

// Eight bytes per packet: sequence number, timestamp, a clock-rate choice,
// and flags (retransmitted, time step).
void fuzzRecvStatistics(const std::vector<uint8_t>& bytes) {
  webrtc::SimulatedClock clock(1700000000000000);
  std::unique_ptr<webrtc::ReceiveStatistics> stats = webrtc::ReceiveStatistics::Create(&clock);
  const int rates[] = {0, 8000, 48000, 90000, -1, 1, 999, 2147483647};
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    webrtc::RTPHeader header;
    header.sequenceNumber = static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    header.timestamp = fuzzRecvBe32(&bytes[i + 2]);
    header.payload_type_frequency = rates[bytes[i + 6] & 7];
    header.ssrc = (bytes[i + 6] >> 3) & 3;
    header.headerLength = 12;
    stats->IncomingPacket(header, 12 + (bytes[i + 7] & 0x3F), (bytes[i + 7] & 0x80) != 0);
    stats->GetStatistician(header.ssrc)->IsRetransmitOfOldPacket(header);
    clock.AdvanceTimeMicroseconds((bytes[i + 7] & 0x40) ? 3000000 : 20000);
    if ((bytes[i + 6] & 0xE0) == 0xE0) {
      for (const webrtc::rtcp::ReportBlock& block : stats->RtcpReportBlocks(31)) {
        check(block.cumulative_lost_signed() >= 0 && block.cumulative_lost_signed() <= 0x7FFFFF,
              "cumulative lost outside 24 bits");
      }
    }
  }
}

// Sixteen bytes per report: NTP seconds and fraction, RTP timestamp, and a
// pts step with a sample-rate choice.
void fuzzRecvEstimators(const std::vector<uint8_t>& bytes) {
  webrtc::SimulatedClock clock(1700000000000000);
  webrtc::RtpToNtpEstimator rtp_to_ntp;
  webrtc::RemoteNtpTimeEstimator remote_ntp(&clock);
  webrtc::RemotePtsTimeEstimator pts(&clock);
  int64_t pts_ms = 1000;
  for (size_t i = 0; i + 16 <= bytes.size(); i += 16) {
    const uint32_t secs = fuzzRecvBe32(&bytes[i]);
    const uint32_t frac = fuzzRecvBe32(&bytes[i + 4]);
    const uint32_t rtp = fuzzRecvBe32(&bytes[i + 8]);
    const int32_t step = static_cast<int16_t>(bytes[i + 12] << 8 | bytes[i + 13]);
    bool fresh = false;
    rtp_to_ntp.UpdateMeasurements(secs, frac, rtp, &fresh);
    remote_ntp.UpdateRtcpTimestamp(static_cast<int8_t>(bytes[i + 14]), secs, frac, rtp);
    pts_ms += step * (bytes[i + 15] & 0x0F);
    pts.UpdateMeasurements(pts_ms, rtp, (bytes[i + 15] >> 4) * 8000);
    int64_t out = 0;
    if (rtp_to_ntp.Estimate(rtp + 960, &out)) check(out >= 0, "negative NTP estimate");
    remote_ntp.Estimate(rtp ^ secs);
    if (pts.Estimate(rtp + 480, &out)) check(out > 0, "pts estimate not positive");
    pts.EstimatePts(rtp ^ frac);
    clock.AdvanceTimeMilliseconds(bytes[i + 14]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  fuzzRecvReceiver(bytes);
  fuzzRecvStatistics(bytes);
  fuzzRecvEstimators(bytes);
  return 0;
}
