// Two connection acceptors, a client and a server, over SimNet on the
// host's millisecond clock; recorders for what they hand over and what
// crosses the link.
#ifndef ZP_TESTS_NYT_HANDSHAKE_RIG_H
#define ZP_TESTS_NYT_HANDSHAKE_RIG_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/network/connection.h"
#include "nyt/network/connection_acceptor_impl.h"
#include "nyt/network/crypto_handshake_utils.h"
#include "nyt/network/dangling_client_connection.h"
#include "nyt/protocol/handshake_packet.h"
#include "nyt/protocol/stream_frame.h"

namespace zorva::nyt::testing {

using sim::LinkConfig;
using sim::SimHost;
using sim::SimNet;
using sim::SimPlatform;
using sim::SimPlatformOptions;

// Runs a client and a server acceptor against each other over a simulated link and records what
// they send and what they hand over. Packets sent through a tap are recorded, offered to the drop
// hook and then forwarded to the simulated host; received ones come back through the same tap to
// its visitor. Both taps append to one list in send order, which the rig's query methods filter by
// sender and flags. A test connects, runs the platform for a span or until a condition holds, then
// reads the records. Times are counted 1000 units to the millisecond.
constexpr int64_t kHsMs = 1000;

// What one end's acceptor hands over, and what its connections receive.
class HsEnd : public ConnectionAcceptorVisitor, public ConnectionVisitor {
 public:
  // Setting the caller's pointer to null takes the connection over, and ReleaseAll then owes its
  // Release. With `take` off the pointer stays with the caller and nothing is recorded. An empty
  // early-data string is stored too, so both lists share their indexes until ReleaseAll clears
  // `connections`.
  void OnConnectionEstablished(Connection*& connection, const std::string& peer_early_data) override {
    if (!take) return;
    connections.push_back(connection);
    early_data.push_back(peer_early_data);
    connection->SetVisitor(this);
    connection = nullptr;
  }
  // An error and its user value sit at the same index of the two lists.
  void OnConnectFailed(const Endpoint&, uint16_t error, uint64_t user_value) override {
    failures.push_back(error);
    failure_values.push_back(user_value);
  }
  void OnStreamFrameReceived(const StreamFrame& frame) override {
    // Flattening first joins a payload held in several blocks, so that each frame gives one
    // string.
    const std::vector<uint8_t> bytes = frame.payload.Flatten();
    received.emplace_back(bytes.begin(), bytes.end());
  }
  void OnConnectionClosed(int, uint16_t error, const std::string&) override { closes.push_back(error); }
  void OnOneRttHandshakeFinished() override { ++one_rtt; }

  // Clearing the list keeps a second call from releasing the same connections again.
  void ReleaseAll() {
    for (Connection* c : connections) c->Release();
    connections.clear();
  }

  bool take = true;
  std::vector<Connection*> connections;
  std::vector<std::string> early_data;
  std::vector<uint16_t> failures;
  std::vector<uint64_t> failure_values;
  std::vector<std::string> received;
  std::vector<uint16_t> closes;
  int one_rtt = 0;
};

// A handshake packet that crossed the link, with its send time.
struct HsSeen {
  int64_t time;
  bool from_client;
  HandshakePacket packet;
  // When set, `packet` was never parsed and its flags and tags mean nothing.
  bool data = false;
};

// The link settings apply to both directions. The pointers are passed on to the acceptors and
// never freed by the rig, so their objects must outlive it.
struct HsRigOptions {
  NytConfig client_config;
  NytConfig server_config;
  LinkConfig link;
  bool with_server_crypto = true;
  uint32_t seed = 7;
  ZeroRttHandshakeHelper* zero_rtt = nullptr;
  KeyExchangeSource* server_key_source = nullptr;
  CertHolder* client_certs = nullptr;
};

// A transport that records handshake packets and forwards to SimHost.
// Received datagrams reach the visitor with the tap as their transport, so
// that answers sent through it are recorded too.
class HsTap : public PacketTransport, public PacketVisitor {
 public:
  HsTap(SimHost* host, SimPlatform* platform, std::vector<HsSeen>* seen, bool client)
      : host_(host), platform_(platform), seen_(seen), client_(client) {}
  // Chains host to tap to visitor. Until this is called, received packets are discarded and
  // lookups give null.
  void SetVisitor(PacketVisitor* visitor) override {
    visitor_ = visitor;
    host_->SetVisitor(this);
  }
  void OnPacketReceived(PacketTransport*, const Endpoint& local, const Endpoint& remote, BufferChain packet) override {
    if (visitor_ != nullptr) visitor_->OnPacketReceived(this, local, remote, std::move(packet));
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint& local, const Endpoint& remote,
                                 const BufferChain& packet) override {
    return visitor_ != nullptr ? visitor_->LookupEndpoint(this, local, remote, packet) : nullptr;
  }
  PacketVisitor* visitor() const { return visitor_; }
  bool SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) override {
    // A dropped packet still returns true, so the sender is not told of the drop.
    if (!Record(packet)) return true;
    return host_->SendPacket(local, remote, std::move(packet));
  }
  bool SendPacketDefault(const Endpoint& remote, BufferChain packet) override {
    if (!Record(packet)) return true;
    return host_->SendPacketDefault(remote, std::move(packet));
  }
  // Sees every packet this end sends; true drops it before the link.
  std::function<bool(const HsSeen&)> drop;

 private:
  // False when the packet is to be dropped.
  bool Record(const BufferChain& packet) {
    HsSeen seen{platform_->now(), client_, HandshakePacket(), false};
    const BufferSlice slice = packet.Coalesce();
    // The low bit of the first byte marks a data packet, which is recorded unparsed. Anything else
    // that does not parse is forwarded with no record and without asking `drop`.
    if (slice.length() > 0 && (slice.data()[0] & 1) != 0) {
      seen.data = true;
    } else if (!seen.packet.Parse(slice)) {
      return true;
    }
    // A dropped packet is recorded as well, so the list tells what was sent and not what arrived.
    // The hook has to run before the record is moved into the list.
    const bool keep = !drop || !drop(seen);
    seen_->push_back(std::move(seen));
    return keep;
  }
  SimHost* host_;
  PacketVisitor* visitor_ = nullptr;
  SimPlatform* platform_;
  std::vector<HsSeen>* seen_;
  bool client_;
};

class HsRig {
 public:
  explicit HsRig(const HsRigOptions& options = {}) : platform_(HostOptions(options.seed)), net_(platform_, options.seed) {
    // The platform is a member, not a heap object; this extra reference keeps its count above zero
    // when others release theirs.
    platform_.AddRef();
    SimHost* ch = net_.AddHost({client_ep});
    SimHost* sh = net_.AddHost({server_ep});
    net_.SetLink(client_ep, server_ep, options.link);
    net_.SetLink(server_ep, client_ep, options.link);
    client_tap_ = new HsTap(ch, &platform_, &seen, true);
    server_tap_ = new HsTap(sh, &platform_, &seen, false);
    client_tap_->AddRef();
    server_tap_->AddRef();
    // A copy, since the options are const and the server may be given a default crypto config
    // here. The client's config is left as it is, so a client without crypto can meet a server
    // that has it.
    NytConfig server_config = options.server_config;
    if (options.with_server_crypto && !server_config.crypto_config) server_config.crypto_config = CryptoConfig();
    client = std::make_unique<ConnectionAcceptorImpl>(&platform_, client_tap_, &client_end, &options.client_config,
                                                      nullptr, options.client_certs, options.zero_rtt, nullptr);
    server = std::make_unique<ConnectionAcceptorImpl>(&platform_, server_tap_, &server_end, &server_config, nullptr,
                                                      nullptr, nullptr, options.server_key_source);
  }
  ~HsRig() {
    // Connections go first, then the acceptors, and the taps last because the acceptors were given
    // them as transports.
    client_end.ReleaseAll();
    server_end.ReleaseAll();
    client.reset();
    server.reset();
    client_tap_->Release();
    server_tap_->Release();
  }
  static SimPlatformOptions HostOptions(uint32_t seed) { return SimPlatformOptions::HostMode(seed); }
  bool Connect(const ConnectOptions& options = {}) { return client->Connect(server_ep, options); }
  // `limit` counts from now. The condition is that both ends took a connection, which under
  // zero-RTT can come before the handshake is complete.
  bool RunUntilEstablished(int64_t limit = 5000 * kHsMs) {
    return platform_.RunUntil(
        [this] { return !client_end.connections.empty() && !server_end.connections.empty(); }, platform_.now() + limit);
  }
  // Handshake packets one end sent whose SYN/ACK/RST bits are `flags`.
  std::vector<HsSeen> Seen(bool from_client, uint16_t flags) const {
    std::vector<HsSeen> out;
    for (const HsSeen& s : seen) {
      // The three bits must match exactly: asking for SYN does not return SYN|ACK packets.
      if (!s.data && s.from_client == from_client && s.packet.flags() % 8 == flags) out.push_back(s);
    }
    return out;
  }
  // The distinct send times of those packets.
  std::vector<int64_t> SendTimes(bool from_client, uint16_t flags) const {
    std::vector<int64_t> times;
    for (const HsSeen& s : Seen(from_client, flags)) {
      // Copies of one send share a time and collapse: times 0, 0, 0, 180000, 180000 give {0,
      // 180000}.
      if (times.empty() || times.back() != s.time) times.push_back(s.time);
    }
    return times;
  }
  // Stream frames one way and back; true when both arrived.
  bool Exchange() {
    if (client_end.connections.empty() || server_end.connections.empty()) return false;
    client_end.connections[0]->SendStreamFrame(Frame("ping from client"));
    server_end.connections[0]->SendStreamFrame(Frame("pong from server"));
    // Only tests that each list is non-empty, and nothing here clears them, so a frame received
    // earlier counts as well.
    return platform_.RunUntil(
        [this] { return !client_end.received.empty() && !server_end.received.empty(); }, platform_.now() + 3000 * kHsMs);
  }
  static StreamFrame Frame(const std::string& text) {
    StreamFrame f;
    f.stream_id = 3;
    f.frame_id = 1;
    f.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(text.data(), static_cast<uint32_t>(text.size()))));
    return f;
  }

  // Must stay ahead of `net_`, which is constructed from it.
  SimPlatform platform_;
  SimNet net_;
  Endpoint client_ep = Endpoint::FromName(11), server_ep = Endpoint::FromName(22);
  std::vector<HsSeen> seen;
  HsEnd client_end, server_end;
  HsTap* client_tap_;
  HsTap* server_tap_;
  std::unique_ptr<ConnectionAcceptorImpl> client;
  std::unique_ptr<ConnectionAcceptorImpl> server;
};

// Starts from the default crypto config and replaces just the two algorithms.
inline NytConfig HsCryptoConfig(uint32_t aead, uint32_t kx) {
  NytConfig c;
  c.crypto_config = CryptoConfig();
  c.crypto_config->authenticated_encryption_algorithm = aead;
  c.crypto_config->key_exchange_algorithm = kx;
  return c;
}

}  // namespace zorva::nyt::testing

#endif  // ZP_TESTS_NYT_HANDSHAKE_RIG_H
