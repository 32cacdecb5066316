// The stream manager's per-packet path: BM_StreamManagerOnAudioPacket hands
// packets of 8 users in steady state (every user's track made before timing)
// through onAudioPacket to their tracks and a destination that accepts them,
// and counts the allocations of the calling thread per packet.
// BM_GstRtpSsrcDemux routes the same packets, as RTP, through GStreamer's
// rtpssrcdemux to one fakesink per SSRC (scripts/setup-bench; the row
// reports it when the element is missing).
#include <benchmark/benchmark.h>

#ifdef ZP_HAVE_GST_RTP
#include <gst/gst.h>

#include <cstring>
#endif

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_stream_bench_connection.h"
#include "audio/nodes/audio_network_sink.h"
#include "fakes/idle_remote_playback.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"

namespace {

constexpr uint32_t kUsers = 8;
constexpr size_t kPayloadBytes = 100;

// The call's side of the network source: takes every packet.
class AcceptingDestination final : public zorva::audio::IRemotePacketDestination {
 public:
  int deliverPacket(const zorva::rtc::audio_packet_t& packet, uint32_t ssrc) override {
    benchmark::DoNotOptimize(packet.payload.data());
    bytes += packet.payload.size() + ssrc % 2;
    return 0;
  }
  uint64_t bytes = 0;
};

void BM_StreamManagerOnAudioPacket(benchmark::State& state) {
  xpal_main_get();
  {
    BenchConnection connection;
    auto playback = std::make_shared<zorva::testing::IdleRemotePlayback>();
    auto destination = std::make_shared<AcceptingDestination>();
    zorva::rtc::AudioStreamManager::CreationRecord record;
    record.connection = &connection;
    record.playbackFactory = [playback](const std::shared_ptr<zorva::audio::AudioNetworkPlayback>&) {
      return playback;
    };
    record.destinationFactory = [destination](const std::shared_ptr<zorva::audio::AudioNetworkSource>&) {
      return destination;
    };
    auto manager = std::make_unique<zorva::rtc::AudioStreamManager>(std::move(record));
    std::vector<zorva::rtc::audio_packet_t> packets(kUsers);
    for (uint32_t u = 0; u < kUsers; ++u) {
      packets[u].uid = 100 + u;
      packets[u].type = 0;
      packets[u].payload.assign(kPayloadBytes, 'p');
      packets[u].length = kPayloadBytes;
      manager->onAudioPacket(packets[u], 5000 + u);  // makes the user's track
    }
    const uint64_t before = benchThreadAllocations();
    uint32_t i = 0;
    for (auto _ : state) {
      const uint32_t u = i++ % kUsers;
      ++packets[u].seq;
      benchmark::DoNotOptimize(manager->onAudioPacket(packets[u], 5000 + u));
    }
    state.counters["allocs/packet"] =
        static_cast<double>(benchThreadAllocations() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
    manager.reset();
    zorva::service::waitForMainQueueDeletions();
  }
  xpal_main_put();
}
BENCHMARK(BM_StreamManagerOnAudioPacket);

#ifdef ZP_HAVE_GST_RTP
// An rtpssrcdemux in a playing pipeline, fed through a source pad of our
// own; each SSRC's new pad is linked to a fakesink of its own as it comes.
class GstSsrcDemuxRig {
 public:
  GstSsrcDemuxRig() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    demux_ = gst_element_factory_make("rtpssrcdemux", nullptr);
    if (demux_ == nullptr) return;
    gst_bin_add(GST_BIN(pipeline_), demux_);
    g_signal_connect(demux_, "new-ssrc-pad", G_CALLBACK(&GstSsrcDemuxRig::onNewPad), this);
    GstPad* sink = gst_element_get_static_pad(demux_, "sink");
    src_ = gst_pad_new("rtp", GST_PAD_SRC);
    gst_pad_set_active(src_, TRUE);
    gst_pad_link(src_, sink);
    gst_object_unref(sink);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    gst_element_get_state(pipeline_, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    gst_pad_push_event(src_, gst_event_new_stream_start("bench"));
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMU,payload=(int)0");
    gst_pad_push_event(src_, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src_, gst_event_new_segment(&segment));
    ok_ = true;
  }
  ~GstSsrcDemuxRig() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (src_ != nullptr) gst_object_unref(src_);
    gst_object_unref(pipeline_);
  }
  GstSsrcDemuxRig(const GstSsrcDemuxRig&) = delete;
  GstSsrcDemuxRig& operator=(const GstSsrcDemuxRig&) = delete;
  bool ok() const { return ok_ && !failed_; }
  int pads() const { return pads_; }
  // An RTP packet of `payload` bytes: the buffer is the packet's own, as
  // the stream manager's packets bring theirs.
  GstFlowReturn push(uint32_t ssrc, uint16_t seq, uint32_t timestamp, size_t payload) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12 + payload, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    uint8_t* p = map.data;
    p[0] = 0x80;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
      p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
      p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::memset(p + 12, 'p', payload);
    gst_buffer_unmap(buffer, &map);
    return gst_pad_push(src_, buffer);
  }

 private:
  static void onNewPad(GstElement*, guint, GstPad* pad, gpointer self) {
    auto* rig = static_cast<GstSsrcDemuxRig*>(self);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) {
      rig->failed_ = true;
      return;
    }
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(rig->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) rig->failed_ = true;
    gst_object_unref(in);
    ++rig->pads_;
  }

  GstElement* pipeline_ = nullptr;
  GstElement* demux_ = nullptr;
  GstPad* src_ = nullptr;
  int pads_ = 0;
  bool ok_ = false;
  bool failed_ = false;
};

void BM_GstRtpSsrcDemux(benchmark::State& state) {
  GstSsrcDemuxRig rig;
  if (!rig.ok()) {
    state.SkipWithError("no rtpssrcdemux or fakesink element (gstreamer1.0-plugins-good)");
    return;
  }
  std::vector<uint16_t> seq(kUsers, 0);
  for (uint32_t u = 0; u < kUsers; ++u) rig.push(5000 + u, seq[u], 0, kPayloadBytes);  // makes the SSRC's pad
  if (!rig.ok() || rig.pads() != static_cast<int>(kUsers)) {
    state.SkipWithError("rtpssrcdemux made no pad per SSRC");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    const uint32_t u = i++ % kUsers;
    ++seq[u];
    if (rig.push(5000 + u, seq[u], 80u * seq[u], kPayloadBytes) != GST_FLOW_OK) {
      state.SkipWithError("rtpssrcdemux refused a packet");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}
BENCHMARK(BM_GstRtpSsrcDemux);
#endif

}  // namespace

BENCHMARK_MAIN();
