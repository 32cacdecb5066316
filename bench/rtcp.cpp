// RTCP packets on the report path: a sender report with its blocks and an
// SDES written into one buffer, a compound (SR, RR, SDES, NACK) walked and
// parsed, and a transport-wide feedback packet of 100 statuses parsed.
// Beside them, the same build and walk with GStreamer's RTCP buffer library
// where it is installed (scripts/setup-bench); GStreamer exposes no parser
// of transport-wide feedback. Each row reports allocations per operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/logging.h"

#ifdef ZP_HAVE_GST_RTCP
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#endif

namespace {

namespace rtcp = webrtc::rtcp;

// Kept as an array rather than a pointer so that sizeof works on it: the GStreamer row passes
// sizeof minus one, 15 characters without the terminating zero.
constexpr char kBenchCname[] = "bench@host.test";
// The gaps are chosen to exercise the id-plus-16-bit-mask form of a NACK. They fit three items:
// 100 with mask 0x0005 (101 and 103), 120 with mask 0x0001 (121), and 200 alone, since each lies
// more than 16 past the id before it.
constexpr uint16_t kBenchNackIds[] = {100, 101, 103, 120, 121, 200};

// Each field is derived from i so that the blocks differ from one another. BM_GstRtcpBuildReport
// repeats these formulas inline, so a change here must be made there too or the two rows no longer
// write the same report.
rtcp::ReportBlock BenchBlock(uint32_t i) {
  rtcp::ReportBlock block;
  block.SetMediaSsrc(0x1000 + i);
  block.SetFractionLost(static_cast<uint8_t>(i));
  block.SetCumulativeLost(static_cast<int32_t>(i * 10));
  block.SetExtHighestSeqNum(0x10000 + i);
  block.SetJitter(i * 3);
  block.SetLastSr(0xABCD0000 + i);
  block.SetDelayLastSr(i * 1000);
  return block;
}

// Takes the allocation count read just before the timed loop and must be called right after it, or
// setup and teardown are counted as well. kAvgIterations divides the difference by the iterations.
// The right side of the assignment is evaluated first, so the count is read before the counters
// map inserts its entry.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

// Builds SR (with `blocks` report blocks) + SDES into one 1500-byte chunk,
// as the RTCP sender does per report.
void BM_RtcpBuildReport(benchmark::State& state) {
  const auto blocks = static_cast<uint32_t>(state.range(0));
  std::vector<rtcp::ReportBlock> report_blocks;
  for (uint32_t i = 0; i < blocks; ++i) report_blocks.push_back(BenchBlock(i));
  size_t bytes = 0;
  auto sink = [&bytes](const uint8_t* data, size_t length) {
    benchmark::DoNotOptimize(data);
    bytes += length;
  };
  // Read after the report blocks are filled, so growing that vector is not charged to the loop.
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    // The packet objects are made anew in each iteration, so their construction and whatever they
    // allocate belong to the cost of a report. The parsing rows keep theirs instead.
    rtcp::SenderReport sr;
    sr.SetSenderSsrc(1);
    sr.SetNtp(0xE1234567'89ABCDEFULL);
    sr.SetRtpTimestamp(90000);
    sr.SetPacketCount(1000);
    sr.SetOctetCount(160000);
    sr.SetReportBlocks(report_blocks);
    rtcp::Sdes sdes;
    sdes.AddCName(1, kBenchCname);
    rtcp::CompoundPacket compound;
    // Append gets the addresses of locals, so both packets must live until Build has run. The
    // sender report goes first because a compound packet has to begin with a report.
    compound.Append(&sr);
    compound.Append(&sdes);
    // Even the largest case fits one chunk: 31 blocks make a sender report of 28 + 31 * 24 = 772
    // bytes, the SDES adds 28, and 800 is below 1500.
    compound.Build(1500, sink);
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(bytes);
}
// 31 is the most blocks one report can carry, as the count field in the RTCP header has five bits.
BENCHMARK(BM_RtcpBuildReport)->Arg(1)->Arg(4)->Arg(31);

// Input shared by both compound parsing rows, so they read identical bytes: 76 for the sender
// report, 32 for the receiver report, 28 for the SDES and 24 for the NACK, 160 in all.
std::vector<uint8_t> BenchCompound() {
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(1);
  sr.SetReportBlocks({BenchBlock(1), BenchBlock(2)});
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(1);
  rr.SetReportBlocks({BenchBlock(3)});
  rtcp::Sdes sdes;
  sdes.AddCName(1, kBenchCname);
  rtcp::Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(2);
  nack.SetPacketIds(kBenchNackIds, std::size(kBenchNackIds));
  rtcp::CompoundPacket compound;
  compound.Append(&sr);
  compound.Append(&rr);
  compound.Append(&sdes);
  compound.Append(&nack);
  const rtc::Buffer buffer = compound.Build();
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// Walks SR + RR + SDES + NACK and reads every report field, the CNAME and
// the NACKed sequence numbers, with the parsed objects kept from one packet
// to the next as a receiver keeps its own.
void BM_RtcpParseCompound(benchmark::State& state) {
  const std::vector<uint8_t> bytes = BenchCompound();
  rtcp::SenderReport sr;
  rtcp::ReceiverReport rr;
  rtcp::Sdes sdes;
  rtcp::Nack nack;
  uint64_t sum = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const uint8_t* at = bytes.data();
    const uint8_t* const end = at + bytes.size();
    while (at < end) {
      rtcp::RtcpCommonHeader header;
      // Parse is given only the bytes that remain, so a header that does not fit ends the walk
      // instead of reading past the end.
      if (!header.Parse(at, static_cast<size_t>(end - at))) break;
      switch (header.type()) {
        case rtcp::SenderReport::kPacketType:
          sr.Parse(header);
          sum += sr.ntp() + sr.rtp_timestamp();
          for (const auto& block : sr.report_blocks()) sum += block.extended_high_seq_num() + block.jitter();
          break;
        case rtcp::ReceiverReport::kPacketType:
          rr.Parse(header);
          for (const auto& block : rr.report_blocks()) sum += block.extended_high_seq_num() + block.jitter();
          break;
        case rtcp::Sdes::kPacketType:
          sdes.Parse(header);
          // front() needs at least one chunk; BenchCompound adds exactly one through AddCName.
          sum += sdes.chunks().front().cname.size();
          break;
        case rtcp::Nack::kPacketType:
          nack.Parse(header);
          for (uint16_t id : nack.packet_ids()) sum += id;
          break;
      }
      at = header.NextPacket();
    }
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RtcpParseCompound);

// 100 statuses: a run of 40 received, a one-bit vector with losses, two-bit
// vectors with large deltas, a final run.
void BM_TwccParse(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  // Bytes 2 and 3, the length, stay zero here because the size is not known until the chunks,
  // deltas and padding are in place. The status count is written high byte first.
  std::vector<uint8_t> packet = {0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0,
                                 static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 16, 1};
  std::vector<uint8_t> statuses;
  // The first test wins where both match, as at i = 76. For 100 statuses this gives 11 lost, 4
  // with a large delta and 85 with a small one.
  for (size_t i = 0; i < count; ++i) statuses.push_back(i % 9 == 4 ? 0 : (i % 23 == 7 ? 2 : 1));
  size_t i = 0;
  while (i < count) {
    const size_t n = std::min<size_t>(7, count - i);
    // The two top bits mark a vector of two-bit symbols, leaving 14 bits for seven statuses, the
    // first in the highest place. Statuses 1,1,1,1,0,1,1 give 0xD545. With 100 statuses the
    // fifteenth chunk holds two and its other bits stay zero.
    uint16_t chunk = 0xC000;
    for (size_t k = 0; k < n; ++k) chunk = static_cast<uint16_t>(chunk | statuses[i + k] << (12 - 2 * k));
    packet.push_back(static_cast<uint8_t>(chunk >> 8));
    packet.push_back(static_cast<uint8_t>(chunk));
    i += n;
  }
  // Deltas follow the chunks in status order, and a lost packet has none. The unit is 250
  // microseconds: one byte of 80 is 20 ms, and the two bytes 0x0190, or 400, are 100 ms.
  for (uint8_t s : statuses) {
    if (s == 1) packet.push_back(80);
    if (s == 2) packet.insert(packet.end(), {0x01, 0x90});
  }
  while (packet.size() % 4) packet.push_back(0);
  // The length counts 32-bit words less one, so it can only be set after padding. For 100
  // statuses, 20 + 30 + 93 = 143 bytes are padded to 144, which gives 35.
  packet[3] = static_cast<uint8_t>(packet.size() / 4 - 1);
  packet[2] = static_cast<uint8_t>((packet.size() / 4 - 1) >> 8);
  rtcp::TransportFeedback feedback;
  int64_t sum = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    rtcp::RtcpCommonHeader header;
    header.Parse(packet.data(), packet.size());
    feedback.Parse(header);
    for (const auto& received : feedback.GetPackets()) sum += received.delta_us();
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TwccParse)->Arg(100);

#ifdef ZP_HAVE_GST_RTCP
// The same SR + SDES through GStreamer's RTCP buffer.
void BM_GstRtcpBuildReport(benchmark::State& state) {
  const auto blocks = static_cast<uint32_t>(state.range(0));
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    GstBuffer* buffer = gst_rtcp_buffer_new(1500);
    GstRTCPBuffer rtcp_buffer = GST_RTCP_BUFFER_INIT;
    // Packets can only be added while the buffer is mapped. The unmap below also trims the buffer
    // to the length actually written, so it has to come before the unref.
    gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp_buffer);
    GstRTCPPacket packet;
    gst_rtcp_buffer_add_packet(&rtcp_buffer, GST_RTCP_TYPE_SR, &packet);
    gst_rtcp_packet_sr_set_sender_info(&packet, 1, 0xE123456789ABCDEFULL, 90000, 1000, 160000);
    for (uint32_t i = 0; i < blocks; ++i) {
      gst_rtcp_packet_add_rb(&packet, 0x1000 + i, static_cast<guint8>(i), static_cast<gint32>(i * 10), 0x10000 + i,
                             i * 3, 0xABCD0000 + i, i * 1000);
    }
    gst_rtcp_buffer_add_packet(&rtcp_buffer, GST_RTCP_TYPE_SDES, &packet);
    gst_rtcp_packet_sdes_add_item(&packet, 1);
    gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME, sizeof(kBenchCname) - 1,
                                   reinterpret_cast<const guint8*>(kBenchCname));
    gst_rtcp_buffer_unmap(&rtcp_buffer);
    benchmark::DoNotOptimize(buffer);
    gst_buffer_unref(buffer);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_GstRtcpBuildReport)->Arg(1)->Arg(4)->Arg(31);

void BM_GstRtcpParseCompound(benchmark::State& state) {
  const std::vector<uint8_t> bytes = BenchCompound();
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  uint64_t sum = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    GstRTCPBuffer rtcp_buffer = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp_buffer);
    GstRTCPPacket packet;
    bool more = gst_rtcp_buffer_get_first_packet(&rtcp_buffer, &packet);
    while (more) {
      switch (gst_rtcp_packet_get_type(&packet)) {
        // Reads the sender info, then falls through, because the report blocks of a sender report
        // are read by the same calls as those of a receiver report.
        case GST_RTCP_TYPE_SR: {
          guint32 ssrc, rtp_time, packets, octets;
          guint64 ntp;
          gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtp_time, &packets, &octets);
          sum += ntp + rtp_time;
        }
          [[fallthrough]];
        case GST_RTCP_TYPE_RR: {
          const guint count = gst_rtcp_packet_get_rb_count(&packet);
          for (guint i = 0; i < count; ++i) {
            guint32 ssrc, ext_seq, jitter, lsr, dlsr;
            guint8 fraction;
            gint32 lost;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &ext_seq, &jitter, &lsr, &dlsr);
            sum += ext_seq + jitter;
          }
          break;
        }
        case GST_RTCP_TYPE_SDES: {
          // These two calls move a cursor kept in the packet, and the entry is read at that
          // cursor; without them there is no current item to read.
          gst_rtcp_packet_sdes_first_item(&packet);
          gst_rtcp_packet_sdes_first_entry(&packet);
          GstRTCPSDESType type;
          guint8 length;
          guint8* data;
          gst_rtcp_packet_sdes_get_entry(&packet, &type, &length, &data);
          sum += length;
          break;
        }
        case GST_RTCP_TYPE_RTPFB: {
          const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
          const guint16 words = gst_rtcp_packet_fb_get_fci_length(&packet);
          // The library hands out the raw feedback words here, so the ids are unpacked by hand.
          // Each word is an id and a mask whose bit n stands for id + n + 1: id 100 with mask
          // 0x0005 adds 100, 101 and 103. The inner loop ends once no set bits are left.
          for (guint16 w = 0; w < words; ++w) {
            const guint16 pid = static_cast<guint16>(fci[4 * w] << 8 | fci[4 * w + 1]);
            guint16 mask = static_cast<guint16>(fci[4 * w + 2] << 8 | fci[4 * w + 3]);
            sum += pid;
            for (guint16 id = static_cast<guint16>(pid + 1); mask != 0; mask >>= 1, ++id) {
              if (mask & 1) sum += id;
            }
          }
          break;
        }
        default:
          break;
      }
      more = gst_rtcp_packet_move_to_next(&packet);
    }
    gst_rtcp_buffer_unmap(&rtcp_buffer);
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_GstRtcpParseCompound);
#endif

}  // namespace

// Written out instead of BENCHMARK_MAIN because the log filter and GStreamer must be set up before
// a benchmark runs. gst_init removes its own options from argv before the benchmark library parses
// the rest.
int main(int argc, char** argv) {
  rtc::setRtcLogFilter(0);  // no log output from refused input
#ifdef ZP_HAVE_GST_RTCP
  gst_init(&argc, &argv);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
