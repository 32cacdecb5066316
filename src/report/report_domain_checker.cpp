/*
 * Forwards the report link group's questions to the environment's domain checker, using the owner
 * pointer to tell callers apart. It holds no state beyond the checker reference.
 */
#include "report/report_domain_checker.h"

#include <utility>

#include "ap/domain_checker.h"

namespace zorva::report {

void ReportDomainChecker::registerHost(const void* owner, const std::string& host) {
  checker_.queryDns(owner, host);
}

void ReportDomainChecker::registerAddress(const void* owner, const ip::sockaddr_t& address) {
  // Addresses go through the same query as host names, as text.
  checker_.queryDns(owner, ip::socketAddressToString(address));
}

bool ReportDomainChecker::isHostAllowed(const std::string& host) { return checker_.isReady(host); }

bool ReportDomainChecker::isAddressAllowed(const ip::sockaddr_t& address) {
  return checker_.isReadyAddress(address);
}

void ReportDomainChecker::forgetHost(const std::string&) {}

void ReportDomainChecker::forgetAddress(const ip::sockaddr_t&) {}

void ReportDomainChecker::watch(const void* owner, WatchCallback callback) {
  // The checker passes its visitors a string, which is dropped here: a watcher learns that
  // something was confirmed, not what, and has to ask again.
  checker_.addVisitor(owner, [cb = std::move(callback)](const std::string&) {
    if (cb) cb();
  });
}

void ReportDomainChecker::acknowledge(const void* owner) { checker_.removeVisitor(owner); }

void ReportDomainChecker::dropOwner(const void* owner) { checker_.removeVisitorEverywhere(owner); }

}  // namespace zorva::report
