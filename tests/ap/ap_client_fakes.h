// Fakes of the access-point request path: transports that record what the
// client does with them and deliver scripted callbacks, a transport creator
// that makes them (and real timers on the virtual clock), an IP-stack
// selector with scripted answers, a recording visitor, and the builders of
// access-point answers.
//
// Everything runs on the test thread while the virtual clock is idle, or on
// the main queue while it advances; never both at once.
#ifndef ZP_TESTS_AP_AP_CLIENT_FAKES_H
#define ZP_TESTS_AP_AP_CLIENT_FAKES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "ap/ap_transport_creator.h"
#include "ap/ipstack_selector_impl.h"
#include "base/address.h"
#include "base/packer.h"
#include "transport/network_transport.h"
#include "transport/obfuscator_settings.h"

namespace zorva::ap::testing {

enum class FakeKind { kUdp, kTcp, kNyt, kTcpTls };

inline const char* fakeKindName(FakeKind kind) {
  switch (kind) {
    case FakeKind::kUdp:
      return "udp";
    case FakeKind::kTcp:
      return "tcp";
    case FakeKind::kNyt:
      return "nyt";
    case FakeKind::kTcpTls:
      return "tcptls";
  }
  return "?";
}

// A transport that records every call. Owned by its creator, so that tests
// can look at it after the client released it.
class FakeTransport : public transport::INetworkTransport {
 public:
  FakeTransport(transport::INetworkTransportObserver* observer, FakeKind kind,
                ApTransportOptions options)
      : observer_(observer), kind_(kind), options_(std::move(options)) {}
  ~FakeTransport() override = default;

  // ---- INetworkTransport ----
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t&) override {
    remote_ = remote;
    ++connectCalls;
    return true;
  }
  int ConnectWithEarlyData(const ip::sockaddr_t& remote, std::span<const uint8_t> data) override {
    remote_ = remote;
    ++connectCalls;
    earlyData.assign(data.begin(), data.end());
    hasEarlyData = true;
    return 1;
  }
  void FlagTrafficStats() override {}
  int SendPacket(const ::commons::packet&) override { return 0; }
  int SendPacketOnStream(const ::commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    sent.emplace_back(p, p + length);
    return static_cast<int>(length);
  }
  bool HasEarlyData() const override { return hasEarlyData; }
  void SetIdleTimeout(int) override {}
  bool IsConnected() const override { return connected; }
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override {
    switch (kind_) {
      case FakeKind::kUdp:
        return transport::kLinkUdp;
      case FakeKind::kNyt:
        return transport::kLinkNyt;
      default:
        return transport::kLinkTcp;
    }
  }
  int GetNativeHandle() const override { return -1; }
  void Release() override {
    released = true;
    observer_ = nullptr;
  }
  void SetObserver(transport::INetworkTransportObserver* observer) override {
    observer_ = observer;
  }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override { return {}; }
  int GetCertVerifyResult() const override { return certVerifyResult; }
  bool IsWritable() const override { return connected; }
  void SetObfuscator(const transport::ObfuscatorSettings& settings) override {
    obfuscator = settings;
  }
  void SetFeatureIds(const std::vector<uint32_t>& ids) override { featureIds = ids; }

  // ---- scripted callbacks (nothing after Release) ----
  void deliverConnect(bool ok) {
    connected = ok;
    if (observer_ != nullptr) observer_->OnConnect(this, ok);
  }
  void deliverError(int code = transport::kErrorSocket) {
    if (observer_ != nullptr) observer_->OnError(this, code);
  }
  // Runs the observer's frame splitter over the bytes, as a stream
  // transport does with what it read.
  void deliverBytes(const std::vector<uint8_t>& bytes) {
    if (observer_ != nullptr) observer_->OnData(this, bytes.data(), bytes.size());
  }

  // The request the client sent last: early data or the last Send.
  std::optional<AccessPointRequestPacket> lastRequest() const {
    const std::vector<uint8_t>* bytes = !sent.empty() ? &sent.back() : nullptr;
    if (bytes == nullptr && !earlyData.empty()) bytes = &earlyData;
    if (bytes == nullptr) return std::nullopt;
    ::commons::unpacker up(bytes->data(), bytes->size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri) || uri != kApRequestUri) return std::nullopt;
    AccessPointRequestPacket packet;
    packet.unmarshall(up);
    if (!up.ok()) return std::nullopt;
    return packet;
  }

  FakeKind kind() const { return kind_; }
  const ApTransportOptions& options() const { return options_; }
  const ip::sockaddr_t& remote() const { return remote_; }
  std::string remoteText() const { return ip::addressToString(remote_); }
  bool opened() const { return connectCalls > 0; }

  int connectCalls = 0;
  bool hasEarlyData = false;
  bool connected = false;
  bool released = false;
  int certVerifyResult = 0;
  std::vector<uint8_t> earlyData;
  std::vector<std::vector<uint8_t>> sent;
  std::optional<transport::ObfuscatorSettings> obfuscator;
  std::vector<uint32_t> featureIds;

 private:
  transport::INetworkTransportObserver* observer_;
  FakeKind kind_;
  ApTransportOptions options_;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
};

// Makes fake transports and real queue timers (virtual clock in tests).
class FakeTransportCreator : public ApTransportCreator {
 public:
  std::unique_ptr<ApTimer> CreateTimer(ApTimerCallback callback, uint32_t periodMs) override {
    ++timersCreated;
    return timers_(std::move(callback), periodMs);
  }
  transport::TransportPtr CreateUdp(transport::INetworkTransportObserver* o,
                                    const ApTransportOptions& options) override {
    return make(o, FakeKind::kUdp, options);
  }
  transport::TransportPtr CreateTcp(transport::INetworkTransportObserver* o,
                                    const ApTransportOptions& options) override {
    return make(o, FakeKind::kTcp, options);
  }
  transport::TransportPtr CreateNyt(transport::INetworkTransportObserver* o,
                                    const ApTransportOptions& options) override {
    return make(o, FakeKind::kNyt, options);
  }
  transport::TransportPtr CreateTcpTls(transport::INetworkTransportObserver* o,
                                       const ApTransportOptions& options) override {
    return make(o, FakeKind::kTcpTls, options);
  }
  bool IsProxyActive() override { return proxyActive; }

  std::vector<FakeTransport*> all() const {
    std::vector<FakeTransport*> out;
    for (const auto& t : transports_) out.push_back(t.get());
    return out;
  }
  // Transports of a kind that the client connected (and still holds unless
  // `includeReleased`).
  std::vector<FakeTransport*> opened(FakeKind kind, bool includeReleased = true) const {
    std::vector<FakeTransport*> out;
    for (const auto& t : transports_) {
      if (t->kind() == kind && t->opened() && (includeReleased || !t->released)) {
        out.push_back(t.get());
      }
    }
    return out;
  }
  size_t openedCount() const {
    size_t n = 0;
    for (const auto& t : transports_) n += t->opened() ? 1 : 0;
    return n;
  }
  // Every transport still held by the client.
  std::vector<FakeTransport*> live() const {
    std::vector<FakeTransport*> out;
    for (const auto& t : transports_) {
      if (!t->released) out.push_back(t.get());
    }
    return out;
  }

  bool proxyActive = false;
  bool failCreate = false;
  int timersCreated = 0;

 private:
  transport::TransportPtr make(transport::INetworkTransportObserver* o, FakeKind kind,
                               const ApTransportOptions& options) {
    if (failCreate) return nullptr;
    transports_.push_back(std::make_unique<FakeTransport>(o, kind, options));
    return transport::TransportPtr(transports_.back().get());
  }

  ApTimerFactory timers_ = makeQueueTimerFactory();
  std::vector<std::unique_ptr<FakeTransport>> transports_;
};

// Scripted answers; records what it was told.
class FakeIpstack : public IIpstackSelector {
 public:
  int selectStack() override {
    ++selectCalls;
    return stack;
  }
  void reportConnected(const ip::sockaddr_t& server, const std::string& wanIp) override {
    if (record) reports.emplace_back(ip::addressToString(server), wanIp);
  }
  bool isPreferredAddress(const ip::sockaddr_t&) override { return preferredAddress; }
  bool isPreferredHost(const std::string& text) override {
    if (record) hostQueries.push_back(text);
    return preferredHost;
  }

  int stack = kIpStackBoth;
  bool preferredAddress = false;
  bool preferredHost = true;
  int selectCalls = 0;
  // False: reports and host queries are not kept (long runs).
  bool record = true;
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::string> hostQueries;
};

// Records every callback; optional hooks run inside them.
class RecordingVisitor : public IAccessPointVisitor {
 public:
  void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                bool* done) override {
    packets.push_back(response);
    packetTransports.push_back(transport);
    if (keepGoing) *done = false;
    if (onPacket) onPacket();
  }
  void OnRequestFailed() override {
    ++failed;
    IAccessPointVisitor::OnRequestFailed();
  }
  void OnRequestTimeout() override {
    ++timeouts;
    if (onTimeout) onTimeout();
  }
  void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int waitingMs) override {
    std::vector<std::string> texts;
    for (const ip::sockaddr_t& s : servers) texts.push_back(ip::addressToString(s));
    waiting.push_back(texts);
    waitingTimes.push_back(waitingMs);
    if (onWaiting) onWaiting();
  }
  void OnCertVerifyFailed(const ip::sockaddr_t& server, int code) override {
    certFailures.emplace_back(ip::addressToString(server), code);
    if (onCertFailure) onCertFailure();
  }

  bool keepGoing = false;
  std::function<void()> onPacket;
  std::function<void()> onTimeout;
  std::function<void()> onWaiting;
  std::function<void()> onCertFailure;
  std::vector<AccessPointGenericResponse> packets;
  std::vector<transport::INetworkTransport*> packetTransports;
  int failed = 0;
  int timeouts = 0;
  std::vector<std::vector<std::string>> waiting;
  std::vector<int> waitingTimes;
  std::vector<std::pair<std::string, int>> certFailures;
};

// The bytes of a packed message, length prefix included.
inline std::vector<uint8_t> packedBytes(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

struct ApAnswer {
  uint64_t opid = 0;
  uint32_t serviceId = 0;
  uint32_t code = 0;
  std::string wanIp = std::string("\x7f\x00\x00\x09", 4);  // 127.0.0.9
  ApDetailMap detail;
  uint16_t innerUri = kUniLbsResponseUri;
  std::string innerBody = "inner";
  uint64_t serverTs = 0;
};

inline AccessPointResponsePacket makeAnswer(const ApAnswer& reply) {
  AccessPointResponsePacket r;
  r.opid = reply.opid;
  r.serviceId = reply.serviceId;
  r.serverTs = reply.serverTs;
  r.code = reply.code;
  r.wanIp = reply.wanIp;
  r.detail = reply.detail;
  r.response = ApInnerMessage{reply.innerUri, reply.innerBody};
  return r;
}

inline std::vector<uint8_t> answerBytes(const ApAnswer& reply) {
  return packedBytes(makeAnswer(reply));
}

}  // namespace zorva::ap::testing

#endif  // ZP_TESTS_AP_AP_CLIENT_FAKES_H
