/*
 * Passes a transport's calls on to a channel of the proxy client and turns the client's channel
 * events into observer calls. Connect asks the provider for a channel, OnLinkReady brings the link
 * id that Send needs, and Closed reports the end. Once the proxy is lost, provider_ is null and
 * sending and connecting fail.
 */
#include "transport/proxy_link_transport.h"

#include "base/packer.h"
#include "base/packet.h"

namespace transport {

ITcpProxyLinkUser::~ITcpProxyLinkUser() = default;
ITcpProxyChannelProvider::~ITcpProxyChannelProvider() = default;

ProxyLinkTransport::ProxyLinkTransport(INetworkTransportObserver* observer,
                                       ITcpProxyChannelProvider* provider, int streamFlag)
    : observer_(observer),
      provider_(provider),
      stream_(streamFlag),
      packer_(std::make_unique<commons::packer>()) {}

ProxyLinkTransport::~ProxyLinkTransport() {
  if (provider_) provider_->RemoveUser(kind(), this);
}

// stream_ is const, so RemoveUser looks under the same kind that CreateChannel used.
uint32_t ProxyLinkTransport::kind() const {
  return stream_ ? ITcpProxyChannelProvider::kTcpChannel : ITcpProxyChannelProvider::kUdpChannel;
}

bool ProxyLinkTransport::Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) {
  if (!provider_) return false;
  connected_ = false;
  remote_ = remote;
  local_ = local;
  // Leaves any earlier channel first, so a repeated Connect doesn't register this user twice.
  provider_->RemoveUser(kind(), this);
  return provider_->CreateChannel(this, kind(), remote_);
}

int ProxyLinkTransport::SendPacket(const commons::packet& p) {
  return sendPacketThrough(*this, *packer_, p);
}

int ProxyLinkTransport::Send(const void* data, size_t length) {
  if (!provider_ || !connected_) return kSendNoProxyLink;
  const char* bytes = static_cast<const char*>(data);
  return stream_ ? provider_->SendTcp(linkId_, bytes, length)
                 : provider_->SendUdp(linkId_, remote_, bytes, length);
}

int ProxyLinkTransport::GetNativeHandle() const {
  return provider_ ? provider_->GetTransportHandle() : -1;
}

std::string ProxyLinkTransport::GetProxyInfo() const {
  return provider_ ? provider_->GetJoinText() : std::string();
}

void ProxyLinkTransport::OnLinkReady(uint16_t linkId) {
  linkId_ = linkId;
  // Set before the observer call, so the observer can already send from OnConnect.
  connected_ = true;
  if (observer_) observer_->OnConnect(this, true);
}

// A link that was up ends as OnError with the code; one that never came up ends as a failed
// OnConnect, without it. The observer call comes last because it may Release, and so delete, this
// object.
void ProxyLinkTransport::Closed(int code) {
  if (connected_) {
    connected_ = false;
    if (observer_) observer_->OnError(this, code);
  } else if (observer_) {
    observer_->OnConnect(this, false);
  }
}

// provider_ is kept, so Connect can ask for a new channel.
void ProxyLinkTransport::OnLinkClosed() { Closed(kErrorProxyLinkClosed); }

void ProxyLinkTransport::OnProxyDisconnected() {
  // Must come before provider_ is cleared, as the destructor will then skip it.
  if (provider_) provider_->RemoveUser(kind(), this);
  provider_ = nullptr;
  Closed(kErrorProxyDisconnected);
}

void ProxyLinkTransport::OnProxyDestroyed() {
  provider_ = nullptr;
  Closed(kErrorProxyDestroyed);
}

int ProxyLinkTransport::OnData(const char* data, size_t length) {
  // 0 tells the provider that no bytes were consumed.
  if (!observer_) return 0;
  return observer_->OnData(this, reinterpret_cast<const uint8_t*>(data), length);
}

}  // namespace transport
