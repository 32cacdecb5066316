// The signalling client's transport over the universal transport: bytes
// sent go into a stream of one session, and the bytes of the peer's streams
// are reassembled and handed to the observer exactly as the peer wrote them
// (no framing of its own). The session runs over the UDP paths of a
// PathListTransport and the host Platform.
//
// Threading: the shim's task queue (the main queue) only. Release inside any
// callback is deferred until the callback returns.
#ifndef ZP_TRANSPORT_NYT_NYT_TRANSPORT_H
#define ZP_TRANSPORT_NYT_NYT_TRANSPORT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "nyt/config/nyt_config.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/network/dangling_client_connection.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/stream_factory.h"
#include "transport/network_transport.h"
#include "transport/nyt/path_list_transport.h"
#include "transport/obfuscator_settings.h"
#include "transport/transport_config.h"

namespace zorva::nyt {
class Session;
class StreamBase;
}  // namespace zorva::nyt

namespace transport {

class PlatformShim;
class StreamBuffer;
class TransportFacility;

// What the facility's caller hands over for a universal-transport link.
struct NytTransportConfig {
  zorva::nyt::NytConfig config;
};

namespace nyt {

// The session configuration the messaging link uses.
zorva::nyt::NytConfig linkNytConfig();

// Cached server configurations for zero-RTT: the process-wide store's.
class ServerConfigProvider : public zorva::nyt::ZeroRttHandshakeHelper {
 public:
  std::optional<zorva::nyt::CryptoHandshakeMessage> GetServerConfig(const zorva::nyt::Endpoint& remote,
                                                                     uint32_t key_exchange,
                                                                     uint32_t aead) override;
  void OnServerConfig(int64_t, const zorva::nyt::Endpoint&, const zorva::nyt::CryptoHandshakeMessage&) override {}
  uint8_t GetPerspective(const zorva::nyt::Endpoint&) override { return 0; }
};

class NytTransport : public INetworkTransport,
                     public PathListObserver,
                     public zorva::nyt::SessionBuilderVisitor,
                     public zorva::nyt::SessionVisitor {
 public:
  // The capacity of the receive buffer, as over TCP.
  static constexpr uint64_t kStreamBufferCapacity = 10485760;
  // The largest slice one stream write takes.
  static constexpr size_t kMaxSliceBytes = 4194304;

  NytTransport(INetworkTransportObserver* observer, const TransportConfig& config);

  // ---- INetworkTransport ----
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override;
  int ConnectWithEarlyData(const ip::sockaddr_t& remote, std::span<const uint8_t> data) override;
  void FlagTrafficStats() override {}
  int SendPacket(const commons::packet& p) override;
  int SendPacketOnStream(const commons::packet& p) override;
  int Send(const void* data, size_t length) override;
  bool HasEarlyData() const override { return earlyDataFlag_; }
  void SetIdleTimeout(int) override {}
  bool IsConnected() const override { return session_ != nullptr; }
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override { return kLinkNyt; }
  int GetNativeHandle() const override { return nativeHandle_; }
  void Release() override;
  void SetObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override { return {}; }
  int GetCertVerifyResult() const override { return certVerifyResult_; }
  bool IsWritable() const override { return true; }
  void SetObfuscator(const ObfuscatorSettings& settings) override { obfuscator_ = settings; }
  void SetFeatureIds(const std::vector<uint32_t>& ids) override;

  // ---- PathListObserver ----
  void OnAllPathsConnected(bool ok) override;
  void OnAllPathsFailed() override;

  // ---- SessionBuilderVisitor ----
  void OnSessionCreated(std::unique_ptr<zorva::nyt::Session>& session, const std::string& peer_early_data) override;
  void OnConnectionFailed(const zorva::nyt::Endpoint& remote, uint16_t error, uint64_t user_value) override;

  // ---- SessionVisitor ----
  void OnIncomingStream(zorva::nyt::StreamBase* stream) override;
  void OnSessionClosed(zorva::nyt::Session* session, uint32_t source, uint16_t error,
                       const std::string& detail) override;
  void OnIncomingStreamRemoved(zorva::nyt::StreamBase* stream, uint16_t error, const std::string& detail) override;
  void OnOutgoingStreamRemoved(zorva::nyt::StreamBase* stream, uint16_t error, const std::string& detail) override;

  // For tests: what the next session is built with, and the live objects.
  const zorva::nyt::NytConfig& sessionConfig() const { return sessionConfig_; }
  const std::optional<zorva::nyt::ConnectOptions>& lastConnectOptions() const { return lastOptions_; }
  zorva::nyt::Session* session() const { return session_; }
  PathListTransport* pathList() const { return pathList_; }
  size_t packetStreamCount() const { return packetStreams_.size(); }
  zorva::nyt::StreamBase* sendStream() const { return sendStream_; }

 private:
  class CallbackScope;
  ~NytTransport() override;

  bool Open();
  void Reset();
  int WriteTo(zorva::nyt::StreamBase* stream, const uint8_t* data, size_t length);
  zorva::nyt::StreamBase* OpenStream();
  void FeedFrame(const uint8_t* data, size_t length);
  void MakeStreamBuffer();
  void ReportError(int code);

  INetworkTransportObserver* observer_;
  std::shared_ptr<PlatformShim> shim_;
  TransportFacility* facility_;
  uint8_t direct_;
  uint8_t reuseSocket_;
  TlsOptions tls_;
  bool earlyDataFlag_ = true;
  zorva::nyt::NytConfig sessionConfig_;
  zorva::nyt::DefaultStreamFactory streamFactory_;
  ServerConfigProvider serverConfigs_;
  std::unordered_set<uint32_t> featureIds_;
  std::optional<ObfuscatorSettings> obfuscator_;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
  std::string earlyData_;
  std::unique_ptr<commons::packer> packer_;
  int nativeHandle_ = -1;
  int certVerifyResult_ = 0;
  zorva::nyt::SessionBuilder* builder_ = nullptr;
  PathListTransport* pathList_ = nullptr;  // owned by the builder
  zorva::nyt::Session* session_ = nullptr;
  zorva::nyt::StreamBase* sendStream_ = nullptr;
  uint16_t sendStreamId_ = 0;
  std::set<zorva::nyt::StreamBase*> packetStreams_;
  std::unique_ptr<StreamBuffer> streamBuffer_;
  bool streamFailed_ = false;
  bool dropHeldPending_ = false;
  std::optional<zorva::nyt::ConnectOptions> lastOptions_;
  int inCallback_ = 0;
  bool deletePending_ = false;
};

}  // namespace nyt
}  // namespace transport

#endif  // ZP_TRANSPORT_NYT_NYT_TRANSPORT_H
