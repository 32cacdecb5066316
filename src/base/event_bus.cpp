/*
 * Keeps the subscriptions per event kind and turns a post into one queued task per live
 * subscriber. The templates in the header reduce typed handlers and events to a kind number, a
 * weak pointer and an address, which the functions here work on. mu_ is held while tasks are
 * queued, but the handlers run later, without it.
 */
#include "base/event_bus.h"

#include <algorithm>
#include <utility>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::base {

EventBus::EventBus() = default;
EventBus::~EventBus() = default;

std::string EventBus::taskNameFor(const char* event_name) {
  return std::string(
             "void zorva::utils::EventBus::doPost(std::weak_ptr<void>, xpal_mpq_t, Event &&) "
             "[Event = ") +
         event_name + "]";
}

void EventBus::subscribeKind(int kind, std::weak_ptr<void> handler, const void* identity, int qid) {
  if (qid <= 0) qid = xpal_mpq_main();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Subscription>& list = subscribers_[kind];
  for (const Subscription& s : list) {
    // An expired entry does not count as a duplicate: a new handler may have been allocated at the
    // dead one's address.
    if (s.identity == identity && !s.handler.expired()) return;
  }
  list.push_back(Subscription{std::move(handler), identity, qid});
}

// Does not recall queued deliveries: they still reach the handler if it is alive when they run.
void EventBus::unsubscribeKind(int kind, const void* identity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.find(kind);
  if (it == subscribers_.end()) return;
  std::vector<Subscription>& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [identity](const Subscription& s) { return s.identity == identity; }),
             list.end());
  if (list.empty()) subscribers_.erase(it);
}

void EventBus::postKind(int kind, const char* task_name, const DeliveryFactory& make) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.find(kind);
  if (it == subscribers_.end()) return;
  std::vector<Subscription>& list = it->second;
  for (auto s = list.begin(); s != list.end();) {
    if (s->handler.expired()) {
      s = list.erase(s);
      continue;
    }
    // Copies the event while mu_ is held, so an event's copy constructor must not call the bus.
    Delivery delivery = make(s->handler);
    // No reference: the weak handler decides whether the task does anything.
    postToQueue(s->qid, 0, 0, task_name, [delivery = std::move(delivery)](uint64_t, void* robj) {
      if (!isFreeOnly(robj)) delivery();
    });
    ++s;
  }
  if (list.empty()) subscribers_.erase(it);
}

size_t EventBus::subscriberCountForTest(int kind) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.find(kind);
  return it == subscribers_.end() ? 0 : it->second.size();
}

}  // namespace zorva::base
