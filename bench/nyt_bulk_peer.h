// The two ends of a bulk transfer over the universal transport, shared by
// the one-process bulk benchmark and the two-process network bench tool:
// the library's server role counting the bytes of its incoming streams, and
// the messaging link's adapter as the sender, each on its own queue.
#ifndef ZP_BENCH_NYT_BULK_PEER_H
#define ZP_BENCH_NYT_BULK_PEER_H

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "engine_bench_shim.h"
#include "fakes/udp_test_host.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "transport/nyt/nyt_transport.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::bench {

namespace znyt = zorva::nyt;

constexpr uint32_t kBulkChunk = 65536;
constexpr int64_t kBulkBacklog = 4 << 20;

inline void bulkOn(int qid, const std::function<void()>& fn) {
  zorva::base::callOnQueue(qid, 0, "nyt-bulk", [&](uint64_t, void*) { fn(); });
}

// The server role on `bind`: counts the bytes of its incoming streams and
// fulfils `done` once `total` have arrived. Its queue only.
class BulkServer : public znyt::SessionBuilderVisitor, public znyt::SessionVisitor {
 public:
  BulkServer(int qid, int cc, uint64_t total, const sockaddr_in& bind) : cc_(cc), total_(total) {
    // Crypto offered; the client decides.
    config_.crypto_config = znyt::CryptoConfig();
    std::unique_ptr<znyt::Platform> platform(new znyt::udp::XpalPlatform(qid, 2));
    auto* socket = new znyt::udp::UdpTransport(qid, bind);
    port = socket->local().Port();
    std::unique_ptr<znyt::PacketTransport> transport(socket);
    builder_ = znyt::CreateSessionBuilder(platform, transport, &factory_, this, &config_, nullptr, nullptr, nullptr,
                                          nullptr, 0);
  }
  ~BulkServer() override {
    if (session_ != nullptr) {
      session_->SetVisitor(nullptr);
      session_->Release();
    }
    if (builder_ != nullptr) builder_->Destroy();
  }
  void OnSessionCreated(std::unique_ptr<znyt::Session>& s, const std::string&) override {
    session_ = s.release();
    session_->SetVisitor(this);
    session_->SetCongestionControlType(cc_);
  }
  void OnIncomingStream(znyt::StreamBase* stream) override {
    stream->SetFrameCallback([this](znyt::BufferSlice& data) {
      if (received == 0) firstByteNs = xpal_tick_ns();
      received += data.length();
      if (received >= total_ && done != nullptr) {
        std::promise<void>* p = done;
        done = nullptr;
        p->set_value();
      }
      return true;
    }, 0);
  }

  uint16_t port = 0;
  uint64_t received = 0;
  uint64_t firstByteNs = 0;
  std::promise<void>* done = nullptr;

 private:
  int cc_;
  uint64_t total_;
  znyt::DefaultStreamFactory factory_{nullptr};
  znyt::NytConfig config_;
  znyt::SessionBuilder* builder_ = nullptr;
  znyt::Session* session_ = nullptr;
};

class BulkObserver : public ::transport::INetworkTransportObserver {
 public:
  void OnConnect(::transport::INetworkTransport*, bool ok) override { connected = ok ? 1 : -1; }
  void OnError(::transport::INetworkTransport*, int) override { connected = -1; }
  int OnData(::transport::INetworkTransport*, const uint8_t*, size_t length) override {
    return static_cast<int>(length);
  }
  int connected = 0;
};

// The sender: the messaging link's adapter on the main queue, fed as the
// messaging client feeds it (Send takes every byte; a pump keeps the
// session's unsent bytes near kBulkBacklog). Start and stop on the main
// queue.
class BulkClient {
 public:
  void start(const std::string& ip, uint16_t port, int cc, bool encrypted, uint64_t total) {
    total_ = total;
    engine_ = std::make_unique<zorva::commons::IoEngine>();
    shim_ = std::make_shared<EngineBenchShim>(*engine_);
    facility_ = std::make_unique<::transport::TransportFacility>(shim_);
    ::transport::TlsOptions tls(encrypted ? 1 : 0);
    tls.acceptAnyCertificate = 1;  // no proof: both ends are ours
    ::transport::NytTransportConfig config;
    config.config = ::transport::nyt::linkNytConfig();
    config.config.congestion_control_type = cc;
    client_ = facility_->CreateNytTransport(&observer_, true, 0, std::move(tls), &config);
    auto* nyt = static_cast<::transport::nyt::NytTransport*>(client_.get());
    nyt->Connect(::ip::parseAddress(ip, port), ::ip::sockaddr_t{});
    pump_ = shim_->CreateTimer([this, nyt] {
      if (!nyt->IsConnected()) return;
      while (written_ < total_ && nyt->session()->pending_stream_bytes() < kBulkBacklog) {
        if (nyt->Send(bytes_.data(), kBulkChunk) != 0) break;
        written_ += kBulkChunk;
      }
    }, 1, true);
  }
  void stop() {
    pump_.reset();
    client_.reset();
    facility_.reset();
    shim_.reset();
    engine_.reset();
  }
  int connected() const { return observer_.connected; }
  uint64_t written() const { return written_; }
  // The session's smoothed RTT in microseconds (0 before it has one).
  int64_t smoothedRttUs() const {
    auto* nyt = static_cast<::transport::nyt::NytTransport*>(client_.get());
    return nyt != nullptr && nyt->session() != nullptr ? nyt->session()->GetSmoothedRtt() : 0;
  }
  // The largest packet the session's path sends now (0 without a session):
  // where MTU discovery has lifted it from the link's initial 1280 bytes.
  uint32_t maxPacketSize() const {
    auto* nyt = static_cast<::transport::nyt::NytTransport*>(client_.get());
    const znyt::PathStats* stats = nyt != nullptr && nyt->session() != nullptr ? nyt->session()->GetPathStats() : nullptr;
    return stats != nullptr ? stats->max_packet_size : 0;
  }
  // Bytes handed over and not yet sent by the session.
  int64_t unsent() const {
    auto* nyt = static_cast<::transport::nyt::NytTransport*>(client_.get());
    return nyt != nullptr && nyt->session() != nullptr ? nyt->session()->pending_stream_bytes() : 0;
  }

 private:
  uint64_t total_ = 0;
  uint64_t written_ = 0;
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kBulkChunk, 0x5A);
  std::unique_ptr<zorva::commons::IoEngine> engine_;
  std::shared_ptr<EngineBenchShim> shim_;
  std::unique_ptr<::transport::TransportFacility> facility_;
  ::transport::TransportPtr client_;
  ::transport::PlatformTimerPtr pump_;
  BulkObserver observer_;
};

inline sockaddr_in bulkLoopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace zorva::bench

#endif  // ZP_BENCH_NYT_BULK_PEER_H
