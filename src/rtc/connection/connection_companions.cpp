#include "rtc/connection/connection_companions.h"

#include <utility>
#include <vector>

#include "base/log/log.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"

namespace zorva::rtc {

namespace {

// Holds one reference of the counted factory for the engine globals.
class MediaNodeFactoryMember : public IRtcGlobalMember {
 public:
  MediaNodeFactoryMember() : factory_(createMediaNodeFactory()) {}
  const zorva_refptr<IMediaNodeFactory>& factory() const { return factory_; }

 private:
  zorva_refptr<IMediaNodeFactory> factory_;
};

}  // namespace

std::shared_ptr<IRtcGlobalMember> makeMediaNodeFactoryMember() {
  return std::make_shared<MediaNodeFactoryMember>();
}

IMediaNodeFactory* globalMediaNodeFactory() {
  auto* member =
      dynamic_cast<MediaNodeFactoryMember*>(RtcGlobals::instance().mediaNodeFactory().get());
  return member != nullptr ? member->factory().get() : nullptr;
}

std::shared_ptr<IRtcGlobalMember> makeResourceManagerMember() {
  return std::make_shared<ResourceManager>();
}

void EventReportRegistry::registerCallContext(const void* callContext, uint32_t connectionId,
                                              uint64_t spaceId) {
  if (callContext == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  connections_[callContext] = Registered{connectionId, spaceId};
}

void EventReportRegistry::unregisterConnection(uint32_t connectionId) {
  std::vector<uint64_t> spaces;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second.connectionId != connectionId) {
        ++it;
        continue;
      }
      if (it->second.spaceId != 0) spaces.push_back(it->second.spaceId);
      it = connections_.erase(it);
    }
  }
  // The reporters may take locks of their own: called with none held here.
  RtcEventReportDispatcher* events = RtcGlobals::instance().eventReportDispatcher();
  if (events == nullptr) return;
  for (uint64_t space : spaces) events->removeSpace(space);
}

bool EventReportRegistry::connectionOf(const void* callContext, uint32_t& connectionId) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = connections_.find(callContext);
  if (it == connections_.end()) return false;
  connectionId = it->second.connectionId;
  return true;
}

void EventReportRegistry::keepPendingEvent(std::string event) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back(std::move(event));
}

std::vector<std::string> EventReportRegistry::takePendingEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(pending_, {});
}

EventReportRegistry& eventReportRegistry() {
  static EventReportRegistry* const registry = new EventReportRegistry();
  return *registry;
}

}  // namespace zorva::rtc
