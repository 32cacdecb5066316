#include "transport/proxy_manager/uct_connector.h"

#include <set>
#include <utility>

#include "base/packer.h"
#include "commons/helpers.h"
#include "transport/transport_facility.h"

namespace transport {

namespace {

constexpr uint32_t kServersServiceId = 1;

}  // namespace

void UctProbe::marshall(commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(sequence);
  pk.pushUint16(clock);
  pk.pushString(padding);
}

void UctProbe::unmarshall(commons::unpacker& up) {
  packet::unmarshall(up);
  sequence = up.popUint16();
  clock = up.popUint16();
  padding = up.popString();
}

UctConnector::UctConnector(TransportFacility* facility, zorva::ap::IAccessPointClient* client,
                           Options options)
    : facility_(facility), options_(options), shim_(facility->GetPlatformShim()) {
  if (!shim_) {
    facility_->DiscardAccessPointClient(client);
    return;
  }
  textA_ = shim_->GetInstallId();
  textB_ = shim_->GetAppId();
  sessionId_ = shim_->GenerateUuid();
  domainCheck_ = shim_->IsDomainLimited();
  IAccessPointBridge* bridge = facility_->GetAccessPointBridge();
  if (client == nullptr || bridge == nullptr) {
    facility_->DiscardAccessPointClient(client);
    return;
  }
  client_ = client;
  link_ = bridge->OpenFallbackLink(client, [this](const FallbackApAnswer& a) { OnApAnswer(a); });
  shim_->GetLogger()->Log(1, "[uct] initialized ap list");
  shim_->InitializeApList(client_, false);
  SendApRequest();
}

UctConnector::~UctConnector() {
  if (link_) {
    link_->WaitDomainReady(nullptr);
    shim_->DestroyAp(client_);
  }
  domainTimer_.reset();
  link_.reset();
  probeTimer_.reset();
  servers_.clear();
  transport_.reset();
}

void UctConnector::SendApRequest() {
  if (!link_) return;
  shim_->GetLogger()->Log(1, "[uct] Send AP Request, service_id = %u", kServersServiceId);
  link_->SendServerRequest(kServersServiceId, textB_, textA_, shim_->GetAreaName(), sessionId_);
}

void UctConnector::OnApAnswer(const FallbackApAnswer& answer) {
  auto logger = shim_->GetLogger();
  if (answer.apCode != 0) {
    logger->Log(2, "[uct] ap failed with code %d", static_cast<int>(answer.apCode));
    return;
  }
  if (answer.entries.empty()) {
    logger->Log(2, "[uct] ap return with no address");
    return;
  }
  std::string joined;
  for (const auto& entry : answer.entries) {
    if (!joined.empty()) joined += ", ";
    joined += ip::addressToLogString(entry.first);
  }
  const bool tcp = answer.linkType == kLinkTcp || answer.linkType == kLinkTcpTcpProxy;
  logger->Log(1, "[uct/%c] ap %s return with %zu address: %s", tcp ? 't' : 'u',
              ip::addressToLogString(answer.apAddress).c_str(), answer.entries.size(),
              joined.c_str());

  std::set<std::string> seen;
  for (const auto& entry : answer.entries) {
    if (entry.first.empty() || !ip::isIpAddress(entry.first)) continue;
    if (!seen.insert(entry.first).second) continue;
    if (domainCheck_ && link_->HasDomainChecker()) link_->QueryDomain(entry.first);
    if (answer.preferred && !preferredOnly_) {
      preferredOnly_ = true;
      servers_.clear();
    } else if (!answer.preferred && preferredOnly_) {
      continue;
    }
    ip::sockaddr_t server = ip::parseAddress(entry.first, options_.probePort);
    ip::mapToNat64Address(answer.nat64Prefix, server);
    servers_.push_back(server);
  }
  if (servers_.empty()) return;
  cursor_ = 0;
  probesSent_ = 0;
  transport_.reset();
  StartProbeTimer();
  ProbeStep();
}

void UctConnector::StartProbeTimer() {
  if (probeTimer_) return;
  probeTimer_ = shim_->CreateTimer([this] { ProbeStep(); }, options_.probeIntervalMs, true);
}

void UctConnector::ProbeStep() {
  if (servers_.empty()) return;
  // One pass per server at most: a server that cannot be reached at all
  // moves the cursor, it never loops here.
  for (size_t turns = 0; turns <= servers_.size(); ++turns) {
    if (!transport_) {
      transport_ = facility_->CreateUdpTransport(this, true, nullptr, 0);
      if (!transport_) return;
    }
    const ip::sockaddr_t& server = servers_[cursor_];
    if (!transport_->IsConnected()) {
      const std::string text = ip::addressToString(server);
      if (domainCheck_ && link_ && link_->HasDomainChecker() && !link_->IsDomainReady(text)) {
        shim_->GetLogger()->Log(1,
                                "[uct] blocked by domain check, will continue when DNS is ready");
        link_->WaitDomainReady([this](const std::string& a) { OnDomainReady(a); });
        if (!domainTimer_) {
          domainTimer_ = shim_->CreateTimer([this] { OnDomainCheckTimeout(); },
                                            options_.domainCheckWaitMs, false);
        }
        return;
      }
      shim_->GetLogger()->Log(1, "[uct] connecting to server: %s",
                              ip::addressToLogString(server).c_str());
      ip::sockaddr_t any{};
      transport_->Connect(server, any);
      return;
    }
    if (probesSent_ < options_.probesPerServer) {
      UctProbe probe;
      probe.sequence = static_cast<uint16_t>(sequence_++);
      probe.clock = static_cast<uint16_t>(zorva::commons::steadyClockMs());
      probe.padding.assign(UctProbe::kPaddingLength, 'a');
      transport_->SendPacket(probe);
      ++probesSent_;
      return;
    }
    cursor_ = (cursor_ + 1) % servers_.size();
    probesSent_ = 0;
    transport_.reset();
  }
}

void UctConnector::OnConnect(INetworkTransport* transport, bool ok) {
  if (ok && transport == transport_.get()) ProbeStep();
}

void UctConnector::OnPacket(INetworkTransport*, commons::unpacker&, uint16_t, uint16_t) {
  shim_->GetLogger()->Log(1, "[uct] received pong in autofallback tcp mode.");
}

void UctConnector::OnDomainReady(const std::string& address) {
  if (servers_.empty() || address != ip::addressToString(servers_[cursor_])) return;
  link_->WaitDomainReady(nullptr);
  domainTimer_.reset();
  StartProbeTimer();
  ProbeStep();
}

void UctConnector::OnDomainCheckTimeout() {
  shim_->GetLogger()->Log(2, "[uct] domain check timeout, will request ap again");
  if (link_) link_->WaitDomainReady(nullptr);
  domainTimer_.reset();
  SendApRequest();
}

}  // namespace transport
