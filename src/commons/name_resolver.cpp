/*
 * Turns each resolve call into an asynchronous xpal lookup and carries the answer back to the
 * caller's callback and to the observers. resolve stores an entry in the request map before it
 * starts the lookup; the completion finds that entry again through reference ids, so a resolver or
 * request that is gone gets no answer. onResolved converts the records, runs the callback, tells
 * the observers and erases the entry last. Callbacks and observers may destroy the resolver, so a
 * shared flag is checked before members are touched again.
 */
#include "commons/name_resolver.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "base/address.h"
#include "base/log/log.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {

using base::kLogDebug;
using base::log;

// ---- observers --------------------------------------------------------------------------

void NameResolverObserver::onResolveStarted(uint32_t, const std::string&) {}
void NameResolverObserver::onResolveFinished(uint32_t, int, const std::vector<std::string>&) {}
void NameResolverObserver::onEvent(int64_t, int64_t) {}

ScopedRegistration::~ScopedRegistration() {
  if (owner_ <= 0) return;
  // removeObserver only compares this pointer, so the observer itself may already be destroyed.
  const NameResolverObserver* token = token_;
  base::readRefObject(owner_, [token](void* obj) {
    static_cast<NameResolver*>(static_cast<base::XpalRefObject*>(obj))->removeObserver(token);
  });
}

namespace {
std::atomic<uint64_t> g_xpalAsked{0};
std::atomic<uint64_t> g_xpalAnswers{0};
}  // namespace

// ---- one request -------------------------------------------------------------------------

// Lives from NameResolver::resolve until its completion (or its failed
// start), owned by the resolver's request map; its reference is what the
// completion finds it through.
class NameResolver::Request : public base::XpalRefObject {
 public:
  Request(xpal_ref_t resolver, uint32_t id) : resolver_(resolver), id_(id) {}

  // 0 when the xpal resolution is under way.
  virtual int start(int queue, const std::string& host, int type) {
    char* copy = xpal_strdup(host.c_str());
    auto* records = static_cast<xpal_ip_addr_rec_t*>(
        xpal_malloc(sizeof(xpal_ip_addr_rec_t) * static_cast<size_t>(kMaxAddresses)));
    auto* resolve = type == kStream     ? xpal_tcp_resolve_host_async
                    : type == kDatagram ? xpal_udp_resolve_host_async
                                        : nullptr;
    if (!copy || !records || !resolve ||
        resolve(resolver_, copy, 0, records, kMaxAddresses, queue, &Request::onComplete, 1,
                static_cast<uintptr_t>(refId())) < 0) {
      // On failure the buffers still belong to this method; after a successful start onComplete
      // frees them. A type that is neither stream nor datagram ends here too, without any lookup
      // being asked for.
      xpal_free(copy);
      xpal_free(records);
      return -1;
    }
    g_xpalAsked.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  virtual void cancel() {}

  uint32_t id() const { return id_; }

 private:
  // Runs on the callback queue under the resolver's reference (`robj` is the
  // resolver, or the free-only marker once it is gone).
  static void onComplete(uint64_t, void* robj, char* host, xpal_ip_addr_rec_t* records, int count,
                         uintptr_t, uintptr_t* argv) {
    xpal_free(host);
    if (robj && !base::isFreeOnly(robj)) {
      auto* resolver = static_cast<NameResolver*>(static_cast<base::XpalRefObject*>(robj));
      // A negative count, say -1, becomes 0, and the request ends as result 0 with an empty list;
      // a count of 70 is cut to the 64 records allocated.
      const int n = std::clamp(count, 0, kMaxAddresses);
      base::readRefObject(static_cast<xpal_ref_t>(argv[0]), [&](void* obj) {
        auto* request = static_cast<Request*>(static_cast<base::XpalRefObject*>(obj));
        // Ends the request: the resolver drops it from its map.
        resolver->onResolved(request->id(), 0, records, n);
      });
    }
    // Freed only now because onResolved reads the records, and outside the check so that they are
    // released when the resolver is gone too.
    xpal_free(records);
    g_xpalAnswers.fetch_add(1, std::memory_order_release);
  }

  xpal_ref_t resolver_;
  uint32_t id_;
};

// ---- NameResolver ----------------------------------------------------------------------

NameResolver::NameResolver() : alive_(std::make_shared<bool>(true)) {}

NameResolver::~NameResolver() {
  *alive_ = false;
  // The requests' references die with them: their completions find nothing.
  requests_.clear();
  observers_.clear();
}

uint32_t NameResolver::resolve(Callback callback, int callback_queue, const std::string& host,
                               void*, int, int type, int64_t, int64_t) {
  const auto id = static_cast<uint32_t>(next_id_);
  // The sum is unsigned, so it wraps: after id 4294967295 the counter is 0. Since 0 means failure
  // to callers, the call that draws it fails, but it has already moved the counter on to 1.
  next_id_ = static_cast<int32_t>(id + 1);
  if (id == 0) return 0;
  if (requests_.count(id) != 0) return 0;
  Entry& entry = requests_[id];
  entry.request.reset(new Request(refId(), id));
  entry.callback = std::move(callback);
  Request* request = entry.request.get();
  // The entry is in the map already, so an observer can use hasRequest or cancel with this id.
  // False means that the resolver is gone, and its members must not be touched.
  if (!forEachObserver([&](NameResolverObserver& o) { o.onResolveStarted(id, host); })) return 0;
  if (request->start(callback_queue, host, type) == 0) return id;
  const bool alive =
      forEachObserver([&](NameResolverObserver& o) { o.onResolveFinished(id, -1, {}); });
  if (alive) requests_.erase(id);
  return 0;
}

bool NameResolver::hasRequest(uint32_t id) const { return requests_.count(id) != 0; }

uint64_t NameResolver::xpalPendingForTest() {
  const uint64_t answers = g_xpalAnswers.load(std::memory_order_acquire);
  return g_xpalAsked.load(std::memory_order_relaxed) - answers;
}

void NameResolver::onResolved(uint32_t id, int, const xpal_ip_addr_rec* records, int count) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  std::vector<std::string> addresses;
  for (int i = 0; records && i < count; ++i) {
    const auto& addr = records[i].addr;
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) continue;
    char text[128];
    if (xpal_ip_sk_addr_str(reinterpret_cast<const sockaddr*>(&addr), text, sizeof(text)) < 0) {
      continue;
    }
    std::string ip = ip::canonicalIpString(text);
    if (!ip::isIpAddress(ip)) continue;
    if (addr.ss_family == AF_INET) {
      log(kLogDebug, "[dns] parsed ip %s", ip::addressToLogString(ip).c_str());
    }
    addresses.push_back(std::move(ip));
  }
  std::shared_ptr<bool> alive = alive_;
  // A copy, since the callback may call cancel, which clears the stored function, or destroy the
  // resolver and the entry with it.
  Callback callback = it->second.callback;
  if (callback) {
    callback(0, addresses);
    if (!*alive) return;
  }
  if (!forEachObserver([&](NameResolverObserver& o) { o.onResolveFinished(id, 0, addresses); })) {
    return;
  }
  // Erased after all calls out, so hasRequest is still true inside the callback and the observers.
  requests_.erase(id);
}

std::unique_ptr<ScopedRegistration> NameResolver::addObserver(
    std::weak_ptr<NameResolverObserver> observer) {
  std::shared_ptr<NameResolverObserver> live = observer.lock();
  if (!live) return nullptr;
  for (const auto& r : observers_) {
    // An expired registration locks to null and so never equals `live`; it does not block a new
    // one.
    if (r.observer.lock() == live) return nullptr;
  }
  observers_.push_back(Registration{std::move(observer), live.get()});
  return std::make_unique<ScopedRegistration>(refId(), live.get());
}

void NameResolver::removeObserver(const NameResolverObserver* observer) {
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [&](const Registration& r) { return r.token == observer; });
  if (it != observers_.end()) observers_.erase(it);
}

void NameResolver::notifyObservers(int64_t a, int64_t b) {
  forEachObserver([&](NameResolverObserver& o) { o.onEvent(a, b); });
}

void NameResolver::cancel(uint32_t id) {
  auto it = requests_.find(id);
  // The entry stays, so hasRequest remains true until the answer arrives and onResolved skips the
  // empty callback.
  if (it != requests_.end()) it->second.callback = nullptr;
}

bool NameResolver::forEachObserver(const std::function<void(NameResolverObserver&)>& fn) {
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [](const Registration& r) { return r.observer.expired(); }),
                   observers_.end());
  // Observers may add or remove registrations while they are called, so the loop runs over strong
  // references taken beforehand. One removed during the pass can still get this call; one added
  // waits for the next.
  std::vector<std::shared_ptr<NameResolverObserver>> live;
  live.reserve(observers_.size());
  for (const auto& r : observers_) {
    if (auto o = r.observer.lock()) live.push_back(std::move(o));
  }
  std::shared_ptr<bool> alive = alive_;
  for (auto& o : live) {
    fn(*o);
    if (!*alive) return false;
  }
  return true;
}

}  // namespace zorva::commons
