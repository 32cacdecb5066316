// What the network tactics of a call reach (NetworkTacticsHost) over the
// call context: the call's parameters, network type, media link and local
// uid, the local user's peer book, the call's timers and the process's event
// bus; reports leave as tactics notes broadcast to the peers, qualities go
// to the application's handler.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_MANAGER_TACTICS_H
#define ZP_RTC_CALL_CALL_MANAGER_TACTICS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "rtc/network_quality/network_tactics.h"

namespace zorva::rtc {

class CallContext;
class IEngineEventHandler;

class CallTacticsHost : public NetworkTacticsHost {
 public:
  struct Hooks {
    // The local user's peer book; may answer null.
    std::function<PeerManager*()> peers;
    // The application's handler; may answer null.
    std::function<IEngineEventHandler*()> application;
    // Broadcasts one tactics note to the call's peers.
    std::function<void(const std::string& note)> sendTacticsNote;
    std::function<std::unique_ptr<CallTimer>(std::function<void()>, uint32_t)> createTimer;
  };

  CallTacticsHost(CallContext& context, Hooks hooks);

  int32_t readParamInt(const char* key) override;
  int32_t currentNetworkType() override;
  bool mediaLinkUp() override;
  bool isAudioUplinkDisabled() override;
  uint32_t localUid() override;
  // This engine sends no video: no target.
  uint32_t videoTargetBitrate() override { return UINT32_MAX; }
  PeerManager* peerManager() override { return hooks_.peers ? hooks_.peers() : nullptr; }
  // The connection's uplink protection, when its local user registered it.
  PeerLossSink* peerLossSink() override;
  void broadcastTacticsReport(std::span<const uint8_t> bytes) override;
  void forwardNetworkQuality(uint32_t uid, uint32_t uplink, uint32_t downlink) override;
  std::unique_ptr<CallTimer> createTimer(std::function<void()> tick,
                                         uint32_t intervalMs) override;
  base::EventBus* eventBus() override;

 private:
  CallContext& context_;
  Hooks hooks_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_MANAGER_TACTICS_H
