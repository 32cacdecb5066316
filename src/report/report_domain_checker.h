// What the report link group asks of the environment's domain checker when
// the domain limit is on: register the servers it may use, ask whether an
// address was confirmed, and be called back once one is.
//
// Main queue only.
#ifndef ZP_REPORT_REPORT_DOMAIN_CHECKER_H
#define ZP_REPORT_REPORT_DOMAIN_CHECKER_H

#include <functional>
#include <string>

#include "base/address.h"

namespace zorva::ap {
class DomainChecker;
}

namespace zorva::report {

class IReportDomainChecker {
 public:
  using WatchCallback = std::function<void()>;

  virtual ~IReportDomainChecker() = default;
  virtual void registerHost(const void* owner, const std::string& host) = 0;
  virtual void registerAddress(const void* owner, const ip::sockaddr_t& address) = 0;
  virtual bool isHostAllowed(const std::string& host) = 0;
  virtual bool isAddressAllowed(const ip::sockaddr_t& address) = 0;
  virtual void forgetHost(const std::string& host) = 0;
  virtual void forgetAddress(const ip::sockaddr_t& address) = 0;
  // `callback` runs (on the main queue) when a registered address of
  // `owner` is confirmed; it replaces an earlier one.
  virtual void watch(const void* owner, WatchCallback callback) = 0;
  // The owner took the callback: it runs no more until the next watch.
  virtual void acknowledge(const void* owner) = 0;
  // Forgets the owner everywhere.
  virtual void dropOwner(const void* owner) = 0;
};

// Over main's DomainChecker, which must outlive the wrapper.
class ReportDomainChecker : public IReportDomainChecker {
 public:
  explicit ReportDomainChecker(ap::DomainChecker& checker) : checker_(checker) {}

  void registerHost(const void* owner, const std::string& host) override;
  void registerAddress(const void* owner, const ip::sockaddr_t& address) override;
  bool isHostAllowed(const std::string& host) override;
  bool isAddressAllowed(const ip::sockaddr_t& address) override;
  // The checker keeps no registration beyond its pending queries and their
  // waiting owners, which end with the answer: there is nothing to forget.
  void forgetHost(const std::string& host) override;
  void forgetAddress(const ip::sockaddr_t& address) override;
  void watch(const void* owner, WatchCallback callback) override;
  void acknowledge(const void* owner) override;
  void dropOwner(const void* owner) override;

 private:
  ap::DomainChecker& checker_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_DOMAIN_CHECKER_H
