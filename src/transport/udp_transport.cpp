#include "transport/udp_transport.h"

#include <climits>
#include <utility>

#include "base/packer.h"
#include "base/packet.h"
#include "transport/obfuscator.h"
#include "transport/platform_shim.h"

namespace transport {

IUdpAcceptListener::~IUdpAcceptListener() = default;

UdpTransport::UdpTransport(INetworkTransportObserver* observer, IUdpAcceptListener* listener,
                           const TransportConfig& config)
    : observer_(observer),
      listener_(listener),
      config_(config),
      packer_(std::make_unique<commons::packer>()),
      alive_(std::make_shared<bool>(true)) {}

UdpTransport::~UdpTransport() {
  *alive_ = false;
  if (receiveGone_ != nullptr) *receiveGone_ = true;
  if (socket_ && config_.socketProvider) config_.socketProvider->Release(socket_, this);
  socket_ = nullptr;
  obfuscator_.reset();
  accepts_.clear();
  acceptTimer_.reset();
  connectTimer_.reset();
}

bool UdpTransport::Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) {
  if (socket_) {
    if (ip::isSameSocketAddress(remote, remote_) && listener_ == nullptr) {
      StartConnectTimer();
      return true;
    }
    if (config_.socketProvider) config_.socketProvider->Release(socket_, this);
    socket_ = nullptr;
  }
  if (IUdpSocketProvider* provider = config_.socketProvider) {
    const bool reuse = config_.reuseSocket != 0;
    socket_ = config_.direct ? provider->AcquireWithEndpoint(this, remote, local,
                                                             config_.udpProxyEndpoint, reuse)
                             : provider->Acquire(this, remote, local, reuse);
  }
  remote_ = remote;
  local_ = local;
  StartConnectTimer();
  return socket_ != nullptr;
}

void UdpTransport::StartConnectTimer() {
  if (!config_.platform) return;
  connectTimer_ = config_.platform->CreateTimer(
      [this] {
        connectTimer_.reset();
        if (listener_ && socket_ && config_.socketProvider) {
          const uint16_t port = config_.socketProvider->RegisterListener(this, socket_);
          std::shared_ptr<bool> alive = alive_;
          listener_->OnListening(port);
          if (!*alive) return;
        }
        if (observer_) observer_->OnConnect(this, IsConnected());
      },
      0, true);
}

void UdpTransport::FlagTrafficStats() {
  if (socket_) socket_->FlagTrafficStats();
}

int UdpTransport::SendPacket(const commons::packet& p) {
  return sendPacketThrough(*this, *packer_, p);
}

int UdpTransport::Send(const void* data, size_t length) {
  if (!socket_) return kSendNotConnected;
  if (!obfuscator_ || data == nullptr || length == 0) return socket_->SendTo(remote_, data, length);
  txBuffer_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  uint8_t* out = txBuffer_.data();
  size_t outLength = txBuffer_.size();
  obfuscator_->Obfuscate(out, outLength);
  return socket_->SendTo(remote_, out, outLength);
}

int UdpTransport::GetLinkType() const {
  return config_.socketProvider && config_.socketProvider->HasUdpProxy() ? kLinkUdpProxy : kLinkUdp;
}

int UdpTransport::GetNativeHandle() const { return socket_ ? socket_->NativeHandle() : -1; }

void UdpTransport::SetTosPriority(bool on) {
  if (socket_) socket_->SetTosPriority(on);
}

std::string UdpTransport::GetProxyInfo() const {
  return config_.socketProvider ? config_.socketProvider->GetProxyInfo() : std::string();
}

void UdpTransport::SetObfuscator(const ObfuscatorSettings& settings) {
  obfuscator_ = createBufferObfuscator(settings);
}

bool UdpTransport::OnReceive(const ip::sockaddr_t& from, const uint8_t* data, size_t length) {
  if (!observer_) return true;
  if (config_.platform && !config_.platform->AcceptPacket(from, data, length)) return true;
  if (obfuscator_) {
    rxBuffer_.assign(data, data + length);
    uint8_t* restored = rxBuffer_.data();
    size_t restoredLength = rxBuffer_.size();
    if (!obfuscator_->Restore(restored, restoredLength)) {
      // Not one of ours (or damaged): scrambled bytes are never handed on.
      ++dropped_;
      return false;
    }
    data = restored;
    length = restoredLength;
  }
  // The observer may release this transport: its end marks this frame's
  // flag (and those of the deliveries this one is nested in), cheaper per
  // datagram than holding a reference on the platform across the call.
  bool gone = false;
  bool* const outer = receiveGone_;
  receiveGone_ = &gone;
  const int used = observer_->OnData(this, data, length);
  const bool whole = used >= 0 && static_cast<size_t>(used) == length;
  if (gone) {
    if (outer != nullptr) *outer = true;
    return whole;
  }
  receiveGone_ = outer;
  if (whole) return true;
  if (config_.platform) {
    config_.platform->GetLogger()->Log(2, "Damaged udp packet from %s",
                                       ip::addressToLogString(from).c_str());
  }
  return false;
}

IUdpReceiver* UdpTransport::OnNewPeer(const ip::sockaddr_t& from, const uint8_t* data,
                                      size_t length) {
  if (!listener_ || !socket_) return nullptr;
  std::shared_ptr<bool> alive = alive_;
  INetworkTransportObserver* observer = listener_->OnAccept(from, data, length);
  if (!*alive || observer == nullptr) return nullptr;
  auto* accepted = new UdpTransport(observer, nullptr, config_);
  accepted->remote_ = from;
  accepted->socket_ = socket_;
  accepts_.push_back({TransportPtr(accepted), std::vector<uint8_t>(data, data + length)});
  if (!acceptTimer_ && config_.platform) {
    acceptTimer_ = config_.platform->CreateTimer([this] { DeliverAccepts(); }, 0, true);
  }
  return accepted;
}

void UdpTransport::DeliverAccepts() {
  acceptTimer_.reset();
  std::shared_ptr<bool> alive = alive_;
  while (!accepts_.empty() && listener_) {
    PendingAccept entry = std::move(accepts_.front());
    accepts_.pop_front();
    listener_->OnAccepted(entry.transport, entry.datagram);
    if (!*alive) return;
  }
  accepts_.clear();
}

void UdpTransport::OnSocketClosed() {
  acceptTimer_.reset();
  if (socket_ && config_.socketProvider) {
    config_.socketProvider->MarkSocketUnusable(socket_);
    config_.socketProvider->Release(socket_, this);
  }
  socket_ = nullptr;
  if (observer_) observer_->OnError(this, kErrorSocket);
}

}  // namespace transport
