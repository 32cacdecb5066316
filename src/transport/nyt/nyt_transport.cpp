#include "transport/nyt/nyt_transport.h"

#include <cstring>

#include "base/packer.h"
#include "base/packet.h"
#include "nyt/crypto/cert_holder.h"
#include "nyt/crypto/crypto_context.h"
#include "nyt/crypto/proof.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "nyt/stream/stream_serializer.h"
#include "transport/nyt/host_platform.h"
#include "transport/platform_shim.h"
#include "transport/stream_transport.h"
#include "transport/transport_facility.h"

namespace transport::nyt {

namespace znyt = zorva::nyt;

namespace {
constexpr char kNytTransportTag[] = "[transport-nyt]";
constexpr uint16_t kNytStreamType = 2;
}  // namespace

znyt::NytConfig linkNytConfig() {
  znyt::NytConfig config;
  config.max_packet_size = 1280;
  config.mtu_discover_target = 1450;
  // As on media paths: the size grows toward the target where the path
  // carries it, and falls back when large packets stop arriving.
  config.enable_mtu_discovery = true;
  config.initial_bandwidth_estimation = znyt::Bandwidth::Zero();
  config.enable_connection_migration = true;
  return config;
}

std::optional<znyt::CryptoHandshakeMessage> ServerConfigProvider::GetServerConfig(const znyt::Endpoint&,
                                                                                  uint32_t key_exchange,
                                                                                  uint32_t aead) {
  return znyt::FindDefaultServerConfig(key_exchange, aead);
}

// Counts a callback in progress; the outermost one to end deletes an adapter
// released meanwhile.
class NytTransport::CallbackScope {
 public:
  explicit CallbackScope(NytTransport& t) : t_(t) { ++t_.inCallback_; }
  ~CallbackScope() {
    if (--t_.inCallback_ == 0 && t_.deletePending_) delete &t_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  NytTransport& t_;
};

NytTransport::NytTransport(INetworkTransportObserver* observer, const TransportConfig& config)
    : observer_(observer),
      shim_(config.platform),
      facility_(config.facility),
      direct_(config.direct),
      reuseSocket_(config.reuseSocket),
      tls_(config.tls),
      streamFactory_(nullptr),
      packer_(std::make_unique<commons::packer>()) {
  if (config.nytConfig != nullptr) sessionConfig_ = config.nytConfig->config;
}

NytTransport::~NytTransport() {
  if (session_ != nullptr) {
    session_->SetVisitor(nullptr);
    session_->Close(znyt::kReset, std::string(), -1);
  }
  Reset();
}

void NytTransport::Release() {
  observer_ = nullptr;
  if (inCallback_ > 0) {
    deletePending_ = true;
    return;
  }
  delete this;
}

void NytTransport::SetFeatureIds(const std::vector<uint32_t>& ids) {
  featureIds_.clear();
  featureIds_.insert(ids.begin(), ids.end());
}

void NytTransport::Reset() {
  if (session_ != nullptr) {
    session_->SetVisitor(nullptr);
    session_->Release();
    session_ = nullptr;
  }
  if (pathList_ != nullptr) pathList_->ClearOwner();
  pathList_ = nullptr;
  if (builder_ != nullptr) {
    builder_->SetVisitor(nullptr);
    builder_->Destroy();
    builder_ = nullptr;
  }
  // A reset from inside a frame delivery keeps the buffer that is feeding.
  if (inCallback_ == 0) streamBuffer_.reset();
  streamFailed_ = false;
  nativeHandle_ = -1;
  sendStream_ = nullptr;
  sendStreamId_ = 0;
  packetStreams_.clear();
}

bool NytTransport::Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) {
  CallbackScope scope(*this);
  remote_ = remote;
  local_ = local;
  earlyData_.clear();
  earlyDataFlag_ = false;
  return Open();
}

int NytTransport::ConnectWithEarlyData(const ip::sockaddr_t& remote, std::span<const uint8_t> data) {
  CallbackScope scope(*this);
  remote_ = remote;
  earlyData_.assign(data.begin(), data.end());
  earlyDataFlag_ = true;
  return Open() ? 1 : 0;
}

bool NytTransport::Open() {
  Reset();
  if (tls_.mode != 0) {
    sessionConfig_.crypto_config = znyt::CryptoConfig();
  } else {
    sessionConfig_.crypto_config.reset();
  }
  PathPair pair;
  pair.remote = remote_;
  PathOptions options;
  options.direct = direct_;
  options.reuseSocket = reuseSocket_;
  options.obfuscator = obfuscator_;
  PathListTransport* list = PathListTransport::Create(facility_, this, {pair}, options);
  if (list == nullptr) return false;
  if (INetworkTransport* path = list->defaultTransport()) nativeHandle_ = path->GetNativeHandle();

  std::unique_ptr<znyt::Platform> platform(new Platform(shim_));
  std::unique_ptr<znyt::PacketTransport> transport(list);
  znyt::SessionBuilder* builder =
      znyt::CreateSessionBuilder(platform, transport, &streamFactory_, this, &sessionConfig_, nullptr,
                                 &znyt::CertHolder::GetInstance(), &serverConfigs_, nullptr, 0);
  if (builder == nullptr) {
    // Not taken by the library: ours to free.
    transport.reset();
    platform.reset();
    return false;
  }
  platform.release();
  transport.release();
  builder_ = builder;
  pathList_ = list;
  // A path may have connected inside Create already.
  return true;
}

void NytTransport::OnAllPathsConnected(bool ok) {
  CallbackScope scope(*this);
  if (!ok || builder_ == nullptr) return;
  znyt::ConnectOptions options;
  options.handshake_data = earlyData_;
  options.config = sessionConfig_;
  const bool crypto = shim_ && shim_->IsCryptoEnabled();
  if (crypto && tls_.mode != 0 && tls_.acceptAnyCertificate == 0) {
    options.proof_hostname = tls_.serverName;
  }
  if ((!crypto || tls_.mode == 0) && featureIds_.count(0) != 0) {
    if (shim_) {
      if (std::shared_ptr<PlatformLogger> logger = shim_->GetLogger()) {
        logger->Log(1, "%s enable zero rtt hand shake", kNytTransportTag);
      }
    }
    options.enable_zero_rtt = true;
  }
  lastOptions_ = options;
  builder_->Connect(znyt::Endpoint(remote_), options);
}

void NytTransport::OnAllPathsFailed() {
  CallbackScope scope(*this);
  ReportError(kErrorNytClosed);
}

void NytTransport::ReportError(int code) {
  if (observer_ != nullptr) observer_->OnError(this, code);
}

void NytTransport::MakeStreamBuffer() {
  streamBuffer_ = std::make_unique<StreamBuffer>(
      [this](const uint8_t* data, size_t length) -> int {
        if (observer_ == nullptr) return static_cast<int>(length);
        return observer_->OnData(this, data, length);
      },
      kStreamBufferCapacity);
}

void NytTransport::OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string&) {
  CallbackScope scope(*this);
  if (!streamBuffer_) MakeStreamBuffer();
  if (session_ != nullptr) {
    session_->SetVisitor(nullptr);
    session_->Release();
  }
  session_ = session.release();
  session_->SetVisitor(this);
  if (observer_ != nullptr) observer_->OnConnect(this, true);
}

void NytTransport::OnConnectionFailed(const znyt::Endpoint&, uint16_t error, uint64_t) {
  CallbackScope scope(*this);
  if (error == 7) certVerifyResult_ = 11;
  if (observer_ != nullptr) observer_->OnConnect(this, false);
}

void NytTransport::OnIncomingStream(znyt::StreamBase* stream) {
  if (stream == nullptr) return;
  stream->SetFrameCallback([this](znyt::BufferSlice& frame) {
    FeedFrame(frame.data(), frame.length());
    return true;
  }, 0);
}

void NytTransport::FeedFrame(const uint8_t* data, size_t length) {
  if (length == 0 || streamFailed_) return;
  CallbackScope scope(*this);
  if (!streamBuffer_) MakeStreamBuffer();
  // The buffer stays alive while it calls the observer, even when the
  // observer resets or releases the adapter meanwhile.
  StreamBuffer* buffer = streamBuffer_.get();
  if (!buffer->Feed(data, length) && !deletePending_) {
    // A frame larger than the buffer, or bytes the observer refused: what
    // follows cannot be read.
    streamFailed_ = true;
    ReportError(kErrorNytClosed);
  }
  if (dropHeldPending_ && inCallback_ == 1) {
    dropHeldPending_ = false;
    MakeStreamBuffer();
  }
}

void NytTransport::OnSessionClosed(znyt::Session*, uint32_t, uint16_t, const std::string&) {
  CallbackScope scope(*this);
  ReportError(kErrorNytClosed);
}

void NytTransport::OnIncomingStreamRemoved(znyt::StreamBase* stream, uint16_t, const std::string&) {
  if (stream == nullptr || !streamBuffer_) return;
  // An unfinished frame of that stream can never complete.
  if (inCallback_ > 0) {
    dropHeldPending_ = true;
    return;
  }
  MakeStreamBuffer();
}

void NytTransport::OnOutgoingStreamRemoved(znyt::StreamBase* stream, uint16_t, const std::string&) {
  if (stream == nullptr) return;
  if (stream == sendStream_) {
    sendStream_ = nullptr;
    sendStreamId_ = 0;
    return;
  }
  packetStreams_.erase(stream);
}

znyt::StreamBase* NytTransport::OpenStream() {
  return session_->CreateOutgoingStream(kNytStreamType, znyt::MetaBytes());
}

int NytTransport::WriteTo(znyt::StreamBase* stream, const uint8_t* data, size_t length) {
  // Longer writes go out as several slices: the peer must see every byte.
  size_t offset = 0;
  do {
    const size_t n = std::min(length - offset, kMaxSliceBytes);
    // Room in front of the bytes for the stream's frame header, which then
    // goes into this block rather than into a slice of its own; the chain
    // holds the block's only reference, so the stream may write there.
    constexpr uint32_t kHeadroom = znyt::StreamSerializer::kMaxHeaderSize;
    const auto length32 = static_cast<uint32_t>(n);
    znyt::BufferBlock* block = znyt::BufferBlock::Create(length32 + kHeadroom);
    std::memcpy(block->bytes() + kHeadroom, data + offset, n);
    znyt::BufferChain chain(znyt::BufferSlice(block, kHeadroom, kHeadroom + length32));
    const uint64_t result = stream->Write(std::move(chain), 0, 4, 0);
    const int code = static_cast<int>(znyt::WriteResultCode(result));
    if (code != 0) return code;
    offset += n;
  } while (offset < length);
  return 0;
}

int NytTransport::Send(const void* data, size_t length) {
  if (session_ == nullptr) return kSendNotConnected;
  if (sendStream_ == nullptr || session_->GetStream(sendStreamId_) != sendStream_) {
    sendStream_ = OpenStream();
    sendStreamId_ = sendStream_ != nullptr ? sendStream_->GetId() : 0;
  }
  if (sendStream_ == nullptr) return 4;
  return WriteTo(sendStream_, static_cast<const uint8_t*>(data), length);
}

int NytTransport::SendPacket(const commons::packet& p) { return sendPacketThrough(*this, *packer_, p); }

int NytTransport::SendPacketOnStream(const commons::packet& p) {
  if (session_ == nullptr) return kSendNotConnected;
  znyt::StreamBase* stream = OpenStream();
  if (stream == nullptr) return 4;
  packetStreams_.insert(stream);
  packer_->reset();
  p.pack(*packer_);
  if (!packer_->ok() || packer_->length() == 0) return kSendTooLarge;
  return WriteTo(stream, packer_->message(), packer_->length());
}

}  // namespace transport::nyt
