#include "ap/ap_base.h"

#include <optional>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_rules.h"
#include "ap/predefine_ip_list.h"
#include "ap/predefined_domains.h"
#include "base/address.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/helpers.h"
#include "commons/json_value.h"
#include "xpal/xpal.h"

namespace zorva::ap {

namespace {

constexpr char kDomainTimeoutKey[] = "rtc.domain_timeout_period";

// Addresses in log form, each followed by ", ".
std::string addressesForLog(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += ip::addressToLogString(t) + ", ";
  return out;
}

void readPortKey(const char* key, std::vector<uint16_t>& ports) {
  const std::optional<commons::JsonValue> json = commons::getConfigJson(key);
  if (!json) return;
  std::vector<uint16_t> list = jsonToPortList(*json);
  if (!list.empty()) ports = std::move(list);
}

// The feed over a manager. The manager keeps no mark of resolved addresses,
// so the feed keeps it; it is the manager's only writer of resolved entries.
class ManagerListFeed : public IApServerListFeed {
 public:
  explicit ManagerListFeed(AccessPointManager& manager) : manager_(manager) {}

  void ClearServerLists() override {
    manager_.ClearServerLists();
    resolved_ = false;
  }
  void AddBase(const std::vector<std::string>& texts, const std::vector<uint16_t>& ports,
               int kind) override {
    if (ports.empty()) {
      manager_.AddBase(texts, kind);
    } else {
      manager_.AddBase(texts, ports, kind);
    }
  }
  // An empty port list means the manager's default ports of the kind.
  void AddResolved(const std::vector<std::string>& texts, const std::vector<uint16_t>& ports,
                   int kind) override {
    if (texts.empty()) return;
    if (ports.empty()) {
      manager_.AddResolved(texts, kind);
    } else {
      manager_.AddResolved(texts, ports, kind);
    }
    resolved_ = true;
  }
  bool HasResolved() const override { return resolved_; }
  bool IsLongConnection() const override { return manager_.IsLongConnection(); }

 private:
  AccessPointManager& manager_;
  bool resolved_ = false;
};

}  // namespace

std::vector<uint16_t> jsonToPortList(const commons::JsonValue& json) {
  std::vector<uint16_t> out;
  if (!json.isArray()) return out;
  for (int i = 0; i < json.arraySize(); ++i) {
    const commons::JsonValue item = json.arrayItem(i);
    if (!item.isNumber()) break;
    // Cut to 16 bits through the 64-bit integer; values beyond its range
    // (which have no integer value to cut) are held at its ends.
    double value = item.asDouble(0);
    if (!(value > -9.2e18)) value = -9.2e18;  // NaN too
    if (value > 9.2e18) value = 9.2e18;
    const auto wide = static_cast<int64_t>(value);
    out.push_back(static_cast<uint16_t>(static_cast<uint64_t>(wide)));
  }
  return out;
}

ApPortConfig::ApPortConfig() {
  if (commons::getConfigBool("rtc.ap_tls_use_8443").value_or(false)) tlsPorts = {8443};
  readPortKey("rtc.ap_default_ports", defaultPorts);
  readPortKey("rtc.ap_nyt_ports", nytPorts);
  readPortKey("rtc.ap_tls_ports", tlsPorts);
  readPortKey("rtc.ap_udpobf_ports", udpObfPorts);
  readPortKey("rtc.ap_nytobf_ports", nytObfPorts);
}

std::vector<uint16_t> ApPortConfig::portsOf(int kind, bool longConnection) const {
  switch (kind) {
    case kApServerDefault:
      return defaultPorts;
    case kApServerNyt:
      return longConnection ? longConnectionNytPorts : nytPorts;
    case kApServerTls:
      return tlsPorts;
    case kApServerObfuscatedUdp:
      return udpObfPorts;
    case kApServerObfuscatedNyt:
      return nytObfPorts;
    default:
      return {};
  }
}

std::unique_ptr<IApServerListFeed> makeApServerListFeed(AccessPointManager& manager) {
  return std::make_unique<ManagerListFeed>(manager);
}

// ---- ApBase -------------------------------------------------------------------------

ApBase::ApBase(IApServerListFeed& feed, const ApPortConfig* config, ApBaseEnvironment env)
    : feed_(feed), env_(std::move(env)) {
  start(config);
}

ApBase::ApBase(AccessPointManager& manager, const ApPortConfig* config, ApBaseEnvironment env)
    : ownedFeed_(makeApServerListFeed(manager)), feed_(*ownedFeed_), env_(std::move(env)) {
  start(config);
}

void ApBase::start(const ApPortConfig* config) {
  if (env_.networkChanged != nullptr) {
    env_.networkChanged->connect(this, [this] { onNetworkChanged(); });
  }
  if (env_.domainLimit) {
    const std::optional<int32_t> seconds = commons::getConfigInt32(kDomainTimeoutKey);
    // A period below one second would make the re-resolution timer spin.
    if (seconds && *seconds >= 1) domainTimeoutSeconds_ = *seconds;
  }
  initialize(config);
}

ApBase::~ApBase() {
  domainTimer_.reset();
  domains_.clear();
  retryTimer_.reset();
  cancelQueries();
  disconnectAllSignals();
}

void ApBase::initialize(const ApPortConfig* config) {
  if (config != nullptr) {
    if (config != &config_) config_ = *config;
    initializeApList(true);
  } else {
    initializeApList(false);
  }
}

void ApBase::initializeApList(bool force) {
  if (feed_.HasResolved() && !force) return;
  base::log(base::kLogInfo, "[ap-base] initialize ap list");
  feed_.ClearServerLists();

  std::vector<std::string> tls = config_.tlsIps;
  if (tls.empty() && env_.predefinedIpList) tls = env_.predefinedIpList(kIpListTls, kAreaGlobal);
  if (!tls.empty()) {
    base::log(base::kLogInfo, "[ap-base] append predefined ip: %s", addressesForLog(tls).c_str());
    addAddresses(tls, true, false);
  }
  std::vector<std::string> plain = config_.ips;
  if (plain.empty() && env_.predefinedIpList) {
    plain = env_.predefinedIpList(kIpListNormal, kAreaGlobal);
  }
  if (!plain.empty()) {
    const std::string forLog = addressesForLog(plain);
    for (int kind :
         {kApServerNyt, kApServerObfuscatedNyt, kApServerDefault, kApServerObfuscatedUdp}) {
      base::log(base::kLogInfo, "[ap-base] append predefined ip: %s", forLog.c_str());
      feed_.AddBase(plain, config_.portsOf(kind, feed_.IsLongConnection()), kind);
    }
  }
  requery();
}

void ApBase::readConfiguredApList(std::vector<std::string>* list, int32_t* port) {
  if (list == nullptr || port == nullptr) return;
  *list = parseIpListJson(commons::readConfigValue("rtc.ap_list", commons::kConfigAny));
  *port = commons::getConfigInt32("rtc.ap_port").value_or(0);
}

void ApBase::requery() {
  retryTimer_.reset();
  startDnsPass();
  if (env_.domainLimit && !domainTimer_) {
    const auto periodMs = static_cast<uint32_t>(domainTimeoutSeconds_) * 1000u;
    domainTimer_ = std::make_unique<base::XpalTimer>(
        [this](uint64_t) {
          base::log(base::kLogInfo, "[ap-base] domain is timeout, will query DNS again");
          requery();
        },
        periodMs, xpal_mpq_main(), true);
  }
}

void ApBase::startDnsPass() {
  if (retryTimer_) {
    ++retryCount_;
  } else {
    retryTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onRetryTick(); },
                                                    kDnsRetryIntervalMs, xpal_mpq_main(), true);
    retryCount_ = 0;
  }
  cancelQueries();
  domains_.clear();
  ipv6FromIpv4Domain_ = false;

  struct Pick {
    int type;
    const std::vector<std::string>* list;
    uint8_t ipv6;
    uint8_t tls;
  };
  const Pick picks[] = {{kDomainTls, &config_.tlsDomains, 0, 1},
                        {kDomainTls6, &config_.tlsDomains, 1, 1},
                        {kDomainNormal, &config_.domains, 0, 0},
                        {kDomainNormal6, &config_.ipv6Domains, 1, 0}};
  for (const Pick& pick : picks) {
    std::string domain = pickDomain(*pick.list, pick.type);
    if (!domain.empty()) domains_.push_back({std::move(domain), pick.ipv6, pick.tls});
  }

  if (!env_.domainLimit && env_.cachedDnsIpList) {
    for (const bool ipv6 : {true, false}) {
      for (const ApDomainEntry& entry : domains_) {
        if ((entry.ipv6 != 0) != ipv6) continue;
        std::vector<std::string> cached;
        if (!env_.cachedDnsIpList(entry.domain, cached) || cached.empty()) continue;
        if (ipv6 && ip::isIpv4Address(cached.front())) continue;
        addAddresses(cached, entry.tls != 0, true);
      }
    }
  }

  // A resolver may answer inside resolveDomain, which edits domains_: walk a
  // copy.
  const std::vector<ApDomainEntry> entries = domains_;
  IDomainResolver* resolver = env_.resolver ? env_.resolver() : nullptr;
  for (const ApDomainEntry& entry : entries) {
    base::log(base::kLogInfo, "[ap-base] queryDns %s", entry.domain.c_str());
    if (resolver == nullptr) continue;
    const std::string domain = entry.domain;
    std::unique_ptr<DnsRequestHandle> handle = resolver->resolveDomain(
        xpal_mpq_main(), domain,
        [this, domain](int errorCode, const std::vector<std::string>& addresses) {
          onParsedDns(errorCode, addresses, domain);
        },
        false);
    if (handle) queries_.push_back(std::move(handle));
  }
}

std::string ApBase::pickDomain(const std::vector<std::string>& list, int type) {
  if (!list.empty()) {
    const uint32_t draw =
        env_.random ? env_.random() : static_cast<uint32_t>(commons::randomInRange(0, UINT32_MAX));
    return list[draw % list.size()];
  }
  return env_.predefinedDomain ? env_.predefinedDomain(type, kAreaGlobal) : std::string();
}

void ApBase::onRetryTick() {
  if (retryCount_ < kMaxDnsRetries) {
    startDnsPass();
    base::log(base::kLogInfo, "[ap-base] dns parse retry time: %zu",
              static_cast<size_t>(retryCount_));
  } else {
    retryTimer_.reset();
  }
}

void ApBase::onParsedDns(int errorCode, const std::vector<std::string>& addresses,
                         const std::string& domain) {
  base::log(base::kLogInfo, "[ap-base] OnParsedDns %s with err %d, %s", domain.c_str(), errorCode,
            addressesForLog(addresses).c_str());
  if (errorCode != 0) return;
  size_t index = 0;
  while (index < domains_.size() && domains_[index].domain != domain) ++index;
  if (index == domains_.size()) return;
  const ApDomainEntry entry = domains_[index];

  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const std::string& a : addresses) {
    if (ip::isIpv4Address(a)) {
      v4.push_back(a);
    } else if (ip::isIpv6Address(a)) {
      v6.push_back(a);
    }
  }
  const bool tls = entry.tls != 0;
  if (entry.ipv6 != 0) {
    if (!v6.empty() && !ipv6FromIpv4Domain_) addAddresses(v6, tls, true);
  } else {
    if (!v6.empty()) {
      ipv6FromIpv4Domain_ = true;
      addAddresses(v6, tls, true);
    }
    if (!v4.empty()) addAddresses(v4, tls, true);
  }
  domains_.erase(domains_.begin() + static_cast<std::ptrdiff_t>(index));
  if (domains_.empty()) retryTimer_.reset();
}

void ApBase::onNetworkChanged() {
  base::log(base::kLogInfo, "[ap-base] network is changed, reinitizlize ap list");
  initializeApList(true);
}

void ApBase::addAddresses(const std::vector<std::string>& texts, bool tls, bool resolved) {
  const bool longConnection = feed_.IsLongConnection();
  auto add = [&](int kind) {
    const std::vector<uint16_t> ports = config_.portsOf(kind, longConnection);
    if (resolved) {
      feed_.AddResolved(texts, ports, kind);
    } else {
      feed_.AddBase(texts, ports, kind);
    }
  };
  if (tls) {
    add(kApServerTls);
    return;
  }
  for (int kind :
       {kApServerNyt, kApServerObfuscatedNyt, kApServerDefault, kApServerObfuscatedUdp}) {
    add(kind);
  }
}

void ApBase::cancelQueries() {
  std::vector<std::unique_ptr<DnsRequestHandle>> queries = std::move(queries_);
  queries_.clear();
  for (auto& q : queries) {
    if (q) q->cancel();
  }
}

}  // namespace zorva::ap
