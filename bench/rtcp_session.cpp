// The per-packet and per-report costs of an RTCP session: receive
// statistics taking one RTP header, the RTCP receiver taking a compound
// packet (SR with one block, SDES, NACK), and the RTCP sender building a
// report with four blocks and cutting it into chunks. Each row reports
// allocations per operation: a statistician that exists takes a packet
// without one. Beside them, GStreamer's rtpsession element fed the same RTP
// and RTCP packets in-process through its sink pads, where its development
// files are installed (scripts/setup-bench); its rows count the buffer each
// packet needs there.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtcp_sender.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

#ifdef ZP_HAVE_GST_RTPSESSION
#include <gst/gst.h>
#endif

namespace {

constexpr uint32_t kBenchLocal = 0x1111;
constexpr uint32_t kBenchRemote = 0x2222;

// Call it directly after the timed loop with the count read directly before it; the difference is
// averaged over the iterations, and allocations made during setup stay out.
void SessionAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

// Stands in for the network under the RTCP sender. It reports success for whatever it is given and
// adds up only RTCP bytes, from which BM_RtcpSenderReport derives its bytes per report.
class BenchCountingTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend&, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    benchmark::DoNotOptimize(data);
    bytes += length;
    return true;
  }
  size_t bytes = 0;
};

void BM_ReceiveStatisticsPacket(benchmark::State& state) {
  webrtc::SimulatedClock clock(1700000000000000);
  auto stats = webrtc::ReceiveStatistics::Create(&clock);
  webrtc::RTPHeader header;
  header.ssrc = kBenchRemote;
  header.headerLength = 12;
  header.payload_type_frequency = 48000;
  stats->IncomingPacket(header, 172, false);  // the statistician exists
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    // Sequence number, timestamp and clock move together: 960 ticks at 48000 Hz are 20 ms, the
    // same 20000 microseconds the clock advances. Packets thus arrive in order and evenly spaced,
    // and the row measures the plain path without loss or reordering.
    ++header.sequenceNumber;
    header.timestamp += 960;
    clock.AdvanceTimeMicroseconds(20000);
    stats->IncomingPacket(header, 172, false);
  }
  SessionAllocations(state, before);
}
BENCHMARK(BM_ReceiveStatisticsPacket);

// The compound packet of BM_RtcpReceiverCompound: SR with one block about
// `local`, SDES and a NACK, from `remote`.
std::vector<uint8_t> BenchCompound(webrtc::Clock& clock, uint32_t remote, uint32_t local) {
  webrtc::rtcp::ReportBlock block;
  block.SetMediaSsrc(local);
  block.SetExtHighestSeqNum(1000);
  // The last-SR field is the middle 32 bits of the NTP time, in units of 1/65536 second. Setting
  // it 3000 units back with a delay of 1000 leaves a round trip of 2000 units, about 30.5 ms, at
  // the moment the packet is built.
  block.SetLastSr(static_cast<uint32_t>(clock.CurrentNtpTime() >> 16) - 3000);
  block.SetDelayLastSr(1000);
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(remote);
  sr.SetNtp(clock.CurrentNtpTime());
  sr.SetReportBlocks({block});
  webrtc::rtcp::Sdes sdes;
  sdes.AddCName(remote, "bench@host.test");
  webrtc::rtcp::Nack nack;
  nack.SetSenderSsrc(remote);
  nack.SetMediaSsrc(local);
  // Takes two NACK items: 101 and 103 fit the mask of 100, but 120 is more than 16 past it and
  // starts its own.
  nack.SetPacketIds({100, 101, 103, 120});
  std::vector<uint8_t> packet;
  // The casts give the list one element type. Each packet carries its own length, so the
  // separately built packets form a valid compound when laid end to end, with the sender report
  // first.
  for (const webrtc::rtcp::RtcpPacket* p : {static_cast<const webrtc::rtcp::RtcpPacket*>(&sr),
                                            static_cast<const webrtc::rtcp::RtcpPacket*>(&sdes),
                                            static_cast<const webrtc::rtcp::RtcpPacket*>(&nack)}) {
    const rtc::Buffer b = p->Build();
    packet.insert(packet.end(), b.data(), b.data() + b.size());
  }
  return packet;
}

void BM_RtcpReceiverCompound(benchmark::State& state) {
  // Keeps log lines written to stderr out of the timing.
  rtc::setRtcLogToStderr(false);
  webrtc::SimulatedClock clock(1700000000000000);
  webrtc::RtcpReceiver receiver(&clock, false, webrtc::RtcpReceiver::Observers{}, nullptr);
  // These SSRCs must agree with the arguments to BenchCompound below: the report block and the
  // NACK are about the local one, and the packets come from the remote one.
  receiver.SetSsrcs(kBenchLocal, {kBenchLocal});
  receiver.SetRemoteSSRC(kBenchRemote);
  const std::vector<uint8_t> packet = BenchCompound(clock, kBenchRemote, kBenchLocal);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    receiver.IncomingPacket(packet.data(), packet.size());
    clock.AdvanceTimeMicroseconds(1000);
  }
  SessionAllocations(state, before);
}
BENCHMARK(BM_RtcpReceiverCompound);

void BM_RtcpSenderReport(benchmark::State& state) {
  webrtc::SimulatedClock clock(1700000000000000);
  auto stats = webrtc::ReceiveStatistics::Create(&clock);
  BenchCountingTransport transport;
  webrtc::RtcpSender::Config config;
  // The config holds raw pointers, so the clock, the statistics and the transport are declared
  // before the sender and are destroyed after it.
  config.clock = &clock;
  config.receive_statistics = stats.get();
  config.outgoing_transport = &transport;
  webrtc::RtcpSender sender(config);
  sender.SetSSRC(kBenchLocal);
  sender.SetRemoteSSRC(kBenchRemote);
  sender.SetRTCPStatus(webrtc::RtcpMode::kCompound);
  webrtc::RtcpSender::FeedbackState feedback;
  sender.SetSendingStatus(feedback, true);
  webrtc::RTPHeader header;
  header.headerLength = 12;
  header.payload_type_frequency = 48000;
  uint16_t seq = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    // One packet on each of four streams keeps them active.
    ++seq;
    // One header serves all four streams, so the SSRC is set anew for each packet. The four SSRCs,
    // 0x5000 to 0x5003, are what give the report its four blocks.
    for (uint32_t s = 0; s < 4; ++s) {
      header.ssrc = 0x5000 + s;
      header.sequenceNumber = seq;
      header.timestamp = seq * 960u;
      stats->IncomingPacket(header, 172, false);
    }
    // Ties the RTP timestamp of the packets just counted to the current clock time, so that the
    // sender report can relate the two.
    sender.SetLastRtpTime(seq * 960u, clock.TimeInMilliseconds(), 111);
    feedback.packets_sent = seq;
    sender.SendRTCP(feedback, webrtc::kRtcpReport);
    clock.AdvanceTimeMicroseconds(20000);
  }
  SessionAllocations(state, before);
  state.counters["bytes/report"] =
      benchmark::Counter(static_cast<double>(transport.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RtcpSenderReport);

#ifdef ZP_HAVE_GST_RTPSESSION
// An rtpsession in a playing pipeline, its received RTP going to a fakesink,
// fed through two source pads of our own.
class GstSessionRig {
 public:
  // ok_ is set only at the very end. If an element is missing, the constructor returns early with
  // both pads still null, so callers must check ok() before pushing. gst_init may be called again
  // for each rig.
  GstSessionRig() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* session = gst_element_factory_make("rtpsession", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (session == nullptr || sink == nullptr) return;
    // With sync off the sink does not wait for buffer times. With async off it reaches PLAYING
    // without a first buffer; otherwise the unbounded wait in gst_element_get_state below would
    // never end, as nothing has been pushed yet.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), session, sink, nullptr);
    // Requesting this pad makes the session create recv_rtp_src, so the lookup of that pad has to
    // come after it.
    GstPad* rtp_sink = gst_element_request_pad_simple(session, "recv_rtp_sink");
    GstPad* rtcp_sink = gst_element_request_pad_simple(session, "recv_rtcp_sink");
    GstPad* rtp_out = gst_element_get_static_pad(session, "recv_rtp_src");
    GstPad* sink_in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(rtp_out, sink_in);
    rtp_ = gst_pad_new("rtp", GST_PAD_SRC);
    rtcp_ = gst_pad_new("rtcp", GST_PAD_SRC);
    // These pads belong to no element, so no state change activates them, and an inactive pad
    // refuses data.
    gst_pad_set_active(rtp_, TRUE);
    gst_pad_set_active(rtcp_, TRUE);
    gst_pad_link(rtp_, rtp_sink);
    gst_pad_link(rtcp_, rtcp_sink);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    gst_element_get_state(pipeline_, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    // The payload number matches byte 1 of the RTP packets, and the clock rate tells the session
    // how to read their timestamps.
    Start(rtp_, "application/x-rtp,media=(string)audio,clock-rate=(int)48000,encoding-name=(string)OPUS,payload=(int)111");
    Start(rtcp_, "application/x-rtcp");
    // Drops only the references obtained from the two elements; the rig's own two pads are kept
    // for pushing and released in the destructor.
    for (GstPad* pad : {rtp_sink, rtcp_sink, rtp_out, sink_in}) gst_object_unref(pad);
    ok_ = true;
  }
  ~GstSessionRig() {
    if (!ok_) return;
    // The pipeline must be brought to the NULL state before its last reference goes, so that its
    // elements have stopped.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(rtp_);
    gst_object_unref(rtcp_);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return ok_; }
  GstFlowReturn PushRtp(const uint8_t* data, size_t size) { return Push(rtp_, data, size); }
  GstFlowReturn PushRtcp(const uint8_t* data, size_t size) { return Push(rtcp_, data, size); }

 private:
  // Must run once per pad before the first buffer, in this order: stream start, caps, segment.
  // Each pushed event is consumed by the call, while the caps stay ours and are released here.
  static void Start(GstPad* pad, const char* caps_text) {
    gst_pad_push_event(pad, gst_event_new_stream_start("bench"));
    GstCaps* caps = gst_caps_from_string(caps_text);
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
  }
  // Copies the data into a new buffer, so the caller may change its packet for the next round.
  // gst_pad_push takes the buffer over whatever it returns, so it must not be released here.
  static GstFlowReturn Push(GstPad* pad, const uint8_t* data, size_t size) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, data, size);
    return gst_pad_push(pad, buffer);
  }

  GstElement* pipeline_ = nullptr;
  GstPad* rtp_ = nullptr;
  GstPad* rtcp_ = nullptr;
  bool ok_ = false;
};

void BM_GstRtpSessionRecvRtp(benchmark::State& state) {
  GstSessionRig rig;
  if (!rig.ok()) {
    state.SkipWithError("no rtpsession element (gstreamer1.0-plugins-good)");
    return;
  }
  // The same 172-byte packet as BM_ReceiveStatisticsPacket.
  std::vector<uint8_t> packet(172, 0);
  packet[0] = 0x80;
  packet[1] = 111;
  packet[8] = 0x22;
  packet[9] = 0x22;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    ++seq;
    timestamp += 960;
    // RTP fields are big-endian, so the high byte goes first. The shifts for the timestamp are 24,
    // 16, 8 and 0: 960 becomes 00 00 03 C0.
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    if (rig.PushRtp(packet.data(), packet.size()) != GST_FLOW_OK) {
      state.SkipWithError("rtpsession refused an RTP packet");
      break;
    }
  }
  SessionAllocations(state, before);
}
BENCHMARK(BM_GstRtpSessionRecvRtp);

void BM_GstRtpSessionRecvRtcp(benchmark::State& state) {
  GstSessionRig rig;
  if (!rig.ok()) {
    state.SkipWithError("no rtpsession element (gstreamer1.0-plugins-good)");
    return;
  }
  // Used only to stamp the packet while it is built. The same bytes are then pushed in each
  // iteration, and this clock does not drive the session.
  webrtc::SimulatedClock clock(1700000000000000);
  const std::vector<uint8_t> packet = BenchCompound(clock, kBenchRemote, kBenchLocal);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    if (rig.PushRtcp(packet.data(), packet.size()) != GST_FLOW_OK) {
      state.SkipWithError("rtpsession refused an RTCP packet");
      break;
    }
  }
  SessionAllocations(state, before);
}
BENCHMARK(BM_GstRtpSessionRecvRtcp);
#endif

}  // namespace

BENCHMARK_MAIN();
