// Carries the engine's process-wide notices (event-bus kind 6) and the
// remote-configuration fetches (kind 21) to the service observers the
// application put in its service configurations.
//
// Held shared: the event bus keeps only weak references to its subscribers,
// so a hub that is gone needs no unsubscription. Events arrive on the queue
// it was subscribed on (the main queue); observers may be added and removed
// from any thread (the observer set's lock).
#ifndef ZP_SERVICE_SERVICE_OBSERVER_BRIDGE_H
#define ZP_SERVICE_SERVICE_OBSERVER_BRIDGE_H

#include <memory>

#include "base/event_bus.h"
#include "base/safe_observer_set.h"
#include "commons/config/config_service.h"
#include "zorva/zorva_service_observer.h"

namespace zorva::service {

class ServiceObserverBridge : public base::EventBusHandler<base::EngineNoticeEvent>,
                        public base::EventBusHandler<commons::FetchConfigEvent> {
 public:
  // Subscribes `hub` to both kinds on the main queue.
  static void subscribe(const std::shared_ptr<ServiceObserverBridge>& hub, base::EventBus& bus);
  static void unsubscribe(ServiceObserverBridge* hub, base::EventBus& bus);

  // Null is ignored; an observer already added is not added again.
  void addObserver(IServiceEventObserver* observer);
  // Null removes every observer.
  void removeObserver(IServiceEventObserver* observer);
  int observerCount() { return observers_.count(); }

  // Sub-kind 0: onEngineNotice (value, text); 1 to 3: onEngineStateChanged
  // (0 to 2); any other sub-kind reaches nobody.
  void onEvent(const base::EngineNoticeEvent& event) override;
  // onFetchConfig (code, source, document).
  void onEvent(const commons::FetchConfigEvent& event) override;

 private:
  rtc::SafeObserverSet<IServiceEventObserver> observers_;
};

}  // namespace zorva::service

#endif  // ZP_SERVICE_SERVICE_OBSERVER_BRIDGE_H
