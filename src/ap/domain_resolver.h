// The name resolution that access-point components ask of the service
// environment: resolve a domain on a queue and get one callback, or get
// nothing back when resolution is unavailable (switched off by policy, or no
// resolver).
#ifndef ZP_AP_DOMAIN_RESOLVER_H
#define ZP_AP_DOMAIN_RESOLVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorva::ap {

// The outcome of one resolution: 0 and the address texts, or the resolver's
// error code.
using DomainResolveCallback =
    std::function<void(int errorCode, const std::vector<std::string>& addresses)>;

// A running resolution. cancel() guarantees that its callback is not called
// afterwards; dropping the handle without cancel() lets it run to its end.
class DnsRequestHandle {
 public:
  virtual ~DnsRequestHandle() = default;
  virtual void cancel() = 0;
};

class IDomainResolver {
 public:
  virtual ~IDomainResolver() = default;
  // Resolves `domain`, calling `callback` on queue `qid`; with `useCache` a
  // cached answer may be given first. Null when nothing was started (the
  // callback may still have been called with a cached answer).
  virtual std::unique_ptr<DnsRequestHandle> resolveDomain(int qid, const std::string& domain,
                                                          DomainResolveCallback callback,
                                                          bool useCache) = 0;
};

}  // namespace zorva::ap

#endif  // ZP_AP_DOMAIN_RESOLVER_H
