// The process-wide local access-point configuration: an application's own
// access points (addresses and domains, a mode, a verify domain and an
// advanced JSON configuration). The manager resolves the domains with
// retries, merges the resolved addresses before the configured ones and
// publishes the result to the report service, the transport facility and
// its observers; it resolves again after every network-type change. Log
// tag "[local-ap]".
//
// Fields of ApServerConfig as used here: `localOnly` the mode (0 normal),
// `domains` the domains to resolve, `secondSet` the resolved addresses,
// `entryList` the merged address list users read, `verifyDomain`, and
// `lastFlag` the enabled flag. LocalApConfig::ipList holds the configured
// addresses.
//
// Main queue only: timers and DNS answers arrive there.
#ifndef ZP_AP_LOCAL_AP_MANAGER_H
#define ZP_AP_LOCAL_AP_MANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "ap/ap_timer.h"
#include "ap/domain_resolver.h"
#include "base/signal.h"

namespace zorva::ap {

class ILocalApManager {
 public:
  virtual ~ILocalApManager() = default;
  virtual void setLocalApConfig(const LocalApConfig& config) = 0;
  // A copy of the applied configuration.
  virtual ApServerConfig getApServerConfig() const = 0;
  // The advanced configuration printed compact; a JSON string gives its own
  // text; empty when there is none.
  virtual std::string getAdvancedConfig() const = 0;
  // Configured addresses or domains exist.
  virtual bool isLocalApEnabled() const = 0;

  // Every apply: the applied configuration (empty when the local access
  // point is off) and the advanced configuration.
  base::Signal<ApServerConfig, commons::JsonValue> localApConfigChanged;
};

// What the manager uses of the service around it; every member may be
// empty.
struct LocalApManagerHost {
  // Periodic timers on the main queue.
  ApTimerFactory timers;
  // Resolves one domain (no DNS cache); null handle: nothing started.
  std::function<std::unique_ptr<DnsRequestHandle>(const std::string& domain,
                                                  DomainResolveCallback callback)>
      resolve;
  // The report service takes the applied (or an empty) configuration.
  std::function<void(const ApServerConfig&)> reportConfig;
  // The transport facility drops its fallback connector.
  std::function<void()> resetFallbackConnector;
  // The network monitor's type-change signal (borrowed; may be null).
  base::Signal<bool, int, int>* networkTypeChanged = nullptr;
};

class LocalApManager : public ILocalApManager, public base::SignalReceiver {
 public:
  static constexpr uint32_t kDnsTimeoutMs = 10000;
  static constexpr uint32_t kDnsRetryMs = 3000;
  // Resolutions per domain and pass: one at once and three retries.
  static constexpr int kDnsAttempts = 4;

  explicit LocalApManager(LocalApManagerHost host);
  ~LocalApManager() override;

  // ---- ILocalApManager ----
  void setLocalApConfig(const LocalApConfig& config) override;
  ApServerConfig getApServerConfig() const override { return config_.serverConfig; }
  std::string getAdvancedConfig() const override;
  bool isLocalApEnabled() const override;

  size_t pendingRequestCountForTest() const { return requests_.size(); }
  bool hasDnsTimerForTest() const { return dnsTimer_ != nullptr; }

 private:
  class DnsRequest;

  void applyConfig();
  void closeLocalAp();
  void startDnsQueries();
  void finishDnsQueries(bool summary);
  void resetDnsState();
  void onDnsResult(const std::string& domain, const std::vector<std::string>& addresses);
  void onDnsTimeout();
  void onNetworkChanged();

  const LocalApManagerHost host_;
  std::set<std::string> parsed_;
  std::set<std::string> failed_;
  std::unique_ptr<ApTimer> dnsTimer_;
  std::vector<std::unique_ptr<DnsRequest>> requests_;
  // Ended requests of the current pass, destroyed at the next pass.
  std::vector<std::unique_ptr<DnsRequest>> retired_;
  LocalApConfig config_;
};

class ServiceEnvironment;
// The environment host's factory: timers of the main queue, the
// environment's resolution without cache, its network monitor, and the given
// report and facility hooks (may be empty).
std::function<std::shared_ptr<ILocalApManager>(ServiceEnvironment&)> makeLocalApManagerFactory(
    std::function<void(const ApServerConfig&)> reportConfig,
    std::function<void()> resetFallbackConnector);

}  // namespace zorva::ap

#endif  // ZP_AP_LOCAL_AP_MANAGER_H
