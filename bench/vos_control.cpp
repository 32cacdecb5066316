// The multipath client's control stream on the receive path: keep-alive
// answers (VosPong1 with its option maps and eight user values) and downlink
// information (eight users) alternating, split into slices at seeded
// boundaries and fed through the channel's reassembly, framing and dispatch
// into doubles of the client and the call. Beside it, protobuf-c unpacking
// length-delimited messages with the same fields from one buffer. Both
// report allocations per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench/vos_control.pb-c.h"
#include "base/xpal_wrappers.h"
#include "fakes/vos_control_doubles.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

using namespace zorva;  // NOLINT: the channel and its doubles

constexpr int kCtlFrames = 256;
constexpr uint32_t kCtlUsers = 8;

rtc::protocol::VosPong1 ctlPong(int i) {
  rtc::protocol::VosPong1 m;
  m.cid = 123456;
  m.uid = 987654;
  m.seq = static_cast<uint16_t>(i);
  m.sync = 7;
  m.optionsA = {{28, 1000u + i}, {30, 990u + i}, {32, 1000u}};
  m.optionsB = {{29, 2000u + i}, {31, 1990u}, {33, 2000u}};
  m.time1 = 111111;
  m.time2 = 222222;
  for (uint32_t u = 0; u < kCtlUsers; ++u) m.userValues[1000 + u] = static_cast<uint16_t>(u);
  return m;
}

rtc::protocol::VosDownlinkInfo ctlDownlink() {
  rtc::protocol::VosDownlinkInfo m;
  m.bandwidthEstimation = 2500;
  m.queuingMs = 30;
  m.maxLevel = 5;
  for (uint32_t u = 0; u < kCtlUsers; ++u) {
    m.users[1000 + u] = {300 + u, static_cast<int8_t>(u % 6)};
  }
  return m;
}

// The call double without its records, which would grow with every frame.
class CtlBenchCall : public testing::ControlCallDouble {
 public:
  void downlinkInfo(const rtc::DownlinkInfoSummary& s) override { entries += s.entryCount; }
  void updateRtt(uint32_t) override {}
  uint64_t entries = 0;
};

// The whole stream, and its slices at seeded boundaries.
struct CtlStream {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> slices;
};

CtlStream ctlStream() {
  CtlStream s;
  const auto down = testing::frameOf(ctlDownlink());
  for (int i = 0; i < kCtlFrames; ++i) {
    s.bytes += (i % 2) ? down : testing::frameOf(ctlPong(i));
  }
  std::mt19937 rng(20260115);
  std::uniform_int_distribution<size_t> cut(1, 300);
  for (size_t pos = 0; pos < s.bytes.size();) {
    const size_t n = std::min(cut(rng), s.bytes.size() - pos);
    s.slices.emplace_back(pos, n);
    pos += n;
  }
  return s;
}

void BM_ControlStreamFrames(benchmark::State& state) {
  static const bool ready = [] {
    xpal_vclock_enable(1000, 1700000000000);
    return xpal_main_get() > 0;
  }();
  if (!ready) {
    state.SkipWithError("no main queue");
    return;
  }
  const CtlStream stream = ctlStream();
  CtlBenchCall call;
  call.bools["rtc.vos_nyt_use_old_sync"] = true;
  testing::ControlClientDouble client;
  testing::ControlSessionDouble session;
  testing::ControlStreamDouble incoming(1);
  std::unique_ptr<rtc::RexferStats> stats;
  // The statistics' timer belongs to the main queue; the virtual clock
  // never moves, so it never fires while the loop runs.
  base::callOnQueue(xpal_mpq_main(), 0, "bench",
                    [&](uint64_t, void*) { stats = std::make_unique<rtc::RexferStats>(0); });
  {
    rtc::VosControlChannel channel(client, *stats, {}, call);
    channel.setSession(&session);
    channel.onIncomingStream(incoming, rtc::VosControlChannel::kControlStreamType);
    const auto* base = reinterpret_cast<const uint8_t*>(stream.bytes.data());
    // One pass to size the reused buffers.
    for (const auto& [pos, n] : stream.slices) incoming.reader(base + pos, n);
    const uint64_t before = benchAllocations();
    for (auto _ : state) {
      for (const auto& [pos, n] : stream.slices) incoming.reader(base + pos, n);
    }
    const double frames = static_cast<double>(state.iterations()) * kCtlFrames;
    state.counters["allocs/frame"] = (benchAllocations() - before) / frames;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
  }
  base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { stats.reset(); });
}
BENCHMARK(BM_ControlStreamFrames);

void BM_ProtobufCDelimited(benchmark::State& state) {
  // The same messages, each behind a varint length, in one buffer.
  std::vector<uint8_t> buf;
  auto append = [&](const ProtobufCMessage* m) {
    const size_t n = protobuf_c_message_get_packed_size(m);
    for (size_t v = n; ; v >>= 7) {
      buf.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    const size_t at = buf.size();
    buf.resize(at + n);
    protobuf_c_message_pack(m, buf.data() + at);
  };
  for (int i = 0; i < kCtlFrames; ++i) {
    if (i % 2) {
      const auto src = ctlDownlink();
      Zpbenchctl__CtlDownlink m = ZPBENCHCTL__CTL_DOWNLINK__INIT;
      std::vector<Zpbenchctl__CtlDownlinkUser> users(src.users.size());
      std::vector<Zpbenchctl__CtlDownlinkUser*> ptrs;
      size_t k = 0;
      for (const auto& [uid, u] : src.users) {
        users[k] = ZPBENCHCTL__CTL_DOWNLINK_USER__INIT;
        users[k].uid = uid;
        users[k].expected_bitrate = u.expectedBitrate;
        users[k].current_level = u.currentLevel;
        ptrs.push_back(&users[k++]);
      }
      m.bandwidth_estimation = src.bandwidthEstimation;
      m.queuing_ms = src.queuingMs;
      m.max_level = src.maxLevel;
      m.n_users = ptrs.size();
      m.users = ptrs.data();
      append(&m.base);
    } else {
      const auto src = ctlPong(i);
      Zpbenchctl__CtlPong m = ZPBENCHCTL__CTL_PONG__INIT;
      std::vector<Zpbenchctl__CtlOption> a, b;
      std::vector<Zpbenchctl__CtlOption*> pa, pb;
      a.reserve(3);
      b.reserve(3);
      for (const auto& [key, value] : src.optionsA) {
        a.push_back(ZPBENCHCTL__CTL_OPTION__INIT);
        a.back().key = key;
        a.back().value = value;
        pa.push_back(&a.back());
      }
      for (const auto& [key, value] : src.optionsB) {
        b.push_back(ZPBENCHCTL__CTL_OPTION__INIT);
        b.back().key = key;
        b.back().value = value;
        pb.push_back(&b.back());
      }
      std::vector<Zpbenchctl__CtlUserValue> uv;
      std::vector<Zpbenchctl__CtlUserValue*> puv;
      uv.reserve(src.userValues.size());
      for (const auto& [uid, value] : src.userValues) {
        uv.push_back(ZPBENCHCTL__CTL_USER_VALUE__INIT);
        uv.back().uid = uid;
        uv.back().value = value;
        puv.push_back(&uv.back());
      }
      m.cid = src.cid;
      m.uid = src.uid;
      m.seq = src.seq;
      m.sync = src.sync;
      m.n_options_a = pa.size();
      m.options_a = pa.data();
      m.n_options_b = pb.size();
      m.options_b = pb.data();
      m.time1 = src.time1;
      m.time2 = src.time2;
      m.n_user_values = puv.size();
      m.user_values = puv.data();
      append(&m.base);
    }
  }
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    size_t pos = 0;
    for (int i = 0; i < kCtlFrames; ++i) {
      size_t n = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t byte = buf[pos++];
        n |= static_cast<size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
      ProtobufCMessage* m =
          (i % 2) ? &zpbenchctl__ctl_downlink__unpack(nullptr, n, buf.data() + pos)->base
                  : &zpbenchctl__ctl_pong__unpack(nullptr, n, buf.data() + pos)->base;
      benchmark::DoNotOptimize(m);
      protobuf_c_message_free_unpacked(m, nullptr);
      pos += n;
    }
  }
  const double frames = static_cast<double>(state.iterations()) * kCtlFrames;
  state.counters["allocs/frame"] = (benchAllocations() - before) / frames;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_ProtobufCDelimited);

}  // namespace

BENCHMARK_MAIN();
