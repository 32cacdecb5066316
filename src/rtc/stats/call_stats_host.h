// What the call statistics need of their call: its signals, its parameter
// store, its peer registry and call manager (either may be absent), a few
// facts of the call and the place its connection statistics go. The call
// context implements this; tests implement it with a double.
//
// Threading: main queue only.
#ifndef ZP_RTC_STATS_CALL_STATS_HOST_H
#define ZP_RTC_STATS_CALL_STATS_HOST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_signal.h"
#include "rtc/stats/stats_environment.h"
#include "rtc/stats/stats_records.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::rtc {

struct CallSignals;
class SubscriptionManager;
class VosTraceRouteReq;

// The call's peer registry, as the statistics read it (the local user's
// PeerManager implements it).
class PeerRegistryView {
 public:
  struct PeerInfo {
    uint8_t audio = 0;  // the peer sends audio
    uint8_t video = 0;
  };
  virtual ~PeerRegistryView() = default;
  virtual bool isPeerOnline(uint32_t uid) = 0;
  virtual uint32_t getOnlinePeerCount() = 0;
  virtual void getPeerAccounts(std::vector<std::string>& accounts) = 0;
  virtual bool getPeerInfo(uint32_t uid, PeerInfo& info) = 0;
  // Bit 0 audio, bits 1 and 2 video.
  virtual bool getPeerStreamFlags(uint32_t uid, uint32_t& flags) = 0;
  // kbit/s received from every online peer since the previous call.
  virtual void takeReceiveBitrates(std::map<uint32_t, int32_t>& audio,
                                   std::map<uint32_t, int32_t>& second) = 0;
  // Accumulated durations in ms the registry keeps for an account.
  virtual int32_t getFirstAccountDuration(const std::string& account) = 0;
  virtual int32_t getSecondAccountDuration(const std::string& account) = 0;
};

// What the statistics read of the call's network tactics.
class NetworkTacticsView {
 public:
  virtual ~NetworkTacticsView() = default;
  virtual void updateQos() = 0;
  virtual void getQos(uint32_t& uplink, uint32_t& downlink) = 0;
  virtual bool isNetworkPoor() = 0;
};

// The call manager's entries the statistics use.
class StatsCallManager {
 public:
  virtual ~StatsCallManager() = default;
  virtual bool isEarlyReportWindowOpen() = 0;
  // False when no figures are known.
  virtual bool getAudioFecFigures(int32_t& packets, int32_t& dataPackets, int32_t& percent,
                                  int32_t& source) = 0;
  // May be null.
  virtual NetworkTacticsView* networkTactics() = 0;
  // A gateway RTT measurement (the call manager passes it on to the
  // statistics' gateway samples).
  virtual void onGatewayRtt(int32_t rttMs) = 0;
  virtual void reportTraceRoute(const std::string& destination, const std::string& localAddress,
                                int protocol, const std::vector<RouteHop>& hops) = 0;
};

// The identity of the call at the moment the counters are taken.
struct CallInfoSnapshot {
  uintptr_t callReference = UINTPTR_MAX;  // all ones: no call
  std::string callId;
  uint32_t localUid = 0;
  uint32_t connectionId = 0;
  int64_t startTickMs = 0;
  bool channelProfile = false;
  bool broadcaster = false;
  bool audience = false;
  uint8_t callByte = 0;
  bool networkType3 = false;
};

// The statistics' own signals on the call (those that are not in the bank).
struct CallStatsSignals {
  CallSignal<const AccessPointEventRecord&> accessPointEvent;
  CallSignal<const VosTraceRouteReq&> traceRequest;
  CallSignal<PickupSample&> inputPickup;
  CallSignal<PickupSample&> outputPickup;
  CallSignal<> statisticsIntervalChanged;
  CallSignal<int32_t, const QualityReport&> qualityReport;  // (channel index, report)
  CallSignal<const UserByteFigure&> userByteFigure;
  CallSignal<const CallFigures&> callFigures;
  CallSignal<uint32_t, int32_t> userValue;  // (uid, value): counter 571
  CallSignal<uint32_t, int32_t, const UserTransportFigures&> userTransportFigures;
  // Emitted by the statistics.
  CallSignal<bool, int32_t> statisticsTick;  // (first update, elapsed ms)
  CallSignal<int32_t> reportTick;            // (elapsed ms since the last report)
  CallSignal<SystemUsage> systemUsage;
};

class CallStatsHost {
 public:
  virtual ~CallStatsHost() = default;

  // The bank (counter list, network change, uplink cost).
  virtual CallSignals& callSignals() = 0;
  virtual CallStatsSignals& statsSignals() = 0;
  virtual base::Signal<int>& joinSuccessSignal() = 0;
  virtual int64_t parameterStore() const = 0;

  // Null when absent.
  virtual PeerRegistryView* peerManager() = 0;
  virtual StatsCallManager* statsCallManager() = 0;
  virtual SubscriptionManager* getSubscriptionManager() = 0;

  virtual bool mediaServerConnected() const = 0;
  virtual uint16_t mediaServerRtt() const = 0;
  virtual void setLossFields(uint16_t lossA, uint16_t lossB) = 0;
  virtual int32_t clientRole() const = 0;
  virtual int32_t channelProfile() const = 0;
  virtual bool interactiveAudience() const = 0;
  virtual bool isAudioUplinkDisabled() const = 0;
  virtual uint32_t getUidByUserAccount(const std::string& account) const = 0;
  virtual CallInfoSnapshot callInfoSnapshot() const = 0;
  // The engine event handler of the call's engine context: passes the record
  // to the application unless its handler was released.
  virtual void deliverCallStatistics(const RtcStats& stats) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_CALL_STATS_HOST_H
