// Data-channel messages end to end: 200-byte and 2 KiB messages, plain and
// compressed (the plain long message, 2000 bytes, is longer than one packet
// of the path: its data stream cuts it into pieces that each fit a packet,
// and the receiving stream joins them), sent on a published local channel
// (its main-queue send), through the data stream manager, the data-stream transport and a pair of
// multipath sessions joined on the simulated network (1 ms each way), to the
// subscribed remote channel's observer. Anchors: usrsctp sending the same
// ordered messages between two in-memory (AF_CONN) endpoints, and zlib
// compressing and inflating the same payloads alone. Rows run either with
// the transport's default packet size (1000 bytes) or with the messaging
// client's own settings (800 bytes, searched up to 1350); each starts after
// unmeasured batches.
//
// Counters: msgs_per_s, packets_per_msg and back_per_msg (datagrams per
// message from the sender and from the receiver), and for the compressed runs zlib_ns_per_msg (the
// anchor's cost measured in the same run) and codec_ns_per_msg (the
// channel's own deflater and inflater alone, timed the same way).
//
// Run: scripts/setup-bench, then bench_data_channel
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <ctime>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/handshake_rig.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "commons/compression.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/data_channel/message_compression.h"
#include "rtc/media_transport/vos_data_stream_transport.h"
#include "usrsctp_pair.h"

namespace {

namespace sctp = zorva::bench::sctp;

using namespace zorva;
using rtc::data_channel::DataChannelManager;
using rtc::data_channel::DataStreamManager;
using rtc::data_channel::LocalDataChannelImpl;

constexpr int kBatch = 32;

std::string benchPayload(size_t length) {
  // Text-like: what a compressed channel is for.
  static const char kWords[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod ";
  std::string out;
  while (out.size() < length) out += kWords;
  out.resize(length);
  return out;
}

class BenchSessionEnd : public nyt::SessionBuilderVisitor, public nyt::SessionVisitor {
 public:
  void OnSessionCreated(std::unique_ptr<nyt::Session>& session, const std::string&) override {
    nyt::Session* s = session.release();
    sessions.push_back(s);
    s->SetVisitor(this);
  }
  void OnConnectFailed(const nyt::Endpoint&, uint16_t, uint64_t) override {}
  void OnIncomingStream(nyt::StreamBase* stream) override {
    nyt::MediaStreamMeta meta;
    if (transport != nullptr && meta.Parse(stream->GetMeta())) transport->acceptStream(stream, meta);
  }
  void OnIncomingStreamClosed(nyt::StreamBase* stream, uint16_t error, const std::string&) override {
    if (transport != nullptr) transport->onStreamClosed(stream, error);
  }
  void OnOutgoingStreamClosed(nyt::StreamBase* stream, uint16_t error, const std::string&) override {
    if (transport != nullptr) transport->onOutgoingStreamClosed(stream, error);
  }
  std::vector<nyt::Session*> sessions;
  rtc::VosDataStreamTransport* transport = nullptr;
  nyt::SessionBuilder* builder = nullptr;
};

class BenchSink : public rtc::data_channel::IDataStreamSink {
 public:
  int publish(const rtc::DataStreamConfig& c) override { return transport->publish(c, 1000, 10); }
  int unpublish(int32_t id) override { return transport->unpublish(id); }
  int send(int32_t id, const rtc::DataStreamFrame& f, uint32_t* seq) override { return transport->send(id, f, seq); }
  rtc::VosDataStreamTransport* transport = nullptr;
};

class BenchCounter : public rtc::IDataChannelObserver {
 public:
  void onRemoteDataChannelAdded(rtc::IRemoteDataChannel*) override {}
  void onRemoteDataChannelRemoved(rtc::IRemoteDataChannel*) override {}
  void onDataChannelMessage(const rtc::UserDataChannelInfo&, const util::AString& payload) override {
    ++received;
    bytes += payload->length();
  }
  void onRemoteDataChannelsUpdated(const rtc::UserDataChannelInfo*, size_t, const rtc::UserDataChannelInfo*,
                                   size_t) override {}
  uint64_t received = 0;
  uint64_t bytes = 0;
};

// One sending and one receiving user on a session pair.
struct BenchPair {
  // clientPacketSizes: the messaging client's own packet settings (start
  // at 800 bytes and search up to 1350, as its default parameters say);
  // otherwise the transport's default of 1000 bytes throughout.
  explicit BenchPair(bool clientPacketSizes = false)
      : platform(nyt::sim::SimPlatformOptions::HostMode(3)),
        net(platform, 3),
        clock([this] { return static_cast<uint64_t>(platform.now() / 1000); }),
        aliceStreams(aliceSink, {}, {}, nullptr, nullptr),
        aliceTransport(nullptr, 501, "alice", clock),
        bobStreams(bobSink, {}, {}, nullptr, nullptr),
        bobTransport(&bobStreams, 502, "bob", clock) {
    platform.AddRef();
    nyt::sim::LinkConfig link;
    link.delay = 1000;
    nyt::sim::SimHost* ha = net.AddHost({ea});
    nyt::sim::SimHost* hb = net.AddHost({eb});
    net.SetLink(ea, eb, link);
    net.SetLink(eb, ea, link);
    config.crypto_config = nyt::testing::HsCryptoConfig(nyt::kTagAESG, nyt::kTagP256).crypto_config;
    if (clientPacketSizes) {
      config.max_packet_size = 800;
      config.mtu_discover_target = 1350;
      config.enable_mtu_discovery = true;
    }
    a.builder = make(ha, &a);
    b.builder = make(hb, &b);
    aliceSink.transport = &aliceTransport;
    bobSink.transport = &bobTransport;
    auto timers = [this](std::function<void(uint64_t)> cb, uint32_t intervalMs) {
      return std::unique_ptr<rtc::VosDataStreamTimer>(new BenchTimer(platform, std::move(cb), intervalMs));
    };
    aliceTransport.setTimerFactoryForTest(timers);
    bobTransport.setTimerFactoryForTest(timers);
    a.transport = &aliceTransport;
    b.transport = &bobTransport;
    a.builder->Connect(eb, {});
    ok = platform.RunUntil([this] { return !a.sessions.empty() && !b.sessions.empty(); }, platform.now() + 5000000);
    if (!ok) return;
    aliceTransport.setSession(a.sessions[0]);
    bobTransport.setSession(b.sessions[0]);
    alice.setStreamManager(&aliceStreams);
    bob.setStreamManager(&bobStreams);
    bob.registerObserver(&counter);
  }
  ~BenchPair() {
    alice.releaseAll();
    bob.releaseAll();
    alice.setStreamManager(nullptr);
    bob.setStreamManager(nullptr);
    a.transport = b.transport = nullptr;
    aliceTransport.setSession(nullptr);
    bobTransport.setSession(nullptr);
    for (BenchSessionEnd* end : {&a, &b}) {
      for (nyt::Session* s : end->sessions) s->Release();
      end->sessions.clear();
    }
    platform.RunFor(100000);
    for (BenchSessionEnd* end : {&a, &b}) end->builder->Destroy();
    platform.RunFor(100000);
  }

  // A periodic timer on the simulated clock.
  class BenchTimer : public rtc::VosDataStreamTimer {
   public:
    BenchTimer(nyt::sim::SimPlatform& p, std::function<void(uint64_t)> cb, uint32_t ms)
        : platform_(p), cb_(std::move(cb)), us_(int64_t{ms} * 1000) {
      arm();
    }

   private:
    void arm() {
      std::weak_ptr<int> alive = token_;
      platform_.Schedule(platform_.now() + us_, [this, alive] {
        if (alive.expired()) return;
        arm();
        cb_(static_cast<uint64_t>(platform_.now() / 1000));
      });
    }
    nyt::sim::SimPlatform& platform_;
    std::function<void(uint64_t)> cb_;
    int64_t us_;
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
  };

  nyt::SessionBuilder* make(nyt::sim::SimHost* host, nyt::SessionBuilderVisitor* visitor) {
    std::unique_ptr<nyt::Platform> p(&platform);
    std::unique_ptr<nyt::PacketTransport> transport(host);
    platform.AddRef();
    nyt::SessionBuilder* built = nyt::CreateSessionBuilder(p, transport, &factory, visitor, &config, nullptr,
                                                           nullptr, nullptr, nullptr, 0);
    p.release();
    transport.release();
    return built;
  }

  nyt::sim::SimPlatform platform;
  nyt::sim::SimNet net;
  nyt::Endpoint ea = nyt::Endpoint::FromName(61), eb = nyt::Endpoint::FromName(62);
  nyt::MediaStreamFactory factory;
  nyt::NytConfig config;
  BenchSessionEnd a, b;
  rtc::DataStreamTickClock clock;
  BenchSink aliceSink, bobSink;
  DataStreamManager aliceStreams;
  rtc::VosDataStreamTransport aliceTransport;
  DataStreamManager bobStreams;
  rtc::VosDataStreamTransport bobTransport;
  DataChannelManager alice, bob;
  BenchCounter counter;
  bool ok = false;
};

int64_t benchThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// zlib alone on the same payload: deflate (default level) and inflate. CPU
// time of the thread, as the message rate is measured, and the best of five
// batches, so that a loaded machine does not flatter the channel.
double zlibNsPerMessage(const std::string& payload) {
  std::vector<uint8_t> packed(compressBound(payload.size())), unpacked(payload.size());
  const int rounds = 400;
  double best = 0;
  for (int batch = 0; batch < 5; ++batch) {
    const int64_t start = benchThreadCpuNs();
    for (int i = 0; i < rounds; ++i) {
      uLongf packedLength = packed.size();
      compress(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
      uLongf unpackedLength = unpacked.size();
      uncompress(unpacked.data(), &unpackedLength, packed.data(), packedLength);
      benchmark::DoNotOptimize(unpacked.data());
    }
    const double ns = static_cast<double>(benchThreadCpuNs() - start) / rounds;
    if (batch == 0 || ns < best) best = ns;
  }
  return best;
}

// The channel's own codec alone on the same payload, timed as the anchor:
// what of the compressed path is compression, the rest being the path a
// plain message takes too.
double channelCodecNsPerMessage(const std::string& payload) {
  rtc::data_channel::MessageDeflater deflater;
  zorva::commons::ZlibInflater inflater;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  const int rounds = 400;
  double best = 0;
  for (int batch = 0; batch < 5; ++batch) {
    const int64_t start = benchThreadCpuNs();
    for (int i = 0; i < rounds; ++i) {
      nyt::BufferSlice packed;
      deflater.compress(bytes, payload.size(), packed);
      std::string_view out;
      inflater.uncompress(packed.data(), packed.length(), out);
      benchmark::DoNotOptimize(out.data());
    }
    const double ns = static_cast<double>(benchThreadCpuNs() - start) / rounds;
    if (batch == 0 || ns < best) best = ns;
  }
  return best;
}

void BM_DataChannelMessage(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const bool compressed = state.range(1) != 0;
  BenchPair pair(state.range(2) != 0);
  if (!pair.ok) {
    state.SkipWithError("sessions did not come up");
    return;
  }
  rtc::DataChannelConfig config;
  config.ordered = true;
  config.channelId = 0;
  config.compressionLength = compressed ? 1 : 0;
  zorva_refptr<rtc::ILocalDataChannel> counted(rtc::data_channel::newLocalDataChannel(config));
  auto* channel = dynamic_cast<LocalDataChannelImpl*>(counted.get());
  if (pair.alice.publish(channel) != 0 || pair.bob.subscribe("alice", 0) != 0) {
    state.SkipWithError("publish or subscribe failed");
    return;
  }
  const std::string payload = benchPayload(length);
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  uint64_t sent = 0;
  // Unmeasured batches first: the packet-size search (when on) and the
  // congestion window settle before the clock starts.
  for (int warm = 0; warm < 20; ++warm) {
    for (int i = 0; i < kBatch; ++i) channel->sendOnMain(bytes, payload.size(), 0);
    sent += kBatch;
    if (!pair.platform.RunUntil([&] { return pair.counter.received >= sent; }, pair.platform.now() + 5000000)) {
      state.SkipWithError("warm-up messages did not arrive");
      return;
    }
  }
  const uint64_t warmed = sent;
  const uint64_t forwardBefore = pair.net.Counters(pair.ea, pair.eb).offered;
  const uint64_t backBefore = pair.net.Counters(pair.eb, pair.ea).offered;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (channel->sendOnMain(bytes, payload.size(), 0) != 0) {
        state.SkipWithError("send refused");
        return;
      }
    }
    sent += kBatch;
    if (!pair.platform.RunUntil([&] { return pair.counter.received >= sent; }, pair.platform.now() + 5000000)) {
      state.SkipWithError("messages did not arrive");
      return;
    }
  }
  sent -= warmed;
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  // Datagrams per message each way: data (with the acknowledgements that
  // ride along) and what the receiver sends back.
  if (sent != 0) {
    state.counters["packets_per_msg"] =
        static_cast<double>(pair.net.Counters(pair.ea, pair.eb).offered - forwardBefore) / static_cast<double>(sent);
    state.counters["back_per_msg"] =
        static_cast<double>(pair.net.Counters(pair.eb, pair.ea).offered - backBefore) / static_cast<double>(sent);
  }
  if (compressed) {
    state.counters["zlib_ns_per_msg"] = zlibNsPerMessage(payload);
    state.counters["codec_ns_per_msg"] = channelCodecNsPerMessage(payload);
  }
  pair.alice.unpublish(channel);
}
// Third argument: 1 runs the messaging client's own packet sizes.
BENCHMARK(BM_DataChannelMessage)
    ->Args({200, 0, 0})
    ->Args({200, 1, 0})
    ->Args({2000, 0, 0})
    ->Args({2048, 1, 0})
    ->Args({200, 0, 1})
    ->Args({2000, 0, 1})
    ->Args({2048, 1, 1});

// ---- anchor: usrsctp, ordered and reliable ---------------------------------------------

void BM_UsrsctpMessage(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  sctp::initOnce(false);
  sctp::Pair pair;
  if (!pair.open(5101)) {
    state.SkipWithError("usrsctp association did not come up");
    return;
  }
  struct socket* client = pair.client;
  struct socket* server = pair.server;
  const std::string payload = benchPayload(length);
  std::vector<uint8_t> received(1 << 16);
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  uint64_t sent = 0, got = 0;
  auto drain = [&] {
    for (;;) {
      sctp_rcvinfo info{};
      socklen_t infoLength = sizeof(info);
      socklen_t fromLength = 0;
      unsigned int infoType = 0;
      int flags = 0;
      const ssize_t n = usrsctp_recvv(server, received.data(), received.size(), nullptr, &fromLength, &info,
                                      &infoLength, &infoType, &flags);
      if (n <= 0) break;
      if ((flags & MSG_EOR) != 0) ++got;
    }
  };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (usrsctp_sendv(client, payload.data(), payload.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA,
                           0) < 0) {
        sctp::pump();
        drain();
        usrsctp_handle_timers(1);
      }
      ++sent;
    }
    // Like the channel run, the batch is delivered before the next.
    for (int guard = 0; got < sent && guard < 1000; ++guard) {
      sctp::pump();
      drain();
      if (got < sent) usrsctp_handle_timers(1);
    }
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["delivered_share"] = sent == 0 ? 0 : static_cast<double>(got) / static_cast<double>(sent);
  pair.close();
  sctp::pump();
}
BENCHMARK(BM_UsrsctpMessage)->Arg(200)->Arg(2000)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
