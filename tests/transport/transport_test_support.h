// Shared helpers of the transport tests: a platform shim over the I/O engine
// with a recording logger and a scripted resolver, the fixture that runs the
// virtual clock, the main queue and the engine, and a recording observer.
#ifndef ZP_TESTS_TRANSPORT_TRANSPORT_TEST_SUPPORT_H
#define ZP_TESTS_TRANSPORT_TRANSPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "commons/io/io_engine.h"
#include "transport/network_transport.h"
#include "transport/platform_shim.h"

namespace transport::testing {

using Bytes = std::vector<uint8_t>;

// Virtual tick at the start of each test.
inline constexpr uint64_t kStartTickMs = 1000000;

// A message with raw body bytes after service and uri.
struct RawPacket : commons::packet {
  RawPacket(uint16_t service, uint16_t uri, Bytes bytes = {})
      : packet(service, uri), body(std::move(bytes)) {}
  void marshall(commons::packer& pk) const override {
    packet::marshall(pk);
    if (!body.empty()) pk.pushRaw(body.data(), body.size());
  }
  Bytes body;
};

Bytes patternBytes(size_t n, uint8_t seed);

// Lines of the platform logger. Thread-safe.
class RecordingLogger : public PlatformLogger {
 public:
  std::vector<std::pair<int, std::string>> lines() const;
  bool contains(const std::string& part) const;
  // The level of the first line holding `part`; -1 when none.
  int levelOf(const std::string& part) const;
  // Every line joined, for searches across lines.
  std::string all() const;

 protected:
  void Write(int level, const char* text) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

// A platform shim over the engine: real timers and sockets on the main
// queue, a recording logger, and a resolver that answers from a table.
class TestShim : public PlatformShim {
 public:
  explicit TestShim(zorva::commons::IoEngine& engine);
  ~TestShim() override;

  RecordingLogger& logger() { return *logger_; }
  void setIgnoreCertificate(bool on) { ignoreCertificate_ = on; }
  // Host -> addresses; a host absent from the table fails with error 1
  // (except IP literals, which resolve to themselves).
  void setResolution(const std::string& host, std::vector<std::string> addresses);
  int resolveCount() const { return resolveCount_; }
  int lastResolveOption() const { return lastResolveOption_; }
  int udpSocketsCreated() const { return udpSockets_; }
  int tcpConnectionsCreated() const { return tcpConnections_; }
  // Packets the filter refuses from now on (AcceptPacket).
  void setRefusePackets(bool on) { refusePackets_ = on; }

  // PlatformShim
  PlatformTimerPtr CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                               bool repeat) override;
  std::unique_ptr<PlatformUdpSocket> CreateUdpSocket(UdpSocketCallbacks callbacks) override;
  std::unique_ptr<PlatformTcpConnection> CreateTcpConnection(
      const std::string& ip, uint16_t port, TcpConnectionCallbacks callbacks) override;
  std::shared_ptr<ShimServerAddress> CreateServerAddress(const std::string& ip,
                                                         uint16_t port) override;
  std::shared_ptr<PlatformLogger> GetLogger() override { return logger_; }
  zorva::ap::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return "test"; }
  std::string GetAppId() override { return "identity-b"; }
  std::string GetInstallId() override { return "identity-a"; }
  std::string GetAreaName() override { return "GLOBAL"; }
  int GetLastErrno() override;
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainLimited() override { return false; }
  bool BindSocketToDevice(int, const std::string&) override { return true; }
  bool AcceptPacket(const ip::sockaddr_t&, const uint8_t*, size_t) override {
    return !refusePackets_;
  }
  std::string GetCachedServerCerts() override { return {}; }
  void SetCachedServerCerts(const std::string&) override {}
  bool IsCertificateIgnored() override { return ignoreCertificate_; }
  std::string GenerateUuid() override { return "00000000-0000-4000-8000-000000000000"; }
  bool DestroyAp(zorva::ap::IAccessPointClient*) override { return false; }
  void SetApConfig(zorva::ap::IAccessPointClient*, const ShimApConfig&) override {}
  void InitializeApList(zorva::ap::IAccessPointClient*, bool) override {}
  zorva::ap::IAccessPointClient* CreateAp() override { return nullptr; }
  std::unique_ptr<ShimDnsQuery> CreateDnsResolver() override;

 private:
  class TableResolver;
  zorva::commons::IoEngine& engine_;
  std::shared_ptr<RecordingLogger> logger_;
  bool ignoreCertificate_ = false;
  bool refusePackets_ = false;
  std::map<std::string, std::vector<std::string>> table_;
  int resolveCount_ = 0;
  int lastResolveOption_ = -1;
  int udpSockets_ = 0;
  int tcpConnections_ = 0;
};

// What a transport reported. Written on the main queue, read anywhere.
class Recorder : public INetworkTransportObserver {
 public:
  struct Packet {
    uint16_t service = 0;
    uint16_t uri = 0;
    Bytes body;
  };

  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  int OnData(INetworkTransport* transport, const uint8_t* data, size_t length) override;
  void OnWritable(INetworkTransport* transport) override;
  void OnPacket(INetworkTransport* transport, commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

  std::vector<bool> connects() const;
  std::vector<int> errors() const;
  std::vector<Packet> packets() const;
  size_t packetCount() const;
  int writables() const;
  // Byte counts of each OnData call.
  std::vector<size_t> dataCalls() const;

  // Run inside the callbacks (on the main queue) after recording.
  std::function<void(INetworkTransport*, bool)> onConnect;
  std::function<void(INetworkTransport*, int)> onError;
  std::function<void(INetworkTransport*, const Packet&)> onPacket;
  // Replaces the frame splitter when set.
  std::function<int(INetworkTransport*, const uint8_t*, size_t)> onData;

 private:
  mutable std::mutex mu_;
  std::vector<bool> connects_;
  std::vector<int> errors_;
  std::vector<Packet> packets_;
  std::vector<size_t> dataCalls_;
  int writables_ = 0;
};

// The virtual clock, the main queue, an engine and a TestShim on it.
class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs on the main queue before the engine goes: drop transports here.
  virtual void cleanup() {}

  // Runs `fn` on the main queue and returns after it ran.
  void onMain(const std::function<void()>& fn);
  template <typename T>
  T onMainGet(const std::function<T()>& fn) {
    T result{};
    onMain([&] { result = fn(); });
    return result;
  }
  // Waits (real time) for `pred`, evaluated on the main queue.
  bool waitOnMain(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Moves the virtual clock.
  void advance(uint64_t ms);

  int main_ = 0;
  std::unique_ptr<zorva::commons::IoEngine> engine_;
  std::shared_ptr<TestShim> shim_;
};

}  // namespace transport::testing

#endif  // ZP_TESTS_TRANSPORT_TRANSPORT_TEST_SUPPORT_H
