#include "transport_test_support.h"

#include <cerrno>

#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "fakes/packet_server.h"
#include "transport/engine_platform.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace transport::testing {

Bytes patternBytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// ---- RecordingLogger ----------------------------------------------------------------------

void RecordingLogger::Write(int level, const char* text) {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.emplace_back(level, text);
}

std::vector<std::pair<int, std::string>> RecordingLogger::lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

bool RecordingLogger::contains(const std::string& part) const { return levelOf(part) >= 0; }

int RecordingLogger::levelOf(const std::string& part) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [level, text] : lines_) {
    if (text.find(part) != std::string::npos) return level;
  }
  return -1;
}

std::string RecordingLogger::all() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  for (const auto& [level, text] : lines_) out += text + "\n";
  return out;
}

// ---- TestShim -------------------------------------------------------------------------------

class TestShim::TableResolver : public ShimDnsQuery {
 public:
  explicit TableResolver(TestShim& shim) : shim_(shim) {}
  void Resolve(ResolveRequest request) override {
    shim_.resolveCount_++;
    shim_.lastResolveOption_ = request.option;
    int error = 0;
    std::vector<std::string> addresses;
    auto it = shim_.table_.find(request.host);
    if (it != shim_.table_.end()) {
      addresses = it->second;
    } else if (ip::isIpAddress(request.host)) {
      addresses.push_back(request.host);
    } else {
      error = 1;
    }
    auto callback = std::move(request.callback);
    timer_ = shim_.CreateTimer(
        [this, callback, error, addresses] {
          timer_.reset();
          if (callback) callback(error, addresses);
        },
        0, true);
  }

 private:
  TestShim& shim_;
  PlatformTimerPtr timer_;
};

TestShim::TestShim(zorva::commons::IoEngine& engine)
    : engine_(engine), logger_(std::make_shared<RecordingLogger>()) {}

TestShim::~TestShim() = default;

void TestShim::setResolution(const std::string& host, std::vector<std::string> addresses) {
  table_[host] = std::move(addresses);
}

PlatformTimerPtr TestShim::CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                                       bool repeat) {
  return std::make_unique<EngineTimer>(static_cast<int>(engine_.queueId()), std::move(callback),
                                       intervalMs, repeat);
}

std::unique_ptr<PlatformUdpSocket> TestShim::CreateUdpSocket(UdpSocketCallbacks callbacks) {
  udpSockets_++;
  return std::make_unique<EngineUdpSocket>(engine_, this, std::move(callbacks));
}

std::unique_ptr<PlatformTcpConnection> TestShim::CreateTcpConnection(
    const std::string& ipText, uint16_t port, TcpConnectionCallbacks callbacks) {
  const ip::sockaddr_t remote = ip::parseAddress(ipText, port);
  if (remote.sa.sa_family != AF_INET && remote.sa.sa_family != AF_INET6) return nullptr;
  tcpConnections_++;
  return std::make_unique<EngineTcpConnection>(engine_, remote, std::move(callbacks));
}

std::shared_ptr<ShimServerAddress> TestShim::CreateServerAddress(const std::string& ipText,
                                                                   uint16_t port) {
  return std::make_shared<EngineUdpProxyEndpoint>(ipText, port);
}

int TestShim::GetLastErrno() { return errno; }

std::unique_ptr<ShimDnsQuery> TestShim::CreateDnsResolver() {
  return std::make_unique<TableResolver>(*this);
}

// ---- Recorder -------------------------------------------------------------------------------

void Recorder::OnConnect(INetworkTransport* transport, bool ok) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    connects_.push_back(ok);
  }
  if (onConnect) onConnect(transport, ok);
}

void Recorder::OnError(INetworkTransport* transport, int code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    errors_.push_back(code);
  }
  if (onError) onError(transport, code);
}

int Recorder::OnData(INetworkTransport* transport, const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    dataCalls_.push_back(length);
  }
  if (onData) return onData(transport, data, length);
  return INetworkTransportObserver::OnData(transport, data, length);
}

void Recorder::OnWritable(INetworkTransport*) {
  std::lock_guard<std::mutex> lk(mu_);
  writables_++;
}

void Recorder::OnPacket(INetworkTransport* transport, commons::unpacker& up, uint16_t service,
                        uint16_t uri) {
  Packet p;
  p.service = service;
  p.uri = uri;
  // The frame: prefix, service, uri, body; the unpacker sits after the prefix.
  const uint32_t bodyStart = up.position() + 4;
  if (up.size() >= bodyStart) {
    up.popUint16();
    up.popUint16();
    p.body.resize(up.remaining());
    for (auto& b : p.body) b = up.popUint8();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    packets_.push_back(p);
  }
  if (onPacket) onPacket(transport, p);
}

std::vector<bool> Recorder::connects() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connects_;
}

std::vector<int> Recorder::errors() const {
  std::lock_guard<std::mutex> lk(mu_);
  return errors_;
}

std::vector<Recorder::Packet> Recorder::packets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return packets_;
}

size_t Recorder::packetCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return packets_.size();
}

int Recorder::writables() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writables_;
}

std::vector<size_t> Recorder::dataCalls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dataCalls_;
}

// ---- TransportFixture -----------------------------------------------------------------------

void TransportFixture::SetUp() {
  xpal_vclock_enable(kStartTickMs, 1700000000000);
  ASSERT_GT(xpal_main_get(), 0);
  main_ = xpal_mpq_main();
  onMain([&] {
    engine_ = std::make_unique<zorva::commons::IoEngine>();
    shim_ = std::make_shared<TestShim>(*engine_);
  });
}

void TransportFixture::TearDown() {
  onMain([&] { cleanup(); });
  xpal_vclock_run_until_idle();
  onMain([&] {
    shim_.reset();
    engine_.reset();
  });
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_disable();
}

void TransportFixture::onMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(main_, 0, "test", [&](uint64_t, void*) { fn(); });
}

bool TransportFixture::waitOnMain(const std::function<bool()>& pred,
                                  std::chrono::milliseconds limit) {
  return zorva::testing::waitFor([&] { return onMainGet<bool>(pred); }, limit);
}

void TransportFixture::advance(uint64_t ms) { xpal_vclock_advance(ms); }

}  // namespace transport::testing
