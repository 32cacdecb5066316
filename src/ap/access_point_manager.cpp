#include "ap/access_point_manager.h"

#include <algorithm>
#include <utility>

#include "ap/access_point_client.h"
#include "ap/access_point_client_long_connection.h"
#include "ap/access_point_server_address.h"
#include "ap/access_point_transport_manager.h"
#include "ap/ap_defaults.h"
#include "ap/ap_transport_creator.h"
#include "commons/helpers.h"

namespace zorva::ap {

namespace {

// Every send of every client passes the limiter under key 0; the bound only
// keeps the history trimmed to one minute.
constexpr uint64_t kRateWindowMs = 60000;
constexpr uint32_t kRateMaxRequests = 4294967295u;

bool isOfFamily(const std::string& text, int family) {
  if (family == kApFamilyIpv4) return ip::isIpv4Address(text);
  if (family == kApFamilyIpv6) return ip::isIpv6Address(text);
  return false;
}

std::vector<ApServerAddressEntry> makeEntries(
    const std::vector<std::pair<std::string, uint16_t>>& pairs) {
  std::vector<ApServerAddressEntry> entries;
  entries.reserve(pairs.size());
  for (const auto& [text, port] : pairs) entries.push_back(makeApServerAddressEntry(text, port));
  return entries;
}

}  // namespace

std::vector<uint16_t> defaultApPorts(int kind, bool longConnection) {
  switch (kind) {
    case kApServerNyt:
      return {static_cast<uint16_t>(longConnection ? 6443 : 8443)};
    case kApServerTls:
      return {8443};
    case kApServerObfuscatedUdp:
      return {1001, 9001, 40801};
    case kApServerObfuscatedNyt:
      return {7712, 8073};
    default:
      return {1080, 8000, 25000};
  }
}

std::vector<std::pair<std::string, uint16_t>> apEntriesForFamily(
    const std::vector<std::string>& texts, const std::vector<uint16_t>& ports, int family) {
  std::vector<std::string> ofFamily;
  for (const std::string& text : texts) {
    if (isOfFamily(text, family)) ofFamily.push_back(text);
  }
  std::vector<std::pair<std::string, uint16_t>> out;
  const size_t n = ports.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < ofFamily.size(); ++k) out.emplace_back(ofFamily[k], ports[(i + k) % n]);
  }
  return out;
}

AccessPointManager::AccessPointManager(ApTransportCreator* creator, ApManagerConfig config)
    : creator_(creator), config_(std::move(config)) {
  nextOpid_ = commons::randomInRange(0, 4294967295u);
  rateLimiter_.setLimit(0, kRateWindowMs, kRateMaxRequests);
  serverLists_->clear();
  AddBase(config_.baseAddresses, config_.baseKind);
  transportManager_ = std::make_shared<AccessPointTransportManager>(creator_, this, serverLists_);
}

AccessPointManager::~AccessPointManager() {
  // A client may remove itself from inside SetManager; walk a copy.
  const std::set<IAccessPointClient*> clients = std::move(clients_);
  clients_.clear();
  for (IAccessPointClient* client : clients) client->SetManager(nullptr);
  // Long-connection clients may outlive the manager and keep the transport
  // manager alive: it must not reach back here.
  if (transportManager_) transportManager_->detachManager();
}

uint64_t AccessPointManager::NextOpId() { return nextOpid_++; }

void AccessPointManager::RemoveClient(IAccessPointClient* client) { clients_.erase(client); }

ApObfuscatorConfig* AccessPointManager::GetObfuscator() {
  if (creator_ != nullptr && creator_->IsProxyActive()) return nullptr;
  return obfuscator_ ? &*obfuscator_ : nullptr;
}

bool AccessPointManager::IsKnownApDomain(const std::string& text) const {
  return knownApDomains_.count(text) != 0;
}

ApClientPtr AccessPointManager::CreateClient(IAccessPointVisitor* visitor,
                                             IIpstackSelector* ipstack, const std::string& appId,
                                             const std::string& sid, uint16_t limiterKey) {
  ApClientPtr client;
  if (longConnection_) {
    client.reset(new AccessPointClientLongConnection(this, serverLists_, transportManager_, visitor,
                                                     creator_, ipstack, appId, sid));
  } else {
    client.reset(new AccessPointClient(this, serverLists_, visitor, creator_, ipstack, appId, sid,
                                       limiterKey));
  }
  if (!config_.sniDomain.empty()) client->SetSniDomain(config_.sniDomain);
  clients_.insert(client.get());
  return client;
}

void AccessPointManager::SetObfuscator(std::optional<ApObfuscatorConfig> settings) {
  obfuscator_ = std::move(settings);
}

void AccessPointManager::SetUseBase(bool useBase) {
  if (useBase == useBase_) return;
  useBase_ = useBase;
  for (auto& [family, kinds] : *serverLists_) {
    for (auto& [kind, list] : kinds) {
      if (list) list->SetUseBase(useBase);
    }
  }
}

void AccessPointManager::ClearServerLists() { serverLists_->clear(); }

void AccessPointManager::AddBase(const std::vector<std::string>& texts, int kind) {
  AddBase(texts, defaultApPorts(kind, longConnection_), kind);
}

void AccessPointManager::AddBase(const std::vector<std::string>& texts,
                                 const std::vector<uint16_t>& ports, int kind) {
  if (texts.empty() || ports.empty()) return;
  knownApDomains_.insert(texts.begin(), texts.end());
  for (int family : {kApFamilyIpv4, kApFamilyIpv6}) {
    const auto pairs = apEntriesForFamily(texts, ports, family);
    if (pairs.empty()) continue;
    ApServerKindLists& kinds = (*serverLists_)[family];
    if (kinds.count(kind) != 0) continue;
    kinds[kind] =
        std::make_shared<AccessPointServerAddress>(makeEntries(pairs), sortByRtt_, useBase_, false);
  }
}

void AccessPointManager::AddResolved(const std::vector<std::string>& texts, int kind) {
  AddResolved(texts, defaultApPorts(kind, longConnection_), kind);
}

void AccessPointManager::AddResolved(const std::vector<std::string>& texts,
                                     const std::vector<uint16_t>& ports, int kind) {
  if (texts.empty() || ports.empty()) return;
  std::vector<std::string> shuffled = texts;
  std::shuffle(shuffled.begin(), shuffled.end(), commons::randomEngine());
  bool changed = false;
  for (int family : {kApFamilyIpv4, kApFamilyIpv6}) {
    const auto pairs = apEntriesForFamily(shuffled, ports, family);
    if (pairs.empty()) continue;
    ApServerKindLists& kinds = (*serverLists_)[family];
    auto it = kinds.find(kind);
    if (it == kinds.end() || !it->second) {
      kinds[kind] = std::make_shared<AccessPointServerAddress>(makeEntries(pairs), sortByRtt_,
                                                               useBase_, true);
      changed = true;
    } else if (it->second->SetResolved(makeEntries(pairs))) {
      changed = true;
    }
  }
  if (!changed) return;
  // A client may release itself (and so leave the registry) when told.
  const std::set<IAccessPointClient*> clients = clients_;
  for (IAccessPointClient* client : clients) {
    if (clients_.count(client) != 0) client->OnSetDnsResult(kind);
  }
}

std::unique_ptr<AccessPointManager> CreateAccessPointManager(ApTransportCreator* creator,
                                                             const ApManagerConfig* config) {
  ApManagerConfig effective;
  effective.baseAddresses = defaultApAddresses();
  effective.baseKind = kApServerNyt;
  if (config != nullptr) {
    if (!config->baseAddresses.empty()) {
      effective.baseAddresses = config->baseAddresses;
      effective.baseKind = config->baseKind;
    }
    effective.sniDomain = config->sniDomain;
  }
  return std::make_unique<AccessPointManager>(creator, std::move(effective));
}

}  // namespace zorva::ap
