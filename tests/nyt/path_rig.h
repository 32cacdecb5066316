// Two paths over SimNet, one per host, sealed with an "AESG" pair from a
// real key exchange, each with a visitor that records what its path hands
// back. Every stream frame the test sends carries a handing id in its
// frame_id; the recorder counts each id's outcomes.
#ifndef ZP_TESTS_NYT_PATH_RIG_H
#define ZP_TESTS_NYT_PATH_RIG_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/path.h"
#include "nyt/network/path_route.h"

namespace zorva::nyt::sim {

// What one path handed its owner.
class PathRecorder : public PathVisitor {
 public:
  void OnStreamFramesAcked(Path*, uint16_t stream_id, std::span<const StreamFrame> frames, int64_t,
                           int64_t) override {
    ack_event.emplace_back(stream_id, frames.size());
    for (const StreamFrame& f : frames) {
      if (f.frame_id) ++acked[*f.frame_id];
      acked_payload += f.payload.total_length();
    }
  }
  void OnStreamFramesLost(Path*, uint16_t, std::span<const StreamFrame> frames) override {
    for (const StreamFrame& f : frames) {
      if (f.frame_id) {
        ++lost[*f.frame_id];
        lost_frames.push_back(f);
      }
    }
  }
  void OnStreamFramesReceived(Path*, const StreamFrame& frame, bool) override {
    const std::vector<uint8_t> bytes = frame.payload.Flatten();
    uint32_t id = 0;
    if (bytes.size() >= 4) std::memcpy(&id, bytes.data(), 4);
    received.push_back(id);
    if (on_stream_received) on_stream_received(id);
  }
  void OnControlFrameAcked(Path*, const ControlFrame& f) override { ++control_acked[f.Offset()]; }
  void OnControlFrameLost(Path*, const ControlFrame& f) override {
    ++control_lost[f.Offset()];
    lost_controls.push_back(f);
  }
  void OnControlFramesReceived(Path*, const ControlFrame& f) override { control_received.insert(f.Offset()); }
  void OnCloseFrameAcked(Path*, const CloseFrame& f, int64_t) override { ++close_acked[f.detail]; }
  void OnCloseFrameLost(Path*, const CloseFrame& f, int64_t) override {
    ++close_lost[f.detail];
    lost_closes.push_back(f);
  }
  void OnCloseFramesReceived(Path*, int64_t, const std::vector<CloseFrame>& frames) override {
    for (const CloseFrame& f : frames) close_received.insert(f.detail);
  }
  void OnPathEventFrameAcked(Path*, const PathEventFrame& f) override { ++event_acked[f.syn().value()]; }
  void OnPathEventFrameLost(Path*, const PathEventFrame& f) override {
    ++event_lost[f.syn().value()];
    lost_events.push_back(f);
  }
  void OnPathEventFrameReceived(Path*, const PathEventFrame& f, int64_t) override {
    events_received.push_back(f);
  }
  void OnAckNotice(Path*) override {
    if (!ack_event.empty()) ack_events.push_back(std::move(ack_event));
    ack_event.clear();
  }
  void OnPathFinished(Path* path) override {
    ++finished;
    if (on_finished) on_finished(path);
  }
  void OnPathClosing(Path*, int source, int error_code, const std::string& detail) override {
    closings.push_back({source, error_code, detail});
  }
  void OnCanWrite(Path* path, int64_t now, uint32_t) override {
    if (on_can_write) on_can_write(path, now);
  }
  void OnConnectionMigrated(Path*, const Endpoint&, const Endpoint& now_remote) override {
    migrations.push_back(now_remote);
  }

  struct Closing {
    int source;
    int error;
    std::string detail;
  };
  std::map<uint32_t, int> acked, lost;
  std::vector<StreamFrame> lost_frames;
  std::vector<uint32_t> received;
  std::map<uint64_t, int> control_acked, control_lost;
  std::vector<ControlFrame> lost_controls;
  std::set<uint64_t> control_received;
  std::map<std::string, int> close_acked, close_lost;
  std::vector<CloseFrame> lost_closes;
  std::set<std::string> close_received;
  std::map<uint32_t, int> event_acked, event_lost;
  std::vector<PathEventFrame> lost_events;
  std::vector<PathEventFrame> events_received;
  std::vector<Closing> closings;
  std::vector<Endpoint> migrations;
  int finished = 0;
  uint64_t acked_payload = 0;
  // (stream id, frame count) of each acknowledged-frames call, grouped by the
  // acknowledgement that settled them.
  std::vector<std::pair<uint16_t, size_t>> ack_event;
  std::vector<std::vector<std::pair<uint16_t, size_t>>> ack_events;
  std::function<void(Path*, int64_t)> on_can_write;
  std::function<void(Path*)> on_finished;
  // Runs after a received stream frame is recorded, with its id.
  std::function<void(uint32_t)> on_stream_received;
};

// Hands each datagram a host receives to its path.
class PathHostVisitor : public PacketVisitor {
 public:
  void OnPacketReceived(PacketTransport*, const Endpoint& local, const Endpoint& remote, BufferChain packet) override {
    ++datagrams;
    if (path == nullptr || packet.empty()) return;
    const BufferSlice slice = packet.count() == 1 ? packet.slice(0) : packet.Coalesce();
    path->ProcessDatagram(local, remote, slice);
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  Path* path = nullptr;
  uint64_t datagrams = 0;
};

struct PathRigOptions {
  LinkConfig link;  // both directions
  NytConfig config;
  std::optional<uint64_t> connection_id = 77;
  bool statistics = true;
  bool b_knows_peer_start = true;
  int64_t initial_rtt = 40000;
  Endpoint a = Endpoint::FromName(1);
  Endpoint b = Endpoint::FromName(2);
  SimPlatformOptions platform;
};

// Two "AESG" pairs keyed for the two perspectives of one key exchange with
// DeriveKeys; the exchange runs once per process and every call hands out
// fresh ciphers with the same keys, so that a test can seal what a path's
// peer would send.
inline void MakeAesgPairs(CrypterPair* client, CrypterPair* server) {
  static CrypterPair* const master = [] {
    auto* pairs = new CrypterPair[2];
    SeededRandomSource random(5);
    auto client_kx = CreateKeyExchange(kTagP256, &random);
    auto server_kx = CreateKeyExchange(kTagP256, &random);
    SharedKey client_secret, server_secret;
    client_kx->CalculateSharedKeySync(server_kx->public_value(), &client_secret);
    server_kx->CalculateSharedKeySync(client_kx->public_value(), &server_secret);
    const std::string cn = GenerateNonce(1000000, &random);
    const std::string sn = GenerateNonce(1000000, &random);
    DeriveKeysParams cp;
    cp.crypters = &pairs[0];
    DeriveKeysParams sp;
    sp.perspective = Perspective::kServer;
    sp.crypters = &pairs[1];
    DeriveKeys(client_secret, kTagAESG, cn, sn, cp);
    DeriveKeys(server_secret, kTagAESG, cn, sn, sp);
    return pairs;
  }();
  for (int i = 0; i < 2; ++i) {
    CrypterPair* out = i == 0 ? client : server;
    out->encrypter = CreateEncrypter(kTagAESG);
    out->encrypter->SetKey(master[i].encrypter->GetKey());
    out->encrypter->SetNoncePrefix(master[i].encrypter->GetNoncePrefix());
    out->decrypter = CreateDecrypter(kTagAESG);
    out->decrypter->SetKey(master[i].decrypter->GetKey());
    out->decrypter->SetNoncePrefix(master[i].decrypter->GetNoncePrefix());
  }
}

class PathRig {
 public:
  static constexpr uint32_t kSeqA = 1000;
  static constexpr uint32_t kSeqB = 5000;

  explicit PathRig(const PathRigOptions& options = {})
      : options_(options), platform_(options.platform), net_(platform_, options.platform.seed) {
    // The rig's own reference: the paths' references never free it.
    platform_.AddRef();
    host_a_ = net_.AddHost({options.a});
    host_b_ = net_.AddHost({options.b});
    net_.SetLink(options.a, options.b, options.link);
    net_.SetLink(options.b, options.a, options.link);
    host_a_->SetVisitor(&visitor_a_);
    host_b_->SetVisitor(&visitor_b_);
    a_ = Make(host_a_, options.a, options.b, kSeqA, kSeqB, true, &recorder_a);
    b_ = Make(host_b_, options.b, options.a, kSeqB, kSeqA, options.b_knows_peer_start, &recorder_b);
    visitor_a_.path = a_;
    visitor_b_.path = b_;
  }
  ~PathRig() {
    if (a_ != nullptr) a_->Delete();
    if (b_ != nullptr) b_->Delete();
  }

  // A stream frame whose payload begins with `id`, which is also its
  // handing id.
  static StreamFrame Frame(uint32_t id, uint32_t size = 400, uint16_t stream = 3) {
    StreamFrame f;
    f.stream_id = stream;
    f.frame_id = id;
    std::vector<uint8_t> bytes(size, 0x5A);
    std::memcpy(bytes.data(), &id, 4);
    f.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(bytes.data(), size)));
    return f;
  }

  // A datagram as path a (or b) would seal it, for crafted input: the
  // pairs are made again from the same seed.
  static std::vector<uint8_t> Seal(bool from_a, DataPacket& packet) {
    CrypterPair client, server;
    MakeAesgPairs(&client, &server);
    packet.SetCipher(from_a ? &client : &server);
    BufferChain out;
    packet.Write(&out, 0);
    return out.Flatten();
  }
  static BufferSlice Slice(const std::vector<uint8_t>& bytes) {
    return BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }

  Path* a() { return a_; }
  Path* b() { return b_; }
  SimPlatform& platform() { return platform_; }
  SimNet& net() { return net_; }
  int64_t now() const { return platform_.now(); }
  const PathRigOptions& options() const { return options_; }
  PathHostVisitor& host_visitor_b() { return visitor_b_; }
  SimHost* host_b() { return host_b_; }
  std::shared_ptr<PathHandle> handle_a() { return handle_a_; }
  void ForgetB() { b_ = nullptr, visitor_b_.path = nullptr; }

  PathRecorder recorder_a;
  PathRecorder recorder_b;

 private:
  Path* Make(SimHost* host, const Endpoint& local, const Endpoint& remote, uint32_t self, uint32_t peer,
             bool knows_peer, PathRecorder* recorder) {
    CrypterPair client, server;
    MakeAesgPairs(&client, &server);
    CrypterPair* keys = self == kSeqA ? &client : &server;
    PathParams params;
    params.self_initial_sequence = PacketNumber::FromWire(self);
    if (knows_peer) params.peer_initial_sequence = PacketNumber::FromWire(peer);
    params.initial_rtt = options_.initial_rtt;
    params.connection_id = options_.connection_id;
    params.name = self == kSeqA ? "a" : "b";
    params.statistics = options_.statistics;
    auto cipher = std::make_unique<CrypterPair>();
    cipher->encrypter = std::move(keys->encrypter);
    cipher->decrypter = std::move(keys->decrypter);
    auto handle = std::make_shared<PathHandle>();
    if (self == kSeqA) handle_a_ = handle;
    return CreatePath(&platform_, params, std::make_unique<PathRoute>(host, local, remote), std::move(cipher),
                      recorder, handle, nullptr, &options_.config, platform_.now());
  }

  PathRigOptions options_;
  SimPlatform platform_;
  SimNet net_;
  SimHost* host_a_;
  SimHost* host_b_;
  PathHostVisitor visitor_a_;
  PathHostVisitor visitor_b_;
  std::shared_ptr<PathHandle> handle_a_;
  Path* a_ = nullptr;
  Path* b_ = nullptr;
};

struct PathBulkResult {
  bool done = false;
  int64_t elapsed = 0;  // µs
  double goodput = 0;   // bit/s of acknowledged payload
};

// 10 MB from path a to path b through a 10 Mbit/s bottleneck with 30 ms RTT
// and CUBIC, lost frames sent again; stops after 120 s of virtual time.
inline PathBulkResult RunPathBulk(bool millisecond_clock, double loss) {
  constexpr uint32_t kPayload = 1380;
  constexpr uint64_t kBytes = 10 * 1000 * 1000;
  PathRigOptions o;
  o.platform.millisecond_clock = millisecond_clock;
  o.link.delay = 15000;
  o.link.loss = loss;
  o.link.bottleneck_bps = 10000000;
  o.config.congestion_control_type = 0;  // CUBIC
  o.config.max_packet_size = 1452;
  o.initial_rtt = 30000;
  PathRig rig(o);
  uint64_t queued = 0;
  uint32_t next = 1;
  size_t lost_seen = 0;
  rig.recorder_a.on_can_write = [&](Path* path, int64_t now) {
    const std::vector<StreamFrame>& lost = rig.recorder_a.lost_frames;
    while (lost_seen < lost.size() && path->SendStreamFrame(now, lost[lost_seen], false)) ++lost_seen;
    if (lost_seen < lost.size()) return;
    while (queued < kBytes && path->SendStreamFrame(now, PathRig::Frame(next, kPayload), false)) {
      ++next;
      queued += kPayload;
    }
  };
  const int64_t start = rig.now();
  rig.recorder_a.on_can_write(rig.a(), start);
  PathBulkResult result;
  result.done = rig.platform().RunUntil([&] { return rig.recorder_a.acked_payload >= kBytes; }, start + 120000000);
  result.elapsed = rig.now() - start;
  if (result.elapsed > 0) {
    result.goodput = static_cast<double>(rig.recorder_a.acked_payload) * 8e6 / static_cast<double>(result.elapsed);
  }
  return result;
}

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_NYT_PATH_RIG_H
