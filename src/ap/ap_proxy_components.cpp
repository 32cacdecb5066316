#include "ap/ap_proxy_components.h"

#include <utility>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "transport/platform_shim.h"
#include "transport/proxy/ap_proxy_selector.h"
#include "transport/proxy/tcp_proxy_client.h"
#include "transport/proxy/udp_proxy_client.h"
#include "transport/transport_facility.h"

namespace zorva::ap {
namespace {

class ProxyRequestLink final : public transport::proxy::IProxyRequestLink,
                               public IAccessPointVisitor {
 public:
  ProxyRequestLink(std::shared_ptr<transport::PlatformShim> shim, IAccessPointClient* client)
      : shim_(std::move(shim)), client_(client) {
    client_->SetVisitor(this);
    shim_->RegisterAp(client_);
  }
  ~ProxyRequestLink() override {
    shim_->DestroyAp(client_);
    client_->SetVisitor(nullptr);
    client_->Release();
  }

  // transport::proxy::IProxyRequestLink
  void SetAnswerHandler(
      std::function<bool(const transport::proxy::ProxyServerAnswer&)> handler) override {
    handler_ = std::move(handler);
  }
  void Configure(const transport::ShimApConfig& settings, bool tcpOnly) override {
    shim_->SetApConfig(client_, settings);
    if (tcpOnly) client_->SetTcpOnly(true);
    client_->SetBypassProxy(true);
  }
  void Send(const transport::proxy::ProxyServerRequest& request) override {
    UniLbsRequest lbs;
    lbs.serviceIds = {request.serviceType};
    lbs.token = request.text1;
    lbs.channelName = request.text2;
    lbs.detail = request.detail;
    lbs.uid = request.value;
    ::commons::packer pk;
    lbs.pack(pk);
    if (!pk.ok() || pk.length() == 0) return;
    client_->SendRequest(lbs.uri(), request.serviceType,
                         std::string(reinterpret_cast<const char*>(pk.message()), pk.length()),
                         request.identity, request.sessionId, -1);
  }
  void Stop() override { client_->StopRequest(); }

  // IAccessPointVisitor
  void OnPacket(transport::INetworkTransport*, const AccessPointGenericResponse& response,
                bool* done) override {
    if (!handler_) return;
    transport::proxy::ProxyServerAnswer answer;
    answer.serviceId = response.serviceId;
    answer.uri = response.uri;
    answer.apCode = response.errorCode;
    answer.preferred = response.isPreferredHost;
    answer.nat64Prefix = response.nat64Prefix;
    answer.wanText = response.wanIp;
    if (!response.body.empty()) {
      ::commons::unpacker up(response.body.data(), response.body.size());
      uint16_t service = 0;
      uint16_t uri = 0;
      UniLbsResponse lbs;
      if (up.readHeader(service, uri)) {
        lbs.unmarshall(up);
        answer.decoded = up.ok();
      }
      if (answer.decoded) {
        answer.loginText = std::move(lbs.ticket);
        for (auto& server : lbs.servers) answer.entries.emplace_back(server.ip, server.port);
        answer.detail = std::move(lbs.detail);
      }
    }
    const bool finished = handler_(answer);
    if (done != nullptr) *done = finished;
  }

 private:
  const std::shared_ptr<transport::PlatformShim> shim_;
  IAccessPointClient* const client_;
  std::function<bool(const transport::proxy::ProxyServerAnswer&)> handler_;
};

}  // namespace

std::unique_ptr<transport::proxy::IProxyRequestLink> makeProxyRequestLink(
    std::shared_ptr<transport::PlatformShim> shim, IAccessPointClient* client) {
  if (client == nullptr) return nullptr;
  if (!shim) {
    client->Release();
    return nullptr;
  }
  return std::make_unique<ProxyRequestLink>(std::move(shim), client);
}

std::unique_ptr<transport::IProxyServerSelector> ProxyComponentFactory::CreateSelector(
    transport::TransportFacility* facility, uint32_t configType, IAccessPointClient* client,
    uint32_t autoFallback) {
  std::shared_ptr<transport::PlatformShim> shim =
      facility != nullptr ? facility->GetPlatformShim() : nullptr;
  if (!shim) {
    if (client != nullptr) client->Release();
    return nullptr;
  }
  return std::make_unique<transport::proxy::ApProxySelector>(
      shim, configType, makeProxyRequestLink(shim, client), autoFallback);
}

std::shared_ptr<transport::ITcpProxyClientLink> ProxyComponentFactory::CreateTcpClient(
    transport::TransportFacility* facility, transport::IProxyClientObserver* observer) {
  return std::make_shared<transport::proxy::TcpProxyClient>(observer, facility);
}

std::unique_ptr<transport::IUdpProxyClientLink> ProxyComponentFactory::CreateUdpClient(
    transport::TransportFacility* facility, transport::IProxyClientObserver* observer,
    std::shared_ptr<transport::UdpProxyEndpoint> endpoint) {
  return std::make_unique<transport::proxy::UdpProxyClient>(facility, observer,
                                                            std::move(endpoint));
}

}  // namespace zorva::ap
