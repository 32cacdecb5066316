// Complete client-and-server handshakes ("AESG"/"P256", no proof) in one
// process over an in-memory link, beside OpenSSL TLS 1.3 handshakes over
// memory BIOs (P-256, AES-128-GCM); and datagrams routed by the acceptor to
// 1000 established connections.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/network/connection.h"
#include "nyt/network/connection_acceptor_impl.h"
#include "nyt/protocol/stream_frame.h"

namespace {

using zorva::nyt::BufferBlock;
using zorva::nyt::BufferChain;
using zorva::nyt::BufferSlice;
using zorva::nyt::Connection;
using zorva::nyt::ConnectionAcceptorImpl;
using zorva::nyt::ConnectionAcceptorVisitor;
using zorva::nyt::Endpoint;
using zorva::nyt::NytConfig;
using zorva::nyt::PacketTransport;
using zorva::nyt::PacketVisitor;
using zorva::nyt::sim::SimHost;
using zorva::nyt::sim::SimNet;
using zorva::nyt::sim::SimPlatform;

// Counts connection outcomes for one acceptor and, when keep is set, takes over the connections it
// is handed, so that a benchmark can go on using them and release them itself.
class BenchHsVisitor : public ConnectionAcceptorVisitor {
 public:
  void OnConnectionEstablished(Connection*& connection, const std::string&) override {
    ++established;
    // The pointer comes in by reference: storing it and then nulling the caller's copy moves the
    // connection into kept. Whoever sets keep must call Release on each entry. With keep false the
    // pointer stays as it was and only the count changes.
    if (keep) {
      kept.push_back(connection);
      connection = nullptr;
    }
  }
  void OnConnectFailed(const Endpoint&, uint16_t, uint64_t) override { ++failed; }
  bool keep = false;
  int established = 0;
  int failed = 0;
  std::vector<Connection*> kept;
};

// Both ends of the handshake benchmark share this config, so their algorithm choices match.
// crypto_config is given a value first because the lines after it write through the arrow.
NytConfig BenchHsCrypto() {
  NytConfig config;
  config.crypto_config = zorva::nyt::CryptoConfig();
  config.crypto_config->authenticated_encryption_algorithm = zorva::nyt::kTagAESG;
  config.crypto_config->key_exchange_algorithm = zorva::nyt::kTagP256;
  return config;
}

void BM_NytHandshake(benchmark::State& state) {
  SimPlatform platform;
  platform.AddRef();
  SimNet net(platform, 1);
  const Endpoint c = Endpoint::FromName(1), s = Endpoint::FromName(2);
  zorva::nyt::sim::LinkConfig instant;
  // With no link delay, the handshake needs no virtual waiting for delivery.
  instant.delay = 0;
  net.SetDefaultLink(instant);
  SimHost* ch = net.AddHost({c});
  SimHost* sh = net.AddHost({s});
  const NytConfig config = BenchHsCrypto();
  BenchHsVisitor cv, sv;
  ConnectionAcceptorImpl client(&platform, ch, &cv, &config, nullptr, nullptr, nullptr, nullptr);
  ConnectionAcceptorImpl server(&platform, sh, &sv, &config, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    // The count is cumulative over the run, so each iteration waits for it to pass its own
    // starting value. The wait watches the server's count alone and gives up after 1000000 µs, one
    // second of virtual time.
    const int before = sv.established;
    client.Connect(s, zorva::nyt::ConnectOptions());
    platform.RunUntil([&] { return sv.established > before; }, platform.now() + 1000000);
  }
  // Equality catches a handshake that timed out as well as one reported twice.
  if (sv.established != static_cast<int>(state.iterations())) state.SkipWithError("handshake failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NytHandshake)->Unit(benchmark::kMicrosecond);

// ---- the anchor: TLS 1.3 over memory BIOs ----

struct BenchTlsKeys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Builds a self-signed P-256 certificate, valid for 86400 seconds (one day) from construction.
  BenchTlsKeys() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  // The certificate holds its own reference to the key, so both frees are needed.
  ~BenchTlsKeys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

SSL_CTX* BenchTlsContext(bool server, const BenchTlsKeys& keys) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Equal minimum and maximum pin the version to TLS 1.3.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  // With one group on both sides, the client's first key share already suits the server and no
  // retry round is added.
  SSL_CTX_set1_groups_list(ctx, "P-256");
  // No session is cached here or set on a new SSL, so each iteration runs a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_use_certificate(ctx, keys.cert);
    SSL_CTX_use_PrivateKey(ctx, keys.key);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

void BM_Tls13HandshakeP256Aes128Gcm(benchmark::State& state) {
  BenchTlsKeys keys;
  SSL_CTX* sctx = BenchTlsContext(true, keys);
  SSL_CTX* cctx = BenchTlsContext(false, keys);
  int64_t done = 0;
  for (auto _ : state) {
    SSL* server = SSL_new(sctx);
    SSL* client = SSL_new(cctx);
    BIO* a = nullptr;
    BIO* b = nullptr;
    // What is written to one BIO is read from the other; size 0 selects the default buffer size.
    BIO_new_bio_pair(&a, 0, &b, 0);
    // Each SSL takes over its BIO, used for both reading and writing, so SSL_free below also frees
    // the pair.
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // Return values are ignored, since an end waiting for its peer reports an error too; progress
    // is judged by the finished state. Normally two rounds do: the first carries the ClientHello
    // and the server's flight, the second the client's Finished. The cap of 10 stops a failed
    // handshake from looping forever.
    for (int round = 0; round < 10 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++round) {
      SSL_do_handshake(client);
      SSL_do_handshake(server);
    }
    done += SSL_is_init_finished(client) && SSL_is_init_finished(server);
    SSL_free(client);
    SSL_free(server);
  }
  if (done != static_cast<int64_t>(state.iterations())) state.SkipWithError("handshake failed");
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Tls13HandshakeP256Aes128Gcm)->Unit(benchmark::kMicrosecond);

// ---- routing to 1000 established connections ----

// Records the last data datagram a client host sends.
class BenchHsTap : public PacketTransport {
 public:
  explicit BenchHsTap(SimHost* host) : host_(host) {}
  // The visitor is registered with the host itself, so only sends pass through the tap.
  void SetVisitor(PacketVisitor* visitor) override { host_->SetVisitor(visitor); }
  bool SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) override {
    // Must precede the std::move below, which gives the packet away.
    Keep(packet);
    return host_->SendPacket(local, remote, std::move(packet));
  }
  bool SendPacketDefault(const Endpoint& remote, BufferChain packet) override {
    Keep(packet);
    return host_->SendPacketDefault(remote, std::move(packet));
  }
  BufferSlice last_data;

 private:
  void Keep(const BufferChain& packet) {
    BufferSlice slice = packet.Coalesce();
    // The length test guards the read of the first byte. A set lowest bit marks a data datagram:
    // 0x01 would be kept, 0x02 passed over.
    if (slice.length() > 0 && (slice.data()[0] & 1) != 0) last_data = slice;
  }
  SimHost* host_;
};

// Sets up the connections and captures one data datagram per client, then times only the server's
// OnPacketReceived, fed directly in round-robin order without the simulated link.
void BM_NytAcceptorRoutesTo1000Connections(benchmark::State& state) {
  SimPlatform platform;
  platform.AddRef();
  SimNet net(platform, 1);
  zorva::nyt::sim::LinkConfig instant;
  instant.delay = 0;
  net.SetDefaultLink(instant);
  const Endpoint s = Endpoint::FromName(1);
  SimHost* sh = net.AddHost({s});
  const NytConfig config;
  BenchHsVisitor sv;
  sv.keep = true;
  ConnectionAcceptorImpl server(&platform, sh, &sv, &config, nullptr, nullptr, nullptr, nullptr);
  constexpr int kClients = 1000;
  std::vector<BenchHsTap*> taps;  // one reference each
  // Acceptors hold raw pointers to these visitors: unique_ptr keeps the addresses stable as the
  // vector grows, and declaring visitors before clients makes them outlive the acceptors.
  std::vector<std::unique_ptr<BenchHsVisitor>> visitors;
  std::vector<std::unique_ptr<ConnectionAcceptorImpl>> clients;
  std::vector<Endpoint> remotes;
  for (int i = 0; i < kClients; ++i) {
    // Clients get names 1000 to 1999, clear of the server's name 1.
    const Endpoint c = Endpoint::FromName(1000 + i);
    remotes.push_back(c);
    taps.push_back(new BenchHsTap(net.AddHost({c})));
    taps.back()->AddRef();
    visitors.push_back(std::make_unique<BenchHsVisitor>());
    visitors.back()->keep = true;
    clients.push_back(std::make_unique<ConnectionAcceptorImpl>(&platform, taps.back(), visitors.back().get(),
                                                               &config, nullptr, nullptr, nullptr, nullptr));
    clients.back()->Connect(s, zorva::nyt::ConnectOptions());
  }
  platform.RunUntil([&] { return static_cast<int>(sv.kept.size()) == kClients; }, platform.now() + 5000000);
  std::vector<BufferChain> datagrams;
  for (int i = 0; i < kClients; ++i) {
    if (visitors[i]->kept.empty()) continue;
    zorva::nyt::StreamFrame frame;
    frame.stream_id = 3;
    frame.payload.PushBack(BufferSlice(BufferBlock::CreateFrom("x", 1)));
    visitors[i]->kept[0]->SendStreamFrame(frame);
  }
  // Gives the frames 100 ms of virtual time to leave, so that the taps have seen them before
  // last_data is read.
  platform.RunFor(100000);
  // Filled for every client, even one skipped above, so datagrams[i] always belongs to remotes[i].
  for (int i = 0; i < kClients; ++i) datagrams.emplace_back(taps[i]->last_data);
  size_t next = 0;
  for (auto _ : state) {
    // Replays: the connection finds each packet number already seen.
    server.OnPacketReceived(sh, s, remotes[next], datagrams[next]);
    // After index 999 the replay starts again at 0.
    if (++next == datagrams.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["connections"] = static_cast<double>(sv.kept.size());
  // Connections go first, while their acceptors still exist; then the client acceptors, and last
  // the taps they send through.
  for (Connection* c : sv.kept) c->Release();
  for (auto& v : visitors) {
    for (Connection* c : v->kept) c->Release();
  }
  clients.clear();
  for (BenchHsTap* t : taps) t->Release();
}
BENCHMARK(BM_NytAcceptorRoutesTo1000Connections);

}  // namespace

BENCHMARK_MAIN();
