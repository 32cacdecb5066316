// Universal-transport sessions on the simulated network, for tests of what
// rides on them: one server and any number of clients, each a session
// builder on its own SimNet host, all on one seeded SimPlatform (its own
// virtual clock, run by the test). Each side's sessions report to a visitor
// the test gives.
//
// The stream factory makes the library's default streams for the types it
// knows, or with `mediaStreams` the media streams the edge clients and the
// edge make (their descriptions decide the class); with `plainEverywhere`
// (or for the types above 9) it makes plain streams that record the policy
// calls made on them (retransmission limits, FEC parameters), so that tests
// can read what was asked of a stream.
#ifndef ZP_TESTS_FAKES_SIM_SESSION_NET_H
#define ZP_TESTS_FAKES_SIM_SESSION_NET_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/config/nyt_config.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "nyt/stream/stream_base.h"

namespace zorva::testing {

// A plain stream that records the limits and FEC parameters asked of it.
class PolicyRecordingStream : public nyt::PlainStream {
 public:
  struct Retries {
    uint8_t times;
    bool fromRemote;
  };
  using nyt::PlainStream::PlainStream;

  void SetMaxRetransmitTimes(uint8_t times, bool fromRemote) override {
    retries.push_back({times, fromRemote});
    nyt::PlainStream::SetMaxRetransmitTimes(times, fromRemote);
  }
  bool SetFecParameters(const nyt::FecParameters& p, bool fromRemote) override {
    fec.push_back(p);
    return nyt::PlainStream::SetFecParameters(p, fromRemote);
  }
  bool SetFecParametersEx(const nyt::FecParametersEx& p, bool fromRemote) override {
    fecLimits.push_back(p);
    return nyt::PlainStream::SetFecParametersEx(p, fromRemote);
  }

  std::vector<Retries> retries;
  std::vector<nyt::FecParameters> fec;
  std::vector<nyt::FecParametersEx> fecLimits;
};

class SimStreamFactory : public nyt::StreamFactory {
 public:
  std::unique_ptr<nyt::StreamBase> CreateStream(uint16_t id, nyt::StreamOwner* owner, uint16_t type,
                                                const nyt::MetaBytes& meta, const nyt::TransportClock* clock,
                                                uint8_t direction, std::optional<uint16_t> options,
                                                uint32_t bidi) override {
    if (refuse) return nullptr;
    if (!plainEverywhere && type <= 9) {
      if (mediaStreams) return media_.CreateStream(id, owner, type, meta, clock, direction, options, bidi);
      return inner_.CreateStream(id, owner, type, meta, clock, direction, options, bidi);
    }
    return std::make_unique<PolicyRecordingStream>(id, owner, type, meta, clock, direction, 0,
                                                   nyt::kUnlimitedRetransmit);
  }
  uint32_t ReservedOverhead() const override {
    return mediaStreams ? media_.ReservedOverhead() : inner_.ReservedOverhead();
  }

  bool plainEverywhere = false;
  bool mediaStreams = false;
  bool refuse = false;

 private:
  nyt::DefaultStreamFactory inner_{nullptr};
  nyt::MediaStreamFactory media_;
};

// One side: its builder, its sessions (released at the end) and the
// visitor every session of the side reports to.
class SimSessionEnd : public nyt::SessionBuilderVisitor {
 public:
  void OnSessionCreated(std::unique_ptr<nyt::Session>& session, const std::string& earlyData) override {
    nyt::Session* s = session.release();
    s->SetVisitor(visitor);
    sessions.push_back(s);
    this->earlyData.push_back(earlyData);
    if (onSession) onSession(s);
  }
  nyt::Session* session(size_t i = 0) const { return i < sessions.size() ? sessions[i] : nullptr; }
  void releaseSessions() {
    for (nyt::Session* s : sessions) {
      s->SetVisitor(nullptr);
      s->Release();
    }
    sessions.clear();
  }

  nyt::SessionBuilder* builder = nullptr;
  nyt::SessionVisitor* visitor = nullptr;
  std::vector<nyt::Session*> sessions;
  std::vector<std::string> earlyData;
  std::function<void(nyt::Session*)> onSession;
};

class SimSessionNet {
 public:
  explicit SimSessionNet(uint32_t seed = 7, const nyt::sim::LinkConfig& link = {})
      : platform_(nyt::sim::SimPlatformOptions::HostMode(seed)), net_(platform_, seed) {
    platform_.AddRef();
    net_.SetDefaultLink(link);
    server.builder = make(net_.AddHost({serverAddress}));
  }
  ~SimSessionNet() {
    for (auto& c : clients_) c->releaseSessions();
    server.releaseSessions();
    platform_.RunFor(100000);
    for (auto& c : clients_) destroy(*c);
    destroy(server);
    platform_.RunFor(100000);
  }
  SimSessionNet(const SimSessionNet&) = delete;
  SimSessionNet& operator=(const SimSessionNet&) = delete;

  // A new client host; connect it with connect().
  SimSessionEnd& addClient() {
    auto end = std::make_unique<SimSessionEnd>();
    const nyt::Endpoint address = nyt::Endpoint::FromName(100 + static_cast<uint32_t>(clients_.size()));
    end->builder = make(net_.AddHost({address}), end.get());
    clients_.push_back(std::move(end));
    return *clients_.back();
  }
  // Connects the client and runs until both of its sessions exist.
  bool connect(SimSessionEnd& client, const std::string& earlyData = "hello") {
    nyt::ConnectOptions options;
    options.handshake_data = earlyData;
    const size_t serverSessions = server.sessions.size();
    if (!client.builder->Connect(serverAddress, options)) return false;
    return run([&] { return client.session() != nullptr && server.sessions.size() > serverSessions; }, 5000000);
  }
  bool run(const std::function<bool()>& done, int64_t limitUs) {
    return platform_.RunUntil(done, platform_.now() + limitUs);
  }
  void runFor(int64_t us) { platform_.RunFor(us); }
  nyt::sim::SimNet& net() { return net_; }
  nyt::sim::SimPlatform& platform() { return platform_; }

  SimStreamFactory factory;
  SimSessionEnd server;
  const nyt::Endpoint serverAddress = nyt::Endpoint::FromName(41);

 private:
  nyt::SessionBuilder* make(nyt::sim::SimHost* host, nyt::SessionBuilderVisitor* visitor = nullptr) {
    nyt::NytConfig config;
    config.crypto_config = nyt::CryptoConfig();
    config.crypto_config->authenticated_encryption_algorithm = nyt::kTagAESG;
    config.crypto_config->key_exchange_algorithm = nyt::kTagP256;
    std::unique_ptr<nyt::Platform> platform(&platform_);
    std::unique_ptr<nyt::PacketTransport> transport(host);
    platform_.AddRef();
    nyt::SessionBuilder* b = nyt::CreateSessionBuilder(platform, transport, &factory,
                                                       visitor != nullptr ? visitor : &server, &config, nullptr,
                                                       nullptr, nullptr, nullptr, 0);
    platform.release();
    transport.release();
    return b;
  }
  static void destroy(SimSessionEnd& end) {
    if (end.builder != nullptr) end.builder->Destroy();
    end.builder = nullptr;
  }

  nyt::sim::SimPlatform platform_;
  nyt::sim::SimNet net_;
  std::vector<std::unique_ptr<SimSessionEnd>> clients_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_SIM_SESSION_NET_H
