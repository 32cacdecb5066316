#include "ap/fallback_ap_bridge.h"

#include <arpa/inet.h>

#include <utility>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "ap/domain_checker.h"
#include "transport/network_transport.h"

namespace zorva::ap {
namespace {

constexpr uint8_t kFallbackRequestPolicy = 2;
constexpr uint32_t kAreaDetailKey = 11;
constexpr uint32_t kEmptyDetailKey = 501;

// Address bytes (4 or 16, network order) as text; empty for any other length.
std::string entryText(const std::string& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) return inet_ntop(AF_INET, bytes.data(), text, sizeof(text)) ? text : "";
  if (bytes.size() == 16) return inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) ? text : "";
  return {};
}

class FallbackApLink final : public transport::IFallbackApLink, public IAccessPointVisitor {
 public:
  FallbackApLink(IAccessPointClient* client, DomainChecker* checker,
                 std::function<void(const transport::FallbackApAnswer&)> onAnswer)
      : client_(client), checker_(checker), onAnswer_(std::move(onAnswer)) {
    client_->SetVisitor(this);
    client_->SetRequestPolicy(kFallbackRequestPolicy);
  }
  ~FallbackApLink() override {
    if (checker_ != nullptr) checker_->removeVisitorEverywhere(this);
    client_->SetVisitor(nullptr);
    client_->Release();
  }

  // transport::IFallbackApLink
  void SendServerRequest(uint32_t serviceId, const std::string& text1, const std::string& text2,
                         const std::string& areaName, const std::string& sessionId) override {
    UniLbsRequest request;
    request.serviceIds = {serviceId};
    request.token = text1;
    request.channelName = text2;
    request.detail = {{kAreaDetailKey, areaName}, {kEmptyDetailKey, ""}};
    request.uid = 0;
    ::commons::packer pk;
    request.pack(pk);
    if (!pk.ok() || pk.length() == 0) return;
    client_->SendRequest(request.uri(), serviceId,
                         std::string(reinterpret_cast<const char*>(pk.message()), pk.length()),
                         text1, sessionId, -1);
  }
  bool HasDomainChecker() const override { return checker_ != nullptr; }
  bool IsDomainReady(const std::string& address) override {
    return checker_ == nullptr || checker_->isReady(address);
  }
  void QueryDomain(const std::string& address) override {
    if (checker_ != nullptr) checker_->queryDns(this, address);
  }
  void WaitDomainReady(std::function<void(const std::string&)> callback) override {
    if (checker_ == nullptr) return;
    if (callback) {
      checker_->addVisitor(this, std::move(callback));
    } else {
      checker_->removeVisitor(this);
    }
  }

  // IAccessPointVisitor
  void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                bool*) override {
    if (response.body.empty() || response.serviceId != 1 || response.uri != kUniLbsResponseUri) {
      return;
    }
    ::commons::unpacker up(response.body.data(), response.body.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return;
    UniLbsResponse lbs;
    lbs.unmarshall(up);
    if (!up.ok()) return;
    transport::FallbackApAnswer answer;
    answer.apCode = response.errorCode;
    answer.preferred = response.isPreferredHost;
    answer.nat64Prefix = response.nat64Prefix;
    if (transport != nullptr) {
      answer.linkType = transport->GetLinkType();
      answer.apAddress = ip::addressToString(*transport->GetRemoteAddress());
    }
    for (const auto& server : lbs.servers)
      answer.entries.emplace_back(entryText(server.ip), server.port);
    onAnswer_(answer);
  }

 private:
  IAccessPointClient* const client_;
  DomainChecker* const checker_;
  std::function<void(const transport::FallbackApAnswer&)> onAnswer_;
};

}  // namespace

AccessPointBridge::AccessPointBridge(std::function<DomainChecker*()> checker)
    : checker_(std::move(checker)) {}

void AccessPointBridge::ReleaseClient(IAccessPointClient* client) {
  if (client != nullptr) client->Release();
}

std::unique_ptr<transport::IFallbackApLink> AccessPointBridge::OpenFallbackLink(
    IAccessPointClient* client,
    std::function<void(const transport::FallbackApAnswer& answer)> onAnswer) {
  if (client == nullptr) return nullptr;
  return std::make_unique<FallbackApLink>(client, checker_ ? checker_() : nullptr,
                                          std::move(onAnswer));
}

}  // namespace zorva::ap
