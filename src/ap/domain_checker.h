// Tells whether a bare IPv4 server address is ready to be used: whether one of
// its check domains ("a-b-c-d" + check suffix) has recently been resolved by
// DNS to that very address. Components that find an address not ready
// register as visitors and ask for a check; when a matching answer arrives
// the address is ready for the timeout period and every waiting visitor is
// called back.
//
// Main queue only: operations, DNS answers and the configuration watch all
// run there. The checker survives being destroyed inside a visitor callback.
#ifndef ZP_AP_DOMAIN_CHECKER_H
#define ZP_AP_DOMAIN_CHECKER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ap/domain_resolver.h"
#include "base/address.h"
#include "base/xpal_wrappers.h"

namespace zorva::ap {

// Seconds an address stays ready after a confirmation.
inline constexpr char kDomainTimeoutPeriodKey[] = "rtc.domain_timeout_period";

// A copy of `text` in which every occurrence of `from`, scanning left to right
// without overlap, is replaced by `to`. An empty `from` changes nothing.
std::string replaceAllSubstrings(const std::string& text, const std::string& from,
                                 const std::string& to);

class DomainChecker {
 public:
  static constexpr uint64_t kDefaultTimeoutSeconds = 60;

  // Called with the address text that became ready.
  using VisitorCallback = std::function<void(const std::string& address)>;
  // The service environment's resolver, or null while there is none.
  using ResolverProvider = std::function<IDomainResolver*()>;

  explicit DomainChecker(ResolverProvider resolver);
  // Removes the configuration watch and cancels every outstanding query.
  ~DomainChecker();
  DomainChecker(const DomainChecker&) = delete;
  DomainChecker& operator=(const DomainChecker&) = delete;

  // Reads "rtc.domain_timeout_period" (seconds) when present; logs the
  // timeout in force.
  void reloadTimeout();
  // True when the address was confirmed less than the timeout ago (wall
  // clock).
  bool isReady(const std::string& address);
  bool isReadyAddress(const ip::sockaddr_t& address);
  // Records the address as confirmed now.
  void markReady(const std::string& address);
  // Registers `visitor` as waiting for `address` and queries its check
  // domains, unless the address is ready already. Only IPv4 addresses have
  // check domains; other addresses register the visitor and query nothing.
  void queryDns(const void* visitor, const std::string& address);
  // Sets (or replaces) the visitor's callback. Null visitors are ignored.
  void addVisitor(const void* visitor, VisitorCallback callback);
  // Removes the visitor's callback; it stays in the waiting sets and is
  // skipped there.
  void removeVisitor(const void* visitor);
  // Removes the callback and the visitor from every waiting set.
  void removeVisitorEverywhere(const void* visitor);
  uint64_t getTimeoutSeconds() const { return timeoutSeconds_; }

  // The DNS answer for one check domain.
  void onParsedDns(const std::string& domain, int errorCode,
                   const std::vector<std::string>& addresses);

  size_t outstandingQueriesForTest() const { return outstanding_.size(); }
  bool isWaitingForTest(const void* visitor, const std::string& address) const;

 private:
  void startQuery(const std::string& domain);

  // Outstanding resolutions by query number; an answered query leaves.
  std::map<uint64_t, std::unique_ptr<DnsRequestHandle>> outstanding_;
  // Queries answered before their handle came back.
  std::set<uint64_t> answeredEarly_;
  uint64_t nextQuery_ = 1;
  // Address text -> wall-clock ms of its last confirmation.
  std::unordered_map<std::string, uint64_t> ready_;
  std::unordered_map<std::string, std::unordered_set<const void*>> waiting_;
  std::unordered_map<const void*, VisitorCallback> visitors_;
  uint64_t timeoutSeconds_ = kDefaultTimeoutSeconds;
  ResolverProvider resolver_;
  // Owns the configuration callback: queued notices run free-only once it
  // is gone.
  base::XpalRefPtr<base::XpalRefObject> configRef_;
  uint64_t configWatch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::ap

#endif  // ZP_AP_DOMAIN_CHECKER_H
