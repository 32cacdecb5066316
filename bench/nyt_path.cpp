// One path's per-datagram work: receiving a sealed 1200-byte packet (open,
// pre-check, tracker, ack bookkeeping, dispatch to a counting visitor) and
// sending one (stream frame add, serialisation, seal, route). Beside them
// the anchor: OpenSSL EVP AES-128-GCM seal and open of the same bytes. Last,
// the SimNet bulk scenario (10 Mbit/s, 30 ms, 1% loss, 10 MB, CUBIC) prints
// its completion time and goodput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "nyt/base/data_writer.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/path_rig.h"

namespace zorva::nyt::sim {
namespace {

constexpr uint32_t kBenchPayload = 1200 - 22 - 12;  // a 1200-byte datagram with the 12-byte tag
constexpr size_t kBenchBatch = 4096;

// A transport that takes every datagram and drops it.
class BenchDiscardTransport : public PacketTransport {
 public:
  void SetVisitor(PacketVisitor*) override {}
  bool SendPacket(const Endpoint&, const Endpoint&, BufferChain) override {
    ++sent;
    return true;
  }
  bool SendPacketDefault(const Endpoint&, BufferChain) override {
    ++sent;
    return true;
  }
  uint64_t sent = 0;
};

class BenchCountingVisitor : public PathVisitor {
 public:
  void OnStreamFramesReceived(Path*, const StreamFrame& frame, bool) override { bytes += frame.payload.total_length(); }
  uint64_t bytes = 0;
};

struct BenchPath {
  explicit BenchPath(SimPlatform& platform, BenchCountingVisitor* visitor, bool receiver) {
    transport = new BenchDiscardTransport();
    transport->AddRef();
    CrypterPair client, server;
    MakeAesgPairs(&client, &server);
    auto cipher = std::make_unique<CrypterPair>();
    CrypterPair& keys = receiver ? server : client;
    cipher->encrypter = std::move(keys.encrypter);
    cipher->decrypter = std::move(keys.decrypter);
    PathParams params;
    params.self_initial_sequence = PacketNumber::FromWire(receiver ? 5000 : 1000);
    params.peer_initial_sequence = PacketNumber::FromWire(receiver ? 1000 : 5000);
    params.initial_rtt = 30000;
    params.connection_id = 77;
    NytConfig config;
    config.max_packet_size = 1452;
    // A window larger than a batch and no pacing: every frame of the send
    // benchmark leaves at once as its own packet, none is refused.
    config.congestion_control_type = kCubicBytes;
    config.initial_congestion_window_in_packets = 2 * kBenchBatch;
    config.pacing_granularity = TimeDelta::Infinite();
    path = CreatePath(&platform, params,
                      std::make_unique<PathRoute>(transport, Endpoint::FromName(receiver ? 2 : 1),
                                                  Endpoint::FromName(receiver ? 1 : 2)),
                      std::move(cipher), visitor, std::make_shared<PathHandle>(), nullptr, &config, platform.now());
  }
  ~BenchPath() {
    path->Delete();
    transport->Release();
  }
  BenchDiscardTransport* transport;
  Path* path;
};

// Sealed datagrams as path a would send them, numbered from `first`.
std::vector<std::vector<uint8_t>> BenchSealedBatch(uint32_t first) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(kBenchBatch);
  for (size_t i = 0; i < kBenchBatch; ++i) {
    const uint32_t n = first + static_cast<uint32_t>(i);
    DataPacket packet(n, 1452);
    packet.SetConnectionId(77);
    packet.SetConnectionPacketNumber(PacketNumber::FromWire(n));
    packet.AddStreamFrame(PathRig::Frame(n, kBenchPayload));
    out.push_back(PathRig::Seal(true, packet));
  }
  return out;
}

void BM_PathReceive1200(benchmark::State& state) {
  SimPlatform platform;
  platform.AddRef();
  BenchCountingVisitor visitor;
  const std::vector<std::vector<uint8_t>> batch = BenchSealedBatch(1000);
  std::unique_ptr<BenchPath> receiver;
  std::vector<BufferSlice> copies(kBenchBatch);
  size_t i = kBenchBatch;
  const Endpoint local = Endpoint::FromName(2), remote = Endpoint::FromName(1);
  for (auto _ : state) {
    if (i == kBenchBatch) {
      // A fresh path and fresh copies: each datagram is opened in place once.
      state.PauseTiming();
      receiver.reset();
      receiver = std::make_unique<BenchPath>(platform, &visitor, true);
      for (size_t k = 0; k < kBenchBatch; ++k) copies[k] = PathRig::Slice(batch[k]);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(receiver->path->ProcessDatagram(local, remote, copies[i]));
    ++i;
  }
  if (visitor.bytes == 0) state.SkipWithError("nothing delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1200);
}
BENCHMARK(BM_PathReceive1200);

// An ack from the peer of what the sender sent since `*from`, sealed as the
// peer would send it, numbered `number`; `*from` moves past it.
BufferSlice BenchAckOfInFlight(const Path& sender, PacketNumber* from, uint32_t number, int64_t now) {
  if (!from->IsInitialized()) *from = sender.unacked().least_unacked();
  PacketNumberQueue set;
  set.AddRange(*from, sender.unacked().largest_sent().Next());
  *from = sender.unacked().largest_sent().Next();
  AckFrame ack;
  ack.Build(ReceivedPacketTimes(), now, now, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
  std::vector<uint8_t> bytes(ack.SerializedLength());
  DataWriter w(bytes.data(), bytes.size());
  ack.Write(w);
  DataPacket packet(number, 1452);
  packet.SetConnectionId(77);
  packet.SetConnectionPacketNumber(PacketNumber::FromWire(number));
  packet.AddAckBytes(bytes.data(), bytes.size());
  return PathRig::Slice(PathRig::Seal(false, packet));
}

// One path for the whole run; every 256 frames the peer acknowledges what is
// in flight and 10 ms pass (outside the timing), so that sent packets go
// back to the pool and old slots leave as on a path that hears acks.
void BM_PathSend1200(benchmark::State& state) {
  constexpr size_t kAckEvery = 256;
  SimPlatform platform;
  platform.AddRef();
  BenchCountingVisitor visitor;
  BenchPath sender(platform, &visitor, false);
  std::vector<uint8_t> payload(kBenchPayload, 0x42);
  const BufferSlice slice(BufferBlock::CreateFrom(payload.data(), kBenchPayload));
  const Endpoint local = Endpoint::FromName(1), remote = Endpoint::FromName(2);
  uint32_t ack_number = 5000;
  PacketNumber ack_from;
  size_t i = 0;
  for (auto _ : state) {
    if (++i == kAckEvery) {
      state.PauseTiming();
      sender.path->ProcessDatagram(local, remote, BenchAckOfInFlight(*sender.path, &ack_from, ack_number++, platform.now()));
      // 10 ms per round (about 250 Mbit/s): the path's periodic work runs
      // and drops settled packets older than its in-flight expiry, as on a
      // live path.
      platform.RunFor(10000);
      i = 0;
      state.ResumeTiming();
    }
    StreamFrame frame;
    frame.stream_id = 3;
    frame.payload.PushBack(slice);
    benchmark::DoNotOptimize(sender.path->SendStreamFrame(platform.now(), std::move(frame), false));
  }
  if (sender.transport->sent < static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("frames refused: the window or the pacer held them");
  }
  if (sender.path->unacked().bytes_in_flight() > kAckEvery * 1300) state.SkipWithError("acks not taken");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1200);
}
BENCHMARK(BM_PathSend1200);

void BenchEvp(benchmark::State& state, bool seal) {
  unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char iv[12] = {0};
  std::vector<unsigned char> in(1200, 0x42), out(1200 + 16);
  unsigned char tag[16] = {0};
  const std::vector<unsigned char> header(12, 0x01);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (seal) {
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  } else {
    // A valid tag for the bytes, so that every open succeeds.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    int len = 0, fin = 0;
    EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), 12);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 1188);
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    in.assign(out.begin(), out.begin() + 1188);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  }
  for (auto _ : state) {
    int len = 0, fin = 0;
    if (seal) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), 12);
      EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 1188);
      EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 1188);
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), 12);
      EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), 1188);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + len, &fin));
    }
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1200);
}
void BM_EvpAes128GcmOpen1200(benchmark::State& state) { BenchEvp(state, false); }
void BM_EvpAes128GcmSeal1200(benchmark::State& state) { BenchEvp(state, true); }
BENCHMARK(BM_EvpAes128GcmOpen1200);
BENCHMARK(BM_EvpAes128GcmSeal1200);

// The bulk scenario on virtual time; prints once.
void BenchBulkScenario() {
  const PathBulkResult r = RunPathBulk(false, 0.01);
  std::printf("SimNet bulk (10 Mbit/s, 30 ms, 1%% loss, 10 MB, CUBIC): %s in %.2f s, goodput %.2f Mbit/s (%.1f%% of "
              "the bottleneck)\n",
              r.done ? "done" : "NOT done", static_cast<double>(r.elapsed) / 1e6, r.goodput / 1e6, r.goodput / 1e5);
}

}  // namespace
}  // namespace zorva::nyt::sim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zorva::nyt::sim::BenchBulkScenario();
  return 0;
}
