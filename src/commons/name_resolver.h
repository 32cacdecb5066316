// The process-wide asynchronous host-name resolver: each request gets an id,
// runs through the xpal resolver and ends with one call of its callback with
// the address texts; observers see every request start and finish.
//
// Threads: every operation on the queue of the resolver's users (the main
// queue); completions arrive on the callback queue of each request, which the
// callers pass as that same queue. No lock is taken.
#ifndef ZP_COMMONS_NAME_RESOLVER_H
#define ZP_COMMONS_NAME_RESOLVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"

struct xpal_ip_addr_rec;

namespace zorva::commons {

// Implemented by modules that want to learn about every resolution. The
// default operations do nothing.
class NameResolverObserver {
 public:
  virtual ~NameResolverObserver() = default;
  virtual void onResolveStarted(uint32_t id, const std::string& host);
  // `result` 0: finished (the list may be empty); -1: the request could not
  // be started.
  virtual void onResolveFinished(uint32_t id, int result,
                                 const std::vector<std::string>& addresses);
  // Forwarded unchanged from NameResolver::notifyObservers.
  virtual void onEvent(int64_t a, int64_t b);
};

// The handle a module keeps for one observer registration; destroying it (on
// the resolver's queue) ends the registration, and does nothing once the
// resolver is gone.
class ScopedRegistration {
 public:
  ScopedRegistration(xpal_ref_t owner, const NameResolverObserver* token)
      : owner_(owner), token_(token) {}
  ~ScopedRegistration();
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  xpal_ref_t owner_;  // the resolver's reference
  const NameResolverObserver* token_;
};

class INameResolver {
 public:
  // result 0 and the address texts on success (possibly none).
  using Callback = std::function<void(int result, const std::vector<std::string>& addresses)>;
  enum Type : int { kStream = 1, kDatagram = 2 };

  virtual ~INameResolver() = default;
  // Starts resolving `host` for stream (type 1) or datagram (type 2) sockets;
  // the callback runs once, on `callback_queue`. `context`, `family`, `a` and
  // `b` are accepted for the callers' sake and not used. Returns the request
  // id, or 0 when it could not be started (the callback never runs then).
  virtual uint32_t resolve(Callback callback, int callback_queue, const std::string& host,
                           void* context, int family, int type, int64_t a, int64_t b) = 0;
  virtual bool hasRequest(uint32_t id) const = 0;
  // The completion of request `id` with `count` xpal records; `unused` is
  // not read.
  virtual void onResolved(uint32_t id, int unused, const xpal_ip_addr_rec* records, int count) = 0;
  // Null when that observer is registered already (or is gone).
  virtual std::unique_ptr<ScopedRegistration> addObserver(
      std::weak_ptr<NameResolverObserver> observer) = 0;
  // Removes the first registration of `observer`.
  virtual void removeObserver(const NameResolverObserver* observer) = 0;
  virtual void notifyObservers(int64_t a, int64_t b) = 0;
  // Forgets the callback of a pending request; the observers still see its
  // end.
  virtual void cancel(uint32_t id) = 0;
};

// Create with `new` and end through its reference (base::XpalRefPtr):
// completions are bound to it. Destroying it abandons pending requests (no
// callback, no observer call).
class NameResolver : public base::XpalRefObject, public INameResolver {
 public:
  // Largest number of addresses one request reports.
  static constexpr int kMaxAddresses = 64;

  NameResolver();
  ~NameResolver() override;

  // ---- INameResolver -------------------------------------------------------------
  uint32_t resolve(Callback callback, int callback_queue, const std::string& host, void* context,
                   int family, int type, int64_t a, int64_t b) override;
  bool hasRequest(uint32_t id) const override;
  // How many xpal resolutions of this process have not reached their queue
  // yet, whether or not a request is left to take their answer. Any thread.
  static uint64_t xpalPendingForTest();
  void onResolved(uint32_t id, int unused, const xpal_ip_addr_rec* records, int count) override;
  std::unique_ptr<ScopedRegistration> addObserver(
      std::weak_ptr<NameResolverObserver> observer) override;
  void removeObserver(const NameResolverObserver* observer) override;
  void notifyObservers(int64_t a, int64_t b) override;
  void cancel(uint32_t id) override;

  void setNextIdForTest(uint32_t id) { next_id_ = static_cast<int32_t>(id); }

 private:
  class Request;
  struct Entry {
    base::XpalRefPtr<Request> request;
    Callback callback;
  };
  struct Registration {
    std::weak_ptr<NameResolverObserver> observer;
    const NameResolverObserver* token;
  };

  // Calls `fn` on every live observer, dropping the dead ones first. False
  // when a call destroyed the resolver.
  bool forEachObserver(const std::function<void(NameResolverObserver&)>& fn);

  std::map<uint32_t, Entry> requests_;
  std::vector<Registration> observers_;
  int32_t next_id_ = 1;
  // Cleared by the destructor: callers up the stack learn that a callback
  // destroyed the resolver.
  std::shared_ptr<bool> alive_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_NAME_RESOLVER_H
