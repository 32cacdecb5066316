// The cloud proxies end to end: a facility made as the service makes it (the
// real proxy components and access-point bridge), a fake access point on the
// packet server that names loopback proxies, fake cloud TCP and UDP proxies
// that relay to a loopback packet server, and the automatic-fallback watch
// with its probes. Network I/O runs in real time; timers on the virtual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/access_point_manager.h"
#include "ap/ap_protocol.h"
#include "ap/ap_timer.h"
#include "ap/ap_transport_creator.h"
#include "ap/service_environment.h"
#include "ap/transport_facility_view.h"
#include "ap_client_fakes.h"
#include "ap_loopback_support.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "fakes/cloud_proxy.h"
#include "fakes/packet_server.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/proxy/cloud_proxy_messages.h"
#include "transport/proxy_manager/config_watcher.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/proxy_manager/uct_connector.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using namespace transport::proxy;  // NOLINT: the cloud proxy messages
using Bytes = std::vector<uint8_t>;
using zorva::testing::CloudUdpProxy;
using zorva::testing::PacketServer;
using zorva::testing::waitFor;

constexpr uint16_t kTestService = 3;
constexpr uint16_t kTestUri = 4;
constexpr uint32_t kUdpProxyServiceType = 14;
constexpr uint32_t kTcpProxyServiceType = 15;
constexpr uint32_t kFallbackServiceType = 1;
constexpr uint32_t kUdpProxyConnectionId = 42;

Bytes packMessage(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

template <typename T>
bool decodeMessage(const Bytes& bytes, T& out) {
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0, uri = 0;
  if (!up.readHeader(service, uri)) return false;
  out.unmarshall(up);
  return up.ok();
}

std::string ipv4Bytes(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

struct BodyPacket : ::commons::packet {
  BodyPacket(uint16_t service, uint16_t uri, Bytes bytes) : packet(service, uri), body(bytes) {}
  void marshall(::commons::packer& pk) const override {
    packet::marshall(pk);
    pk.pushRaw(body.data(), body.size());
  }
  Bytes body;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Connect results and received frames of one transport; main queue only.
class Recorder : public transport::INetworkTransportObserver {
 public:
  void OnConnect(transport::INetworkTransport*, bool ok) override { connects.push_back(ok); }
  void OnError(transport::INetworkTransport*, int) override { ++errors; }
  void OnPacket(transport::INetworkTransport*, ::commons::unpacker& up, uint16_t service,
                uint16_t uri) override {
    // The unpacker sits after the length prefix: skip service and uri.
    up.popUint16();
    up.popUint16();
    Bytes body;
    while (up.ok() && up.remaining() > 0) body.push_back(up.popUint8());
    frames.push_back({service, uri, body});
  }
  struct Frame {
    uint16_t service;
    uint16_t uri;
    Bytes body;
  };
  std::vector<bool> connects;
  std::vector<Frame> frames;
  int errors = 0;
};

// Lines of the platform logger. Thread-safe.
class RecordingLogger : public transport::PlatformLogger {
 public:
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void Write(int, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The I/O engine's timers and sockets on the main queue; every access-point
// client it makes has its own manager whose only server is the fake access
// point.
class ProxyTestShim : public testing::LoopbackApShim {
 public:
  explicit ProxyTestShim(commons::IoEngine& engine,
                         std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>())
      : LoopbackApShim(engine, logger), logger_(std::move(logger)) {}

  // The fake access point listens on two ports, one per protocol: every
  // client gets both, and the wrong protocol's attempts fail.
  void setAccessPoint(ApTransportCreator* creator, uint16_t udpPort, uint16_t tcpPort) {
    creator_ = creator;
    apPorts_ = {udpPort, tcpPort};
  }
  // Clients made from now on ask only over TCP, at `tcpPort`.
  void setAccessPointTcpOnly(uint16_t tcpPort) {
    apPorts_ = {tcpPort};
    tcpOnly_ = true;
  }
  void dropManagers() { managers_.clear(); }
  RecordingLogger& logger() { return *logger_; }
  int createdAps() const { return created_; }

  bool DestroyAp(IAccessPointClient* client) override { return managers_.erase(client) > 0; }
  IAccessPointClient* CreateAp() override {
    if (creator_ == nullptr || apPorts_.empty()) return nullptr;
    auto manager = std::make_unique<AccessPointManager>(creator_, ApManagerConfig{});
    manager->SetLinkType(0);
    manager->AddBase({"127.0.0.1"}, apPorts_, kApServerDefault);
    ApClientPtr client = manager->CreateClient(nullptr, &ipstack_, "app.test", "", 0);
    if (!client) return nullptr;
    if (tcpOnly_) client->SetTcpOnly(true);
    IAccessPointClient* raw = client.release();
    managers_[raw] = std::move(manager);
    ++created_;
    return raw;
  }

 private:
  std::shared_ptr<RecordingLogger> logger_;
  ApTransportCreator* creator_ = nullptr;
  std::vector<uint16_t> apPorts_;
  bool tcpOnly_ = false;
  testing::FakeIpstack ipstack_;
  std::map<IAccessPointClient*, std::unique_ptr<AccessPointManager>> managers_;
  int created_ = 0;
};

// An access point that answers every server request with `servers` under
// `serviceId`; the requests' service ids are recorded.
class ProxyFakeAccessPoint {
 public:
  ProxyFakeAccessPoint() {
    server_.setHandler(kApService, kApRequestUri, [this](const PacketServer::Packet& p) {
      std::vector<PacketServer::Reply> replies;
      AccessPointRequestPacket request;
      if (!decodeMessage(p.frame, request)) return replies;
      std::lock_guard<std::mutex> lock(mutex_);
      for (const ApInnerMessage& inner : request.requests) {
        if (inner.uri != kUniLbsRequestUri) continue;
        UniLbsRequest lbs;
        if (!decodeMessage(Bytes(inner.body.begin(), inner.body.end()), lbs)) continue;
        requests_.push_back(lbs.serviceIds.empty() ? 0 : lbs.serviceIds[0]);
        UniLbsResponse answer;
        answer.ticket = "login-secret";
        answer.servers = servers_;
        answer.detail[8] = "9";
        const Bytes body = packMessage(answer);
        AccessPointResponsePacket response;
        response.opid = request.opid;
        response.serviceId = serviceId_;
        response.wanIp = ipv4Bytes("127.0.0.1");
        response.response =
            ApInnerMessage{kUniLbsResponseUri, std::string(body.begin(), body.end())};
        replies.push_back(PacketServer::Reply{packMessage(response), {}});
      }
      return replies;
    });
  }
  void answer(uint32_t serviceId, std::vector<::commons::network::AddressTuple> servers) {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceId_ = serviceId;
    servers_ = std::move(servers);
  }
  std::vector<uint32_t> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  uint16_t udpPort() const { return server_.udpPort(); }
  uint16_t tcpPort() const { return server_.tcpPort(); }

 private:
  mutable std::mutex mutex_;
  uint32_t serviceId_ = 0;
  std::vector<::commons::network::AddressTuple> servers_;
  std::vector<uint32_t> requests_;
  PacketServer server_;
};

// Blocking sockets of the fake TCP proxy's channels, by link id; closed when
// the proxy ends (after its server thread stopped).
struct ChannelSockets {
  ~ChannelSockets() {
    for (auto& [link, fd] : fds) close(fd);
  }
  std::mutex mutex;
  std::map<uint16_t, int> fds;
};

// Waits up to a second for one read on `fd`; empty on timeout or error.
Bytes readSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return {};
  uint8_t buf[4096];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// A cloud TCP proxy that logs in, links channels and relays their data to
// the real far end: a UDP channel's datagram goes out from a socket of its
// own and the far end's answer comes back; a TCP channel's bytes go over a
// connection to the far end and one whole short frame is read back.
class RelayingTcpProxy {
 public:
  explicit RelayingTcpProxy(bool answerPings = true) {
    server_.setHandler(kTcpProxyService, kTcpLoginUri, [](const PacketServer::Packet&) {
      TcpProxyJoinResponse join;
      join.detail[1] = "join-text";
      return std::vector<PacketServer::Reply>{{packMessage(join)}};
    });
    server_.setHandler(kTcpProxyService, kTcpCreateChannelUri,
                       [this](const PacketServer::Packet& p) {
                         TcpProxyCreateChannel req;
                         TcpProxyCreateChannelResponse res;
                         if (!decodeMessage(p.frame, req)) return std::vector<PacketServer::Reply>{};
                         res.requestId = req.requestId;
                         res.linkId = static_cast<uint16_t>(40 + req.requestId);
                         const bool tcp = req.channelType == kChannelTypeTcp;
                         const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
                         if (tcp) {
                           sockaddr_in to{};
                           to.sin_family = AF_INET;
                           to.sin_addr.s_addr = htonl(req.ipv4);
                           to.sin_port = htons(req.port);
                           if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
                             res.code = 1;
                         }
                         std::lock_guard<std::mutex> lock(sockets_.mutex);
                         sockets_.fds[res.linkId] = fd;
                         return std::vector<PacketServer::Reply>{{packMessage(res)}};
                       });
    server_.setHandler(kTcpProxyService, kTcpUdpDataUri, [this](const PacketServer::Packet& p) {
      std::vector<PacketServer::Reply> out;
      TcpProxyUdpData data;
      const int fd = decodeMessage(p.frame, data) ? socketOf(data.linkId) : -1;
      if (fd < 0) return out;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(data.ipv4);
      to.sin_port = htons(data.port);
      sendto(fd, data.payload.data(), data.payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
      const Bytes answer = readSome(fd);
      if (answer.empty()) return out;
      TcpProxyUdpData back = data;
      back.payload.assign(answer.begin(), answer.end());
      out.push_back({packMessage(back)});
      return out;
    });
    server_.setHandler(kTcpProxyService, kTcpTcpDataUri, [this](const PacketServer::Packet& p) {
      std::vector<PacketServer::Reply> out;
      TcpProxyTcpData data;
      const int fd = decodeMessage(p.frame, data) ? socketOf(data.linkId) : -1;
      if (fd < 0) return out;
      send(fd, data.payload.data(), data.payload.size(), MSG_NOSIGNAL);
      // The test's frames are short: the two-byte length prefix counts all.
      Bytes answer;
      while (answer.size() < 2 || answer.size() < size_t(answer[0] | answer[1] << 8)) {
        const Bytes more = readSome(fd);
        if (more.empty()) return out;
        answer.insert(answer.end(), more.begin(), more.end());
      }
      TcpProxyTcpData back = data;
      back.payload.assign(answer.begin(), answer.end());
      out.push_back({packMessage(back)});
      return out;
    });
    server_.setHandler(kTcpProxyService, kTcpPingUri, [answerPings](const PacketServer::Packet& p) {
      std::vector<PacketServer::Reply> r;
      TcpProxyTime ping;
      if (!answerPings || !decodeMessage(p.frame, ping)) return r;
      TcpProxyPong pong;
      pong.timeMs = ping.timeMs;
      r.push_back({packMessage(pong)});
      return r;
    });
  }

  uint16_t port() const { return server_.tcpPort(); }
  ::commons::network::AddressTuple tuple() const { return {ipv4Bytes("127.0.0.1"), port()}; }
  std::string addressText() const { return "127.0.0.1:" + std::to_string(port()); }
  size_t count(uint16_t uri) const { return server_.packetCount(kTcpProxyService, uri); }
  std::vector<uint8_t> channelTypes() const {
    std::vector<uint8_t> types;
    for (const auto& p : server_.packets()) {
      TcpProxyCreateChannel c;
      if (p.uri == kTcpCreateChannelUri && decodeMessage(p.frame, c)) types.push_back(c.channelType);
    }
    return types;
  }

 private:
  int socketOf(uint16_t link) {
    std::lock_guard<std::mutex> lock(sockets_.mutex);
    const auto it = sockets_.fds.find(link);
    return it == sockets_.fds.end() ? -1 : it->second;
  }

  ChannelSockets sockets_;
  PacketServer server_;  // last: its thread stops before the sockets close
};

// Control answers of the fake cloud UDP proxy: login, pong, configuration.
CloudUdpProxy::ControlHandler udpProxyHandler() {
  return [](uint32_t, const Bytes& frame) {
    std::vector<Bytes> out;
    ::commons::unpacker up(frame.data(), frame.size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri) || service != kUdpProxyService) return out;
    if (uri == kUdpLoginUri) {
      UdpProxyLoginResponse res;
      res.connectionId = kUdpProxyConnectionId;
      out.push_back(packMessage(res));
    } else if (uri == kUdpPingUri) {
      UdpProxyTime ping;
      if (decodeMessage(frame, ping)) {
        UdpProxyPong pong;
        pong.timeMs = ping.timeMs;
        out.push_back(packMessage(pong));
      }
    } else if (uri == kUdpConfigUri) {
      UdpProxyConfig config;
      if (decodeMessage(frame, config)) {
        UdpProxyConfigResponse res;
        res.sequence = config.detail[0];
        out.push_back(packMessage(res));
      }
    }
    return out;
  };
}

class RecordingSink : public transport::IAutoFallbackSink {
 public:
  void ApplyAutoFallbackConfig(const transport::ProxyConfig& config,
                               IAccessPointClient* client) override {
    configs.push_back(config);
    if (client != nullptr) client->Release();
  }
  std::vector<transport::ProxyConfig> configs;
};

class ProxyEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    target_.setHandler(kTestService, kTestUri, PacketServer::echo());
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      shim_ = std::make_shared<ProxyTestShim>(*engine_);
      made_ = makeServiceTransportFacility(shim_);
      facility_ = made_.facility.get();
      creator_ = std::make_unique<ApTransportCreatorImpl>(makeQueueTimerFactory(),
                                                          made_.apView.get(), "server.test");
      shim_->setAccessPoint(creator_.get(), ap_.udpPort(), ap_.tcpPort());
      facility_->proxyChangeSignal.connect(
          &receiver_, [this](uint32_t o, uint32_t n, std::string a, uint32_t, std::string) {
            changes_.push_back({o, n, a});
          });
      facility_->changeSignal.connect(&receiver_, [this](int code) { codes_.push_back(code); });
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : shim_->logger().lines())
        std::printf("  log: %s\n", line.c_str());
    }
    onMain([&] {
      transports_.clear();
      receiver_.disconnectAllSignals();
      facility_ = nullptr;
      made_ = ServiceTransportFacility{};
      shim_->dropManagers();
      creator_.reset();
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      shim_.reset();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  bool waitOnMain(const std::function<bool()>& pred) {
    return waitFor([&] {
      bool result = false;
      onMain([&] { result = pred(); });
      return result;
    });
  }
  int proxyType() {
    int t = -1;
    onMain([&] { t = facility_->GetProxyType(); });
    return t;
  }
  void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  // A proxy configuration naming the fake access point; a non-direct UDP
  // transport starts the strategy, as the service's first transport would.
  void configureAndStart(uint32_t type) {
    onMain([&] {
      transport::ProxyConfig config;
      config.type = type;
      config.servers = {"127.0.0.1"};
      config.port = ap_.udpPort();
      facility_->SetProxyConfig(config);
      transports_.push_back(facility_->CreateUdpTransport(&starter_, false, nullptr, 0));
    });
  }

  // A non-direct transport of the facility sends one frame to the target and
  // gets it back; returns whether it did.
  bool roundTrip(bool tcp, Recorder& rec, uint8_t seed) {
    const Bytes body = pattern(200, seed);
    onMain([&] {
      transport::TransportPtr t =
          tcp ? facility_->CreateTcpTransport(&rec, false, transport::TlsOptions(0))
              : facility_->CreateUdpTransport(&rec, false, nullptr, 0);
      ASSERT_TRUE(t);
      t->Connect(ip::parseAddress("127.0.0.1", tcp ? target_.tcpPort() : target_.udpPort()),
                 ip::sockaddr_t{});
      transports_.push_back(std::move(t));
    });
    if (!waitOnMain([&] { return rec.connects.size() == 1; })) return false;
    onMain([&] {
      EXPECT_TRUE(rec.connects[0]);
      EXPECT_GE(transports_.back()->SendPacket(BodyPacket(kTestService, kTestUri, body)), 0);
    });
    if (!waitOnMain([&] { return rec.frames.size() == 1; })) return false;
    bool same = false;
    onMain([&] { same = rec.frames[0].uri == kTestUri && rec.frames[0].body == body; });
    return same;
  }

  struct Change {
    uint32_t from;
    uint32_t to;
    std::string address;
  };

  ProxyFakeAccessPoint ap_;
  PacketServer target_;
  std::unique_ptr<commons::IoEngine> engine_;
  std::shared_ptr<ProxyTestShim> shim_;
  ServiceTransportFacility made_;
  transport::TransportFacility* facility_ = nullptr;
  std::unique_ptr<ApTransportCreatorImpl> creator_;
  base::SignalReceiver receiver_;
  Recorder starter_;
  // Observers of the transports; they outlive them (TearDown drops those).
  std::deque<Recorder> recorders_;
  std::vector<transport::TransportPtr> transports_;
  std::vector<Change> changes_;
  std::vector<int> codes_;
};

TEST_F(ProxyEndToEndTest, CloudTcpProxyCarriesUdpAndTcpTransports) {
  RelayingTcpProxy proxy;
  ap_.answer(kTcpProxyServiceType, {proxy.tuple()});
  configureAndStart(10);
  ASSERT_TRUE(waitOnMain([&] { return facility_->GetProxyType() == 3; }));
  EXPECT_EQ(ap_.requests(), std::vector<uint32_t>{kTcpProxyServiceType});
  onMain([&] {
    ASSERT_FALSE(changes_.empty());
    EXPECT_EQ(changes_.back().to, 3u);
    EXPECT_EQ(changes_.back().address, proxy.addressText());
    EXPECT_EQ(codes_.back(), transport::TransportFacility::kChangeProxyState);
  });

  Recorder& udp = recorders_.emplace_back();
  Recorder& tcp = recorders_.emplace_back();
  EXPECT_TRUE(roundTrip(false, udp, 1));
  EXPECT_TRUE(roundTrip(true, tcp, 2));
  EXPECT_EQ(target_.packetCount(kTestService, kTestUri), 2u);
  EXPECT_EQ(proxy.count(kTcpUdpDataUri), 1u);
  EXPECT_EQ(proxy.count(kTcpTcpDataUri), 1u);
  EXPECT_EQ(proxy.channelTypes(), (std::vector<uint8_t>{kChannelTypeUdp, kChannelTypeTcp}));
  // The login text the access point gave travels, but is never logged.
  EXPECT_EQ(shim_->logger().count("login-secret"), 0);
}

TEST_F(ProxyEndToEndTest, CloudUdpProxyCarriesUdpTransportsAndTcpGoesDirect) {
  CloudUdpProxy proxy(udpProxyHandler());
  ap_.answer(kUdpProxyServiceType, {{ipv4Bytes("127.0.0.1"), proxy.port()}});
  configureAndStart(1);
  ASSERT_TRUE(waitOnMain([&] { return facility_->GetProxyType() == 1; }));
  EXPECT_EQ(ap_.requests(), std::vector<uint32_t>{kUdpProxyServiceType});

  Recorder& udp = recorders_.emplace_back();
  Recorder& tcp = recorders_.emplace_back();
  EXPECT_TRUE(roundTrip(false, udp, 3));
  EXPECT_EQ(proxy.relayedOut(), 1u);
  EXPECT_EQ(proxy.relayedBack(), 1u);
  EXPECT_EQ(proxy.relayedIds(), std::vector<uint32_t>{kUdpProxyConnectionId});
  EXPECT_TRUE(roundTrip(true, tcp, 4));
  EXPECT_EQ(proxy.relayedOut(), 1u);  // TCP went direct
  EXPECT_EQ(target_.packetCount(kTestService, kTestUri), 2u);
}

TEST_F(ProxyEndToEndTest, PingTimeoutMovesToTheNextCandidate) {
  RelayingTcpProxy mute(/*answerPings=*/false);
  RelayingTcpProxy next;
  ap_.answer(kTcpProxyServiceType, {mute.tuple(), next.tuple()});
  configureAndStart(10);
  ASSERT_TRUE(waitOnMain([&] { return facility_->GetProxyType() == 3; }));
  onMain([&] {
    EXPECT_EQ(changes_.back().address, mute.addressText());
    codes_.clear();
  });
  advance(1000);  // the first tick after the login pings at once
  ASSERT_TRUE(waitFor([&] { return mute.count(kTcpPingUri) == 1; }));
  advance(5000);  // 5000 ms after the ping: not more than 5000
  onMain([&] { EXPECT_TRUE(codes_.empty()); });
  EXPECT_EQ(next.count(kTcpLoginUri), 0u);
  advance(1000);
  onMain([&] {
    // The restart comes first; the next candidate may already have logged in
    // over real loopback sockets by now and announced its new state too.
    ASSERT_FALSE(codes_.empty());
    EXPECT_EQ(codes_.front(), transport::TransportFacility::kChangeProxyStrategyRestarted);
    for (size_t i = 1; i < codes_.size(); ++i) {
      EXPECT_EQ(codes_[i], transport::TransportFacility::kChangeProxyState) << i;
    }
  });
  // The second candidate comes from the same answer: no new request.
  ASSERT_TRUE(waitOnMain([&] { return changes_.back().address == next.addressText(); }));
  EXPECT_EQ(proxyType(), 3);
  EXPECT_EQ(next.count(kTcpLoginUri), 1u);
  EXPECT_EQ(ap_.requests().size(), 1u);
  EXPECT_EQ(shim_->logger().count("[tcp-proxy] ping/pong timeout"), 1);
}

// UDP sockets on 127.0.0.1 and 127.0.0.2 sharing one free port, recording
// the probes that reach each.
class ProbeServers {
 public:
  ProbeServers() {
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, host, &a.sin_addr);
      a.sin_port = htons(port_);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return;
      }
      socklen_t len = sizeof(a);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      fds_.push_back(fd);
    }
  }
  ~ProbeServers() {
    for (int fd : fds_) close(fd);
  }
  bool ok() const { return fds_.size() == 2; }
  uint16_t port() const { return port_; }
  // Reads what has arrived at server `i` without waiting.
  void drain() {
    for (size_t i = 0; i < fds_.size(); ++i) {
      uint8_t buf[2048];
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      ssize_t n;
      while ((n = recvfrom(fds_[i], buf, sizeof(buf), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        probes_[i].emplace_back(buf, buf + n);
        from_[i] = from;
        fromLen_[i] = len;
        len = sizeof(from);
      }
    }
  }
  size_t count(size_t i) {
    drain();
    return probes_[i].size();
  }
  const std::vector<Bytes>& probes(size_t i) { return probes_[i]; }
  // Answers the last sender of server `i`.
  void answer(size_t i, const Bytes& bytes) {
    sendto(fds_[i], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from_[i]),
           fromLen_[i]);
  }

 private:
  uint16_t port_ = 0;
  std::vector<int> fds_;
  std::vector<Bytes> probes_[2];
  sockaddr_storage from_[2]{};
  socklen_t fromLen_[2]{};
};

TEST_F(ProxyEndToEndTest, AutomaticFallbackAsksThenProbesTheAccessPointsServers) {
  ProbeServers probes;
  ASSERT_TRUE(probes.ok());
  ap_.answer(kFallbackServiceType, {{ipv4Bytes("127.0.0.1"), 4000},
                                    {ipv4Bytes("127.0.0.2"), 4001},
                                    {ipv4Bytes("127.0.0.1"), 4002}});
  RecordingSink sink;
  onMain([&] {
    // Any datagram counts as UDP getting through, the access point's answers
    // too: this access point is asked over TCP only.
    shim_->setAccessPointTcpOnly(ap_.tcpPort());
    transport::UctConnectorOptions options;
    options.probePort = probes.port();
    facility_->watcher().SetConnectorOptionsForTest(options);
    facility_->watcher().SetSink(&sink);
    transport::AutoFallbackConfig config;
    config.mode = 1;
    config.options = R"({"patient_time": 500})";
    ASSERT_TRUE(facility_->watcher().Apply(config));
    sink.configs.clear();
  });
  advance(499);
  onMain([&] { EXPECT_TRUE(sink.configs.empty()); });
  advance(1);
  onMain([&] {
    ASSERT_EQ(sink.configs.size(), 1u);
    EXPECT_EQ(sink.configs[0].type, 16u);
    EXPECT_EQ(sink.configs[0].autoFallback, 1u);
    // The proxy manager would now bring up the fallback proxy.
    facility_->proxyChangeSignal.emit(0u, 10005u, std::string("127.0.0.1:443"), 0u, std::string());
  });
  // Three probes to the first distinct server: one at once, one per tick.
  ASSERT_TRUE(waitFor([&] { return probes.count(0) == 1; }));
  EXPECT_EQ(ap_.requests(), std::vector<uint32_t>{kFallbackServiceType});
  // The watcher keeps asking every patient time meanwhile; the probes'
  // ticks are what we count here.
  for (size_t expected = 2; expected <= 3; ++expected) {
    advance(1000);
    ASSERT_TRUE(waitFor([&] { return probes.count(0) == expected; }));
  }
  for (size_t expected = 1; expected <= 3; ++expected) {
    advance(1000);
    ASSERT_TRUE(waitFor([&] { return probes.count(1) == expected; }));
  }
  EXPECT_EQ(probes.count(0), 3u);
  advance(1000);  // back to the first server
  ASSERT_TRUE(waitFor([&] { return probes.count(0) == 4; }));
  // The sequence keeps counting across servers; the padding is 120 'a'.
  std::vector<uint16_t> sequence;
  for (size_t server = 0; server < 2; ++server) {
    for (const Bytes& p : probes.probes(server)) {
      transport::UctProbe probe;
      ASSERT_TRUE(decodeMessage(p, probe));
      EXPECT_EQ(probe.padding, std::string(120, 'a'));
      sequence.push_back(probe.sequence);
    }
  }
  ASSERT_EQ(sequence.size(), 7u);
  const uint16_t s0 = sequence[0];
  EXPECT_EQ(sequence,
            (std::vector<uint16_t>{s0, uint16_t(s0 + 1), uint16_t(s0 + 2), uint16_t(s0 + 6),
                                   uint16_t(s0 + 3), uint16_t(s0 + 4), uint16_t(s0 + 5)}));

  // The first datagram (a pong to a probe) ends the watch and drops the proxy.
  onMain([&] { sink.configs.clear(); });
  probes.answer(0, packMessage(BodyPacket(1, 114, pattern(8, 1))));
  ASSERT_TRUE(waitOnMain([&] { return !sink.configs.empty(); }));
  onMain([&] {
    EXPECT_EQ(sink.configs.back().type, transport::kProxyTypeNone);
    EXPECT_FALSE(facility_->watcher().IsWatchingForTest());
    EXPECT_EQ(facility_->watcher().ConnectorForTest(), nullptr);
  });
  advance(2000);
  onMain([&] { EXPECT_EQ(sink.configs.size(), 1u); });
}

}  // namespace
}  // namespace zorva::ap
