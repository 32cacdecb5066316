/*
 * Subscribes one hub to two event types on the bus and fans each event out to the observers in its
 * set. The onEvent overload for the type turns the event into the matching observer callback. The
 * two subscriptions are separate, so a type added to subscribe needs its counterpart in
 * unsubscribe.
 */
#include "service/service_observer_bridge.h"

#include <string>

namespace zorva::service {

void ServiceObserverBridge::subscribe(const std::shared_ptr<ServiceObserverBridge>& hub, base::EventBus& bus) {
  bus.subscribe<base::EngineNoticeEvent>(hub, 0);
  bus.subscribe<commons::FetchConfigEvent>(hub, 0);
}

void ServiceObserverBridge::unsubscribe(ServiceObserverBridge* hub, base::EventBus& bus) {
  bus.unsubscribe<base::EngineNoticeEvent>(hub);
  bus.unsubscribe<commons::FetchConfigEvent>(hub);
}

void ServiceObserverBridge::addObserver(IServiceEventObserver* observer) { observers_.add(observer); }

void ServiceObserverBridge::removeObserver(IServiceEventObserver* observer) {
  observers_.remove(observer);
}

void ServiceObserverBridge::onEvent(const base::EngineNoticeEvent& event) {
  // Observers get a pointer into this copy's text, which is valid only while this function runs.
  const base::EngineNoticeEvent copy = event;
  if (copy.subKind == 0) {
    observers_.notify(
        [&](IServiceEventObserver* o) { o->onEngineNotice(copy.value, copy.text.c_str()); });
  } else if (copy.subKind >= 1 && copy.subKind <= 3) {
    // Sub-kinds 1 to 3 shift down by one, so 3 is reported as state 2.
    const int state = copy.subKind - 1;
    observers_.notify([&](IServiceEventObserver* o) { o->onEngineStateChanged(state); });
  }
}

void ServiceObserverBridge::onEvent(const commons::FetchConfigEvent& event) {
  const commons::FetchConfigEvent copy = event;
  observers_.notify([&](IServiceEventObserver* o) {
    o->onFetchConfig(static_cast<uint32_t>(copy.code), static_cast<uint32_t>(copy.source),
                     copy.config.c_str());
  });
}

}  // namespace zorva::service
