#include "transport/http_proxy_transport.h"

#include <climits>
#include <utility>

#include "base/packer.h"
#include "base/packet.h"

namespace transport {

std::string makeConnectRequest(const ip::sockaddr_t& remote, const HttpProxyServer& proxy) {
  const std::string address = ip::addressToString(remote);
  std::string request = "CONNECT " + address + " HTTP/1.1\r\n";
  if (!proxy.userName.empty() && !proxy.password.empty()) {
    request += "Host: " + address + "\r\n";
    request += "Proxy-Authorization: basic " + toBase64Text(proxy.userName + ":" + proxy.password) +
               "\r\n";
  }
  request += "\r\n";
  return request;
}

HttpProxyTransport::HttpProxyTransport(INetworkTransportObserver* observer,
                                       std::shared_ptr<PlatformShim> shim,
                                       const HttpProxyServer& proxy, int tlsToProxy)
    : observer_(observer),
      shim_(std::move(shim)),
      proxyAddress_(ip::parseAddress(proxy.host, proxy.port)),
      tlsToProxy_(tlsToProxy),
      proxy_(proxy),
      packer_(std::make_unique<commons::packer>()) {}

HttpProxyTransport::~HttpProxyTransport() {
  proxy_ = HttpProxyServer();
  shim_.reset();
  inner_.reset();
}

bool HttpProxyTransport::Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) {
  state_ = kNotEstablished;
  remote_ = remote;
  local_ = local;
  // Towards the proxy, TLS verifies the proxy's certificate (chain, and the
  // proxy's address as its name) before any credential is sent.
  TlsOptions options(static_cast<uint8_t>(tlsToProxy_ != 0 ? 1 : 0));
  if (tlsToProxy_ != 0) options.serverName = ip::socketAddressToString(proxyAddress_);
  auto* stream = new TcpTlsTransport(this, shim_, std::move(options));
  TransportPtr wrapper(stream);
  stream->SetInnerTransport(TransportPtr(new TcpTransport(stream, shim_)));
  inner_ = std::move(wrapper);
  parser_.init();
  parser_.expectResponseTo(kHttpConnect);
  return inner_->Connect(proxyAddress_, ip::sockaddr_t{});
}

void HttpProxyTransport::FlagTrafficStats() {
  if (inner_) inner_->FlagTrafficStats();
}

void HttpProxyTransport::SetIdleTimeout(int seconds) {
  if (inner_) inner_->SetIdleTimeout(seconds);
}

int HttpProxyTransport::SendPacket(const commons::packet& p) {
  return sendPacketThrough(*this, *packer_, p);
}

int HttpProxyTransport::Send(const void* data, size_t length) {
  if (state_ != kEstablished) return kSendTunnelNotReady;
  if (!inner_) return kSendNotConnected;
  return inner_->Send(data, length);
}

bool HttpProxyTransport::IsConnected() const {
  return state_ == kEstablished && inner_ && inner_->IsConnected();
}

bool HttpProxyTransport::IsWritable() const { return IsConnected() && inner_->IsWritable(); }

void HttpProxyTransport::OnConnect(INetworkTransport*, bool ok) {
  CallbackScope scope(*this);
  if (!ok) {
    state_ = kNotEstablished;
    if (observer_) observer_->OnConnect(this, false);
    return;
  }
  const std::string request = makeConnectRequest(remote_, proxy_);
  inner_->Send(request.data(), request.size());
}

void HttpProxyTransport::Refused() {
  if (shim_) {
    shim_->GetLogger()->Log(2, "[hpc] http response with error, code: %u, %s",
                            static_cast<unsigned>(parser_.statusCode()), parser_.body().c_str());
  }
  state_ = kNotEstablished;
  if (observer_) observer_->OnError(this, kErrorHttpProxyRefused);
}

int HttpProxyTransport::OnData(INetworkTransport*, const uint8_t* data, size_t length) {
  CallbackScope scope(*this);
  const int all = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  if (state_ == kEstablished) return observer_ ? observer_->OnData(this, data, length) : all;
  if (!parser_.feed(data, length)) {
    Refused();
    return all;
  }
  // An answer split across reads waits for the rest.
  if (!parser_.complete()) return all;
  if (parser_.statusCode() != 200) {
    Refused();
    return all;
  }
  if (shim_) {
    shim_->GetLogger()->Log(
        1, "[hpc] http proxy tcp connection established. proxy address: %s, remote address: %s",
        ip::addressToLogString(proxyAddress_).c_str(), ip::addressToLogString(remote_).c_str());
  }
  state_ = kEstablished;
  // Bytes after the answer belong to the tunnel: the stream offers them
  // again at once, and they reach the observer.
  const size_t used = parser_.consumed();
  if (observer_) observer_->OnConnect(this, true);
  return static_cast<int>(used);
}

void HttpProxyTransport::OnError(INetworkTransport*, int code) {
  CallbackScope scope(*this);
  if (state_ == kNotEstablished && parser_.statusCode() >= 100 && parser_.statusCode() != 200) {
    // The proxy closed after an incomplete refusal.
    Refused();
    return;
  }
  state_ = kNotEstablished;
  if (observer_) observer_->OnError(this, code);
}

void HttpProxyTransport::OnWritable(INetworkTransport*) {
  CallbackScope scope(*this);
  if (IsWritable() && observer_) observer_->OnWritable(this);
}

}  // namespace transport
