// ApBase: the feeder of one access-point stack's server lists. It fills them
// with predefined addresses (the caller's own, else the service's built-in
// lists) and then with what DNS gives for the access-point domains, retrying
// while domains stay unanswered, starting over when the network changes and,
// with domain limiting on, periodically. ApPortConfig is the list
// configuration it is handed: the caller's domains and addresses and the
// ports of each server kind.
//
// Main queue only, no locks: construction, timers, DNS answers and the
// network-change signal all run there.
#ifndef ZP_AP_AP_BASE_H
#define ZP_AP_AP_BASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/domain_resolver.h"
#include "base/signal.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::base {
class XpalTimer;
}

namespace zorva::ap {

class AccessPointManager;

// The ports of a JSON array's leading numbers, each cut to 16 bits; taking
// stops at the first element that is not a number. Empty for anything but an
// array.
std::vector<uint16_t> jsonToPortList(const commons::JsonValue& json);

// The list configuration handed to ApBase (copied, never shared).
struct ApPortConfig {
  // The defaults below, then the configuration: "rtc.ap_tls_use_8443" (true
  // makes the TLS ports 8443), then the port arrays "rtc.ap_default_ports",
  // "rtc.ap_nyt_ports", "rtc.ap_tls_ports", "rtc.ap_udpobf_ports" and
  // "rtc.ap_nytobf_ports"; a key giving no port leaves the default.
  ApPortConfig();

  // The ports of a server kind (ApServerKind); empty for an unknown kind.
  std::vector<uint16_t> portsOf(int kind, bool longConnection) const;

  std::vector<std::string> domains;      // IPv4 access-point domains
  std::vector<std::string> tlsDomains;   // TLS domains, resolved for both families
  std::vector<std::string> ipv6Domains;  // IPv6 access-point domains
  std::vector<std::string> ips;          // predefined addresses
  std::vector<std::string> tlsIps;       // predefined TLS addresses
  std::vector<uint16_t> defaultPorts = {8000, 1080, 25000};
  std::vector<uint16_t> longConnectionNytPorts = {6443};
  std::vector<uint16_t> nytPorts = {8443};
  std::vector<uint16_t> tlsPorts = {443};
  std::vector<uint16_t> udpObfPorts = {1001, 9001, 40801};
  std::vector<uint16_t> nytObfPorts = {7712, 8073};
};

// One domain waiting for its DNS answer.
struct ApDomainEntry {
  std::string domain;
  uint8_t ipv6 = 0;  // resolved for IPv6 addresses
  uint8_t tls = 0;   // its addresses are TLS access points
};

// What ApBase writes into: the server lists of one access-point manager.
class IApServerListFeed {
 public:
  virtual ~IApServerListFeed() = default;
  // Drops every address and the resolved mark.
  virtual void ClearServerLists() = 0;
  // Predefined addresses of a kind, with `ports` (empty: the manager's
  // default ports of the kind).
  virtual void AddBase(const std::vector<std::string>& texts, const std::vector<uint16_t>& ports,
                       int kind) = 0;
  // Resolved addresses of a kind, likewise; sets the resolved mark.
  virtual void AddResolved(const std::vector<std::string>& texts,
                           const std::vector<uint16_t>& ports, int kind) = 0;
  virtual bool HasResolved() const = 0;
  virtual bool IsLongConnection() const = 0;
};

// The feed over `manager` (borrowed; outlives the feed).
std::unique_ptr<IApServerListFeed> makeApServerListFeed(AccessPointManager& manager);

// What ApBase needs of the service environment. Each member may be empty.
struct ApBaseEnvironment {
  // The service's predefined IP list of an IpListType / domain of a
  // DomainType, for an area.
  std::function<std::vector<std::string>(int type, int area)> predefinedIpList;
  std::function<std::string(int type, int area)> predefinedDomain;
  // The service's resolver; null while DNS is unavailable.
  std::function<IDomainResolver*()> resolver;
  // The DNS cache: true with the cached addresses of a domain.
  std::function<bool(const std::string& domain, std::vector<std::string>& out)> cachedDnsIpList;
  // The network monitor's change signal (borrowed; may die first).
  base::Signal<>* networkChanged = nullptr;
  // The service's domain limiting: periodic re-resolution, no DNS cache.
  bool domainLimit = false;
  // Picks among configured domains; empty: the process-wide random engine.
  std::function<uint32_t()> random;
};

class ApBase : public base::SignalReceiver {
 public:
  // DNS retry period and the number of retries after the first pass.
  static constexpr uint32_t kDnsRetryIntervalMs = 15000;
  static constexpr uint64_t kMaxDnsRetries = 3;
  static constexpr int32_t kDefaultDomainTimeoutSeconds = 60;

  // Feeds `feed` (borrowed; outlives this). With domain limiting on, reads
  // "rtc.domain_timeout_period" (seconds; values below 1 are ignored). Then
  // initialize(config).
  ApBase(IApServerListFeed& feed, const ApPortConfig* config, ApBaseEnvironment env);
  // Feeds `manager` (borrowed; outlives this) through makeApServerListFeed.
  ApBase(AccessPointManager& manager, const ApPortConfig* config, ApBaseEnvironment env);
  // Stops both timers, cancels every pending DNS query and leaves the
  // network-change signal.
  ~ApBase() override;
  ApBase(const ApBase&) = delete;
  ApBase& operator=(const ApBase&) = delete;

  // With a config: takes a copy of it and rebuilds the lists (force). Without:
  // initializeApList(false).
  void initialize(const ApPortConfig* config);
  // Rebuilds the lists from the predefined addresses and starts a DNS pass;
  // without `force` nothing happens once DNS addresses are in the lists.
  void initializeApList(bool force);

  // The configured access-point list: "rtc.ap_list" (a JSON array of
  // addresses, see parseIpListJson) replaces `*list`, "rtc.ap_port" (0 when
  // absent) goes to `*port`. Nothing unless both are given.
  static void readConfiguredApList(std::vector<std::string>* list, int32_t* port);

  const ApPortConfig& config() const { return config_; }
  int32_t domainTimeoutSeconds() const { return domainTimeoutSeconds_; }

  // ---- test hooks ----
  const std::vector<ApDomainEntry>& pendingDomainsForTest() const { return domains_; }
  uint64_t retryCountForTest() const { return retryCount_; }
  bool retryTimerRunningForTest() const { return retryTimer_ != nullptr; }
  bool domainTimerRunningForTest() const { return domainTimer_ != nullptr; }

 private:
  // The constructors' common part.
  void start(const ApPortConfig* config);
  void requery();
  void startDnsPass();
  void onRetryTick();
  void onParsedDns(int errorCode, const std::vector<std::string>& addresses,
                   const std::string& domain);
  void onNetworkChanged();
  // Adds for the TLS flag: kind 2 alone, else kinds 1, 4, 0 and 3.
  void addAddresses(const std::vector<std::string>& texts, bool tls, bool resolved);
  // A domain of `type`: one of `list` at random, else the service's.
  std::string pickDomain(const std::vector<std::string>& list, int type);
  void cancelQueries();

  // Fixed after construction.
  std::unique_ptr<IApServerListFeed> ownedFeed_;
  IApServerListFeed& feed_;
  const ApBaseEnvironment env_;

  ApPortConfig config_;
  std::vector<std::unique_ptr<DnsRequestHandle>> queries_;
  std::unique_ptr<base::XpalTimer> retryTimer_;
  uint64_t retryCount_ = 0;
  std::vector<ApDomainEntry> domains_;
  bool ipv6FromIpv4Domain_ = false;
  int32_t domainTimeoutSeconds_ = kDefaultDomainTimeoutSeconds;
  std::unique_ptr<base::XpalTimer> domainTimer_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_AP_BASE_H
