// The resolver of the access-point tests: records every resolution asked
// for, and hands out handles whose cancel marks the recorded query; the
// tests answer the queries by hand through their callbacks. What happens
// right after a query is recorded (an answer at once, a refusal) is the
// derived test's.
#ifndef ZP_TESTS_AP_RECORDING_DOMAIN_RESOLVER_H
#define ZP_TESTS_AP_RECORDING_DOMAIN_RESOLVER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/domain_resolver.h"

namespace zorva::ap::testing {

class RecordingDomainResolver : public IDomainResolver {
 public:
  struct Query {
    int qid = 0;
    std::string domain;
    DomainResolveCallback callback;
    bool useCache = true;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  };

  class Handle : public DnsRequestHandle {
   public:
    explicit Handle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() override { *cancelled_ = true; }

   private:
    std::shared_ptr<bool> cancelled_;
  };

  std::unique_ptr<DnsRequestHandle> resolveDomain(int qid, const std::string& domain,
                                                  DomainResolveCallback callback,
                                                  bool useCache) override {
    Query q;
    q.qid = qid;
    q.domain = domain;
    q.callback = std::move(callback);
    q.useCache = useCache;
    queries.push_back(std::move(q));
    return afterQuery();
  }

  std::vector<Query> queries;

 protected:
  // Runs once the query is the last of `queries`; its result is what
  // resolveDomain gives back.
  virtual std::unique_ptr<DnsRequestHandle> afterQuery() { return lastHandle(); }
  // The cancel handle of the last query.
  std::unique_ptr<DnsRequestHandle> lastHandle() { return std::make_unique<Handle>(queries.back().cancelled); }
};

}  // namespace zorva::ap::testing

#endif  // ZP_TESTS_AP_RECORDING_DOMAIN_RESOLVER_H
