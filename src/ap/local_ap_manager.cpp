#include "ap/local_ap_manager.h"

#include <algorithm>
#include <utility>

#include "ap/service_environment.h"
#include "base/address.h"
#include "base/log/log.h"
#include "xpal/xpal.h"

namespace zorva::ap {
namespace {
constexpr char kLocalApTag[] = "[local-ap]";
}  // namespace

// One domain's resolutions of one pass: one at once, then one per retry
// tick until kDnsAttempts were issued. Success ends the retries; a failure
// is reported only when every attempt has answered.
class LocalApManager::DnsRequest {
 public:
  using ResultCallback =
      std::function<void(const std::string& domain, const std::vector<std::string>& addresses)>;

  DnsRequest(std::string domain, const LocalApManagerHost& host, ResultCallback result)
      : domain_(std::move(domain)), host_(host), result_(std::move(result)) {
    if (host_.timers) retryTimer_ = host_.timers([this] { OnRetry(); }, kDnsRetryMs);
    Issue();
  }

  ~DnsRequest() { Cancel(); }

  // Drops the retries and cancels every outstanding resolution.
  void Cancel() {
    retryTimer_.reset();
    for (auto& handle : handles_) {
      if (handle) handle->cancel();
    }
    handles_.clear();
  }

 private:
  void Issue() {
    if (!host_.resolve) return;
    std::unique_ptr<DnsRequestHandle> handle =
        host_.resolve(domain_, [this](int error, const std::vector<std::string>& addresses) {
          OnResponse(error, addresses);
        });
    if (handle) handles_.push_back(std::move(handle));
  }

  void OnRetry() {
    attempts_++;
    Issue();
    if (attempts_ >= kDnsAttempts - 1) retryTimer_.reset();
  }

  // May destroy this request (the result ends the pass).
  void OnResponse(int error, const std::vector<std::string>& addresses) {
    responses_++;
    // Locals: the result may retire this request.
    const ResultCallback result = result_;
    const std::string domain = domain_;
    if (error == 0 && !addresses.empty()) {
      retryTimer_.reset();
      result(domain, addresses);
    } else if (responses_ >= kDnsAttempts) {
      result(domain, addresses);
    }
  }

  const std::string domain_;
  const LocalApManagerHost& host_;
  const ResultCallback result_;
  uint8_t attempts_ = 0;
  uint8_t responses_ = 0;
  std::vector<std::unique_ptr<DnsRequestHandle>> handles_;
  std::unique_ptr<ApTimer> retryTimer_;
};

LocalApManager::LocalApManager(LocalApManagerHost host) : host_(std::move(host)) {
  if (host_.networkTypeChanged != nullptr) {
    host_.networkTypeChanged->connect(this, [this](bool, int, int) { onNetworkChanged(); });
  }
  base::log(base::kLogInfo, "%s local ap manager initialize", kLocalApTag);
}

LocalApManager::~LocalApManager() {
  requests_.clear();
  retired_.clear();
  dnsTimer_.reset();
  disconnectAllSignals();
  localApConfigChanged.disconnectAll();
}

void LocalApManager::setLocalApConfig(const LocalApConfig& config) {
  finishDnsQueries(false);
  resetDnsState();
  config_ = config;
  // These are the manager's own results, never the caller's.
  config_.serverConfig.secondSet.clear();
  config_.serverConfig.entryList.clear();
  if (!config_.serverConfig.domains.empty()) startDnsQueries();
  applyConfig();
}

std::string LocalApManager::getAdvancedConfig() const {
  const commons::JsonValue& advanced = config_.advancedConfig;
  if (advanced.isString()) return advanced.asString("");
  return advanced.toString(false);
}

bool LocalApManager::isLocalApEnabled() const {
  return !config_.ipList.empty() || !config_.serverConfig.domains.empty();
}

void LocalApManager::applyConfig() {
  ApServerConfig& server = config_.serverConfig;
  server.entryList.clear();
  for (const std::string& address : server.secondSet) {
    if (std::find(server.entryList.begin(), server.entryList.end(), address) ==
        server.entryList.end()) {
      server.entryList.push_back(address);
    }
  }
  for (const std::string& address : config_.ipList) {
    if (std::find(server.entryList.begin(), server.entryList.end(), address) ==
        server.entryList.end()) {
      server.entryList.push_back(address);
    }
  }
  if (!isLocalApEnabled()) {
    closeLocalAp();
    return;
  }
  server.lastFlag = 1;
  std::string text = "local ap list: [";
  for (const std::string& address : server.entryList) {
    text += ip::addressToLogString(address) + ", ";
  }
  text += "], local dns list: [";
  for (const std::string& domain : server.domains) text += domain + ", ";
  text += "], local ap mode: ";
  text += server.localOnly == 0 ? "normal" : "local only";
  text += ", verifydomain: " + server.verifyDomain;
  base::log(base::kLogInfo, "%s %s", kLocalApTag, text.c_str());
  if (host_.resetFallbackConnector) host_.resetFallbackConnector();
  if (host_.reportConfig) host_.reportConfig(server);
  localApConfigChanged.emit(server, config_.advancedConfig);
}

void LocalApManager::closeLocalAp() {
  config_.serverConfig.localOnly = 0;
  config_.serverConfig.lastFlag = 0;
  base::log(base::kLogInfo, "%s %s", kLocalApTag, "local ap mode close");
  if (host_.reportConfig) host_.reportConfig(ApServerConfig());
  localApConfigChanged.emit(ApServerConfig(), config_.advancedConfig);
}

void LocalApManager::startDnsQueries() {
  retired_.clear();
  base::log(base::kLogInfo, "%s start query dns, dns cnt: %zu", kLocalApTag,
            config_.serverConfig.domains.size());
  for (const std::string& domain : config_.serverConfig.domains) {
    requests_.push_back(std::make_unique<DnsRequest>(
        domain, host_, [this](const std::string& d, const std::vector<std::string>& addresses) {
          onDnsResult(d, addresses);
        }));
  }
  if (host_.timers) dnsTimer_ = host_.timers([this] { onDnsTimeout(); }, kDnsTimeoutMs);
}

void LocalApManager::finishDnsQueries(bool summary) {
  // Moved out first: a request may be on the stack of this call.
  std::vector<std::unique_ptr<DnsRequest>> requests = std::move(requests_);
  requests_.clear();
  dnsTimer_.reset();
  if (summary) {
    std::string text = "success parsed cnt: " + std::to_string(parsed_.size()) +
                       ", failed cnt: " + std::to_string(failed_.size()) + ", fail dns:";
    for (const std::string& domain : config_.serverConfig.domains) {
      if (parsed_.count(domain) == 0) text += domain + ",";
    }
    base::log(base::kLogInfo, "%s %s", kLocalApTag, text.c_str());
  }
  // Kept until no callback can be on the stack: the answering request may
  // be the caller.
  for (auto& request : requests) {
    request->Cancel();
    retired_.push_back(std::move(request));
  }
}

void LocalApManager::resetDnsState() {
  parsed_.clear();
  failed_.clear();
  finishDnsQueries(false);
  config_.serverConfig.secondSet.clear();
  config_.serverConfig.entryList.clear();
}

void LocalApManager::onDnsResult(const std::string& domain,
                                 const std::vector<std::string>& addresses) {
  const bool hadNone = config_.ipList.empty() && config_.serverConfig.secondSet.empty();
  if (addresses.empty()) {
    base::log(base::kLogInfo, "%s fail to parse %s", kLocalApTag, domain.c_str());
    failed_.insert(domain);
  } else {
    for (const std::string& address : addresses) config_.serverConfig.secondSet.insert(address);
    parsed_.insert(domain);
    base::log(base::kLogInfo, "%s parse %s success", kLocalApTag, domain.c_str());
  }
  if (failed_.size() + parsed_.size() == config_.serverConfig.domains.size()) {
    finishDnsQueries(true);
    applyConfig();
  } else if (hadNone && !config_.serverConfig.secondSet.empty()) {
    applyConfig();
  }
}

void LocalApManager::onDnsTimeout() {
  for (const std::string& domain : config_.serverConfig.domains) {
    if (parsed_.count(domain) == 0) failed_.insert(domain);
  }
  finishDnsQueries(true);
  applyConfig();
}

void LocalApManager::onNetworkChanged() {
  if (config_.serverConfig.domains.empty()) return;
  base::log(base::kLogInfo, "%s retry query dns for network change", kLocalApTag);
  finishDnsQueries(false);
  resetDnsState();
  applyConfig();
  startDnsQueries();
}

std::function<std::shared_ptr<ILocalApManager>(ServiceEnvironment&)> makeLocalApManagerFactory(
    std::function<void(const ApServerConfig&)> reportConfig,
    std::function<void()> resetFallbackConnector) {
  return [reportConfig, resetFallbackConnector](
             ServiceEnvironment& environment) -> std::shared_ptr<ILocalApManager> {
    LocalApManagerHost host;
    host.timers = makeQueueTimerFactory();
    ServiceEnvironment* env = &environment;
    host.resolve = [env](const std::string& domain, DomainResolveCallback callback) {
      return env->resolveDomain(xpal_mpq_main(), domain, std::move(callback), false);
    };
    host.reportConfig = reportConfig;
    host.resetFallbackConnector = resetFallbackConnector;
    if (environment.networkMonitor()) {
      host.networkTypeChanged = &environment.networkMonitor()->networkTypeChanged;
    }
    return std::make_shared<LocalApManager>(std::move(host));
  };
}

}  // namespace zorva::ap
