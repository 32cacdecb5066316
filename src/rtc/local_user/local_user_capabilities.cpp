// The local user's capability observers, the application's capability
// override, and the small direct operations beside them.
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "rtc/call/call_context.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/main_queue_calls.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {

namespace {

constexpr const char* kCapabilityTag = "[LUR]";
constexpr int kCapabilityApiCategory = 0x80000;

}  // namespace

int LocalUserImpl::registerCapabilitiesObserver(ICapabilitesObserver* observer) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::registerCapabilitiesObserver(zorva::rtc::ICapabilitesObserver*)";
  if (!initialized_.load()) return -8;
  commons::ScopedTraceEvent trace(kCapabilityApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "capabilities observer :%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  return capabilityObservers_->add(observer);
}

int LocalUserImpl::unRegisterCapabilitiesObserver(ICapabilitesObserver* observer) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::unRegisterCapabilitiesObserver(zorva::rtc::ICapabilitesObserver*)";
  if (!initialized_.load()) return -8;
  commons::ScopedTraceEvent trace(kCapabilityApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "capabilities observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  return capabilityObservers_->remove(observer);
}

void LocalUserImpl::setCapabilityOverride(const Capabilities* capabilities, int count) {
  // Copied here: the application's arrays are only valid during the call.
  CapabilityMap override;
  if (capabilities != nullptr) {
    for (int i = 0; i < count; ++i) {
      const Capabilities& kind = capabilities[i];
      if (kind.item == nullptr || kind.item->item == nullptr) continue;
      for (size_t j = 0; j < kind.item->size; ++j) {
        const CapabilityItem& item = kind.item->item[j];
        override[kind.kind][item.index] = item.name != nullptr ? item.name : "";
      }
    }
  }
  // The set and the override are the main queue's.
  service::runOnMainAndWait(
      ref_->refId(), "setCapabilityOverride",
      [this, override = std::move(override)] {
        setCapabilityOverrideBody(override);
        return 0;
      },
      -1);
}

void LocalUserImpl::setCapabilityOverrideBody(const CapabilityMap& override) {
  capabilityOverride_ = override;
  if (!capabilities_.applyOverride(override)) return;
  const CapabilityMap effective = capabilities_.effective();
  applyLocalCapabilityChange(effective);
  notifyCapabilityObservers(effective);
  IEngineCallContext* context = config_.callContext ? config_.callContext() : nullptr;
  if (auto* call = dynamic_cast<CallContext*>(context)) call->callSignals().capabilitiesUpdated();
}

void LocalUserImpl::notifyCapabilityObservers(const CapabilityMap& capabilities) {
  // The public form points into `capabilities`, which outlives the calls.
  std::vector<std::vector<CapabilityItem>> items;
  std::vector<CapabilityItemMap> maps;
  std::vector<Capabilities> kinds;
  items.reserve(capabilities.size());
  maps.reserve(capabilities.size());
  kinds.reserve(capabilities.size());
  for (const auto& [kind, entries] : capabilities) {
    std::vector<CapabilityItem>& list = items.emplace_back();
    for (const auto& [index, name] : entries) list.push_back(CapabilityItem{index, name.c_str()});
    maps.push_back(CapabilityItemMap{list.data(), list.size()});
  }
  size_t i = 0;
  for (const auto& entry : capabilities) kinds.push_back(Capabilities{&maps[i++], entry.first});
  const std::shared_ptr<SafeObserverSet<ICapabilitesObserver>> observers = capabilityObservers_;
  observers->forEach([&](ICapabilitesObserver* o) {
    o->onCapabilitiesChanged(kinds.data(), static_cast<int>(kinds.size()));
  });
}

void LocalUserImpl::customUpdateBillInfo(int height, int width, bool isSendingVideo) {
  service::runOnMainAndWait(
      ref_->refId(), "customUpdateBillInfo",
      [this, height, width, isSendingVideo] {
        billInfo_ = BillInfo{width, height, isSendingVideo, {}};
        base::log(base::kLogInfo, "%s customUpdateBillInfo height:%d width:%d isSendingVideo:%d", kCapabilityTag,
                  height, width, isSendingVideo ? 1 : 0);
        return 0;
      },
      -1);
}

void LocalUserImpl::setLocalAudioMuted(bool muted) {
  service::runOnMainAndWait(
      ref_->refId(), "setLocalAudioMuted",
      [this, muted] {
        if (audioStreams_) audioStreams_->muteLocalAudio(muted);
        return 0;
      },
      -1);
}

}  // namespace zorva::rtc
