#include "ap/domain_checker.h"

#include <cinttypes>
#include <optional>
#include <utility>

#include "ap/ap_defaults.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "xpal/xpal.h"

namespace zorva::ap {

namespace {

constexpr char kDomainCheckerTag[] = "[domain]";

}  // namespace

std::string replaceAllSubstrings(const std::string& text, const std::string& from,
                                 const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

DomainChecker::DomainChecker(ResolverProvider resolver)
    : resolver_(std::move(resolver)), configRef_(new base::XpalRefObject()) {
  reloadTimeout();
  configWatch_ = commons::watchConfigKey(kDomainTimeoutPeriodKey, configRef_->refId(),
                                         [this] { reloadTimeout(); });
}

DomainChecker::~DomainChecker() {
  *alive_ = false;
  commons::unwatchConfigKey(kDomainTimeoutPeriodKey, configWatch_);
  configRef_.reset();
  auto outstanding = std::move(outstanding_);
  outstanding_.clear();
  for (auto& [id, handle] : outstanding) {
    if (handle) handle->cancel();
  }
}

void DomainChecker::reloadTimeout() {
  if (const std::optional<int32_t> v = commons::getConfigInt32(kDomainTimeoutPeriodKey)) {
    timeoutSeconds_ = static_cast<uint64_t>(static_cast<int64_t>(*v));
  }
  base::log(base::kLogInfo, "%s current domain check timeout: %" PRIu64, kDomainCheckerTag,
            timeoutSeconds_);
}

bool DomainChecker::isReady(const std::string& address) {
  const uint64_t now = commons::currentTimeMs();
  const auto it = ready_.find(address);
  if (it == ready_.end()) {
    base::log(base::kLogInfo, "%s ip:%s is not ready", kDomainCheckerTag,
              ip::addressToLogString(address).c_str());
    return false;
  }
  if (now - it->second < timeoutSeconds_ * 1000) return true;
  base::log(base::kLogInfo,
            "[domain] ip:%s is timeout, need query DNS again, timeout seconds: %" PRIu64,
            ip::addressToLogString(address).c_str(), timeoutSeconds_);
  return false;
}

bool DomainChecker::isReadyAddress(const ip::sockaddr_t& address) {
  return isReady(ip::socketAddressToString(address));
}

void DomainChecker::markReady(const std::string& address) {
  ready_[address] = commons::currentTimeMs();
}

void DomainChecker::queryDns(const void* visitor, const std::string& address) {
  if (visitor == nullptr) {
    base::log(base::kLogError, "[domain] visitor is nullptr");
    return;
  }
  if (isReady(address)) {
    base::log(base::kLogInfo, "[domain] ip %s is already queryed",
              ip::addressToLogString(address).c_str());
    return;
  }
  waiting_[address].insert(visitor);
  if (!ip::isIpv4Address(address)) return;
  const std::string dashed = replaceAllSubstrings(address, ".", "-");
  for (const std::string& suffix : domainCheckSuffixes()) startQuery(dashed + suffix);
}

void DomainChecker::startQuery(const std::string& domain) {
  base::log(base::kLogInfo, "[domain] queryDns %s", domain.c_str());
  IDomainResolver* resolver = resolver_ ? resolver_() : nullptr;
  if (resolver == nullptr) return;
  const uint64_t id = nextQuery_++;
  std::weak_ptr<bool> alive = alive_;
  auto callback = [this, alive, id, domain](int errorCode,
                                            const std::vector<std::string>& addresses) {
    const auto a = alive.lock();
    if (!a || !*a) return;
    if (outstanding_.erase(id) == 0) answeredEarly_.insert(id);
    onParsedDns(domain, errorCode, addresses);
  };
  const std::shared_ptr<bool> keep = alive_;
  std::unique_ptr<DnsRequestHandle> handle =
      resolver->resolveDomain(xpal_mpq_main(), domain, std::move(callback), false);
  // An answer given at once may have ended the checker already.
  if (!*keep) return;
  if (answeredEarly_.erase(id) != 0 || !handle) return;
  outstanding_.emplace(id, std::move(handle));
}

void DomainChecker::onParsedDns(const std::string& domain, int errorCode,
                                const std::vector<std::string>& addresses) {
  std::string list;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) list += " ,";
    list += ip::addressToLogString(addresses[i]);
  }
  base::log(base::kLogInfo, "[domain] OnParsedDns %s with err %d, %s", domain.c_str(), errorCode,
            list.c_str());
  if (errorCode != 0) return;
  const size_t dot = domain.find('.');
  const std::string derived = dot == std::string::npos
                                  ? std::string()
                                  : replaceAllSubstrings(domain.substr(0, dot), "-", ".");
  if (!ip::isIpv4Address(derived)) {
    base::log(base::kLogWarning, "[domain] unexpected domain %s", domain.c_str());
    return;
  }
  bool matched = false;
  for (const std::string& a : addresses) {
    if (a == derived) {
      ready_[derived] = commons::currentTimeMs();
      matched = true;
    }
  }
  if (!matched) {
    base::log(base::kLogWarning, "[domain] OnParsedDns %s not match ip", domain.c_str());
    return;
  }
  const auto waiting = waiting_.find(derived);
  if (waiting == waiting_.end()) return;
  // A copy: callbacks may add or remove visitors, or end the checker.
  const std::unordered_set<const void*> visitors = waiting->second;
  const std::shared_ptr<bool> alive = alive_;
  for (const void* v : visitors) {
    const auto cb = visitors_.find(v);
    if (cb == visitors_.end() || !cb->second) continue;
    const VisitorCallback call = cb->second;
    call(derived);
    if (!*alive) return;
  }
}

void DomainChecker::addVisitor(const void* visitor, VisitorCallback callback) {
  if (visitor == nullptr) return;
  visitors_[visitor] = std::move(callback);
}

void DomainChecker::removeVisitor(const void* visitor) {
  if (visitor == nullptr) return;
  visitors_.erase(visitor);
}

void DomainChecker::removeVisitorEverywhere(const void* visitor) {
  if (visitor == nullptr) return;
  visitors_.erase(visitor);
  for (auto& [address, set] : waiting_) set.erase(visitor);
}

bool DomainChecker::isWaitingForTest(const void* visitor, const std::string& address) const {
  const auto it = waiting_.find(address);
  return it != waiting_.end() && it->second.count(visitor) != 0;
}

}  // namespace zorva::ap
