#include "rtc/call/call_manager_tactics.h"

#include <utility>

#include "commons/config/param_config.h"
#include "rtc/call/call_context.h"
#include "service/engine_event_handler.h"
#include "service/globals/rtc_globals.h"

namespace zorva::rtc {

CallTacticsHost::CallTacticsHost(CallContext& context, Hooks hooks)
    : context_(context), hooks_(std::move(hooks)) {}

int32_t CallTacticsHost::readParamInt(const char* key) {
  commons::JsonValue value;
  if (!commons::readParamJson(key, context_.parameterStore(), value)) return 0;
  return commons::readParamInt(key, context_.parameterStore());
}

int32_t CallTacticsHost::currentNetworkType() { return context_.getCurrentNetworkType(); }

bool CallTacticsHost::mediaLinkUp() { return context_.joined(); }

bool CallTacticsHost::isAudioUplinkDisabled() { return context_.isAudioUplinkDisabled(); }

uint32_t CallTacticsHost::localUid() { return static_cast<uint32_t>(context_.getLocalUid()); }

void CallTacticsHost::broadcastTacticsReport(std::span<const uint8_t> bytes) {
  if (!hooks_.sendTacticsNote) return;
  hooks_.sendTacticsNote(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void CallTacticsHost::forwardNetworkQuality(uint32_t uid, uint32_t uplink, uint32_t downlink) {
  IEngineEventHandler* app = hooks_.application ? hooks_.application() : nullptr;
  if (app != nullptr) app->onQosUpdated(uid, uplink, downlink);
}

std::unique_ptr<CallTimer> CallTacticsHost::createTimer(std::function<void()> tick,
                                                        uint32_t intervalMs) {
  if (hooks_.createTimer) return hooks_.createTimer(std::move(tick), intervalMs);
  return context_.createTimer(std::move(tick), intervalMs);
}

PeerLossSink* CallTacticsHost::peerLossSink() { return context_.peerLossSink(); }

base::EventBus* CallTacticsHost::eventBus() { return RtcGlobals::instance().eventBus(); }

}  // namespace zorva::rtc
