// MediaRelayManager: runs one cross-channel media relay. It obtains a relay
// worker through a worker link, drives it with JSON commands, matches the
// worker's responses and status reports to the command under way, keeps a
// heartbeat, times out and retries, restarts the worker after server or
// network trouble, and reports relay states (to the state callback), relay
// events and report records (to the call's signal bank). Log tag "[MRM]".
//
// Threading: main queue only. Its timers, the worker-link callbacks and the
// network changes run there; the owner calls `execute` and the rest there
// too (the service marshals its API calls onto the main queue).
#ifndef ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_MANAGER_H
#define ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_MANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/media_relay/media_relay_messages.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::rtc {

struct CallSignals;

// The manager's view of its worker-manager channel.
class IRelayWorkerLink {
 public:
  virtual ~IRelayWorkerLink() = default;
  // Drops the worker link and pending requests; safe to repeat.
  virtual void cleanup() = 0;
  // The access-point override: addresses and port (each ignored when empty
  // or 0), on top of the channel's defaults.
  virtual void setRequestParams(const std::vector<std::string>& apList, uint16_t apPort) = 0;
  // Asks for a worker of `serviceName` carrying `message`; -3 without
  // request parameters. Readiness arrives through the ready callback.
  virtual int requestWorker(const std::string& serviceName, const std::string& message) = 0;
  // Sends a text to the connected worker; -3 when none is connected.
  virtual int send(const std::string& text) = 0;
  // "ip:port" of the connected worker, "" when none.
  virtual std::string currentWorkerAddress() const = 0;
  virtual void clearBlackList() = 0;
  // Black-lists the address the current worker came from.
  virtual void blackListCurrent() = 0;
};

struct RelayWorkerLinkCallbacks {
  std::function<void(IRelayWorkerLink*)> ready;
  std::function<void(IRelayWorkerLink*, const std::string& type, const std::string& body)> message;
  std::function<void(IRelayWorkerLink*, int code)> code;
};

// Creates a link for the connection `info` describes (its channel status
// value, session id and parameter store). The callbacks must only run on
// the main queue and never from inside a call into the link.
using RelayWorkerLinkFactory = std::function<std::unique_ptr<IRelayWorkerLink>(
    RelayWorkerLinkCallbacks callbacks, const RelayConnectionInfo& info)>;

// The links of the real worker-manager channel.
RelayWorkerLinkFactory defaultRelayWorkerLinkFactory();

struct RelayChannelRecord {
  std::string channelName;
  std::string token;
  uint32_t uid = 0;
};
struct RelayRequest {
  RelayChannelRecord source;
  std::vector<RelayChannelRecord> destinations;
};

class MediaRelayManager {
 public:
  // Command codes.
  enum : uint32_t {
    kIdle = 0,
    kConnectWorker = 1,
    kStart = 2,
    kOutOfSync = 3,
    kJoinSource = 4,
    kJoinDest = 5,
    kUpdate = 6,
    kTransfer = 7,
    kAudioReceived = 8,
    kSrcTokenExpired = 9,
    kDestTokenExpired = 10,
    kStop = 11,
    kReconnect = 12,
    kPause = 13,
    kResume = 14,
  };
  // Steps of `execute`.
  enum : int { kStepStartOrUpdate = 0, kStepPause = 1, kStepResume = 2, kStepStop = 3 };

  // `signals` (may be null: nothing is reported) must outlive the manager.
  // `udpPortRange` is kept for the channel (may be empty).
  MediaRelayManager(CallSignals* signals, std::shared_ptr<void> udpPortRange,
                    RelayWorkerLinkFactory linkFactory = defaultRelayWorkerLinkFactory());
  ~MediaRelayManager();
  MediaRelayManager(const MediaRelayManager&) = delete;
  MediaRelayManager& operator=(const MediaRelayManager&) = delete;

  // 0, or -5 when an update is refused (event 9). Steps above 3 do nothing.
  int execute(int step, const RelayRequest& request);
  void onNetworkChanged(bool ipLayerChanged, int oldType, int newType);
  void reset();
  void onLeaveChannel();
  void sendRequest(const std::string& name);

  void setStateCallback(std::function<void(int state, int code)> cb) {
    stateCallback_ = std::move(cb);
  }
  void setConnectionInfo(RelayConnectionInfo info) { info_ = std::move(info); }
  const RelayConnectionInfo& connectionInfo() const { return info_; }

  uint32_t relayState() const { return relayState_; }
  uint32_t currentCommand() const { return currentCommand_; }
  uint32_t channelRelayId() const { return channelRelayId_; }
  bool needEstablishConnect() const { return needEstablishConnect_; }
  bool outOfSync() const { return outOfSync_; }
  bool paused() const { return paused_; }
  bool stopFired() const { return stopFired_; }
  bool pendingUpdate() const { return pendingUpdate_; }
  const RelayDestinationMap& destinations() const { return destinations_; }
  const RelayDestinationMap& pendingDestinations() const { return pendingDestinations_; }
  uint32_t heartbeatMissCount() const { return heartbeatMissCount_; }
  uint32_t initWorkerCount() const { return initWorkerCount_; }
  uint32_t serverErrorRetryCount() const { return serverErrorRetryCount_; }
  int lastWorkerManagerCode() const { return lastWorkerManagerCode_; }
  uint32_t stopRequestId() const { return stopTransferSeqRequestId_; }
  IRelayWorkerLink* linkForTest() const { return link_.get(); }

  // The display text of a command code ("state tbd" when unknown).
  static const char* commandText(uint32_t code);
  // The code of a wire command name (0 when unknown).
  static uint32_t commandCode(const std::string& name);

 private:
  using Handler = void (MediaRelayManager::*)(const std::string& channelName);
  enum TimerSlot {
    kHeartbeatTimer,
    kInitTimer,
    kStartTimer,
    kStopTimer,
    kUpdateTimer,
    kReconnectTimer,
    kPauseTimer,
    kResumeTimer,
    kNetworkLossTimer,
    kServerErrorTimer,
    kTimerCount
  };

  // Worker start-up and supervision.
  void initWorker();
  void onInitTimeout();
  void restartWorker();
  void onWorkerManagerReady(IRelayWorkerLink* link);
  void onWorkerManagerMessage(IRelayWorkerLink* link, const std::string& type,
                              const std::string& body);
  void onWorkerManagerCode(IRelayWorkerLink* link, int code);
  void onHeartbeat();
  void onResponseTimeout();
  void onUpdateTimeout();
  void onStopTimeout();
  void onReconnectTimeout();
  void onPauseTimeout();
  void onResumeTimeout();
  void onNetworkLossTimeout();
  bool serverDisconnectRetry(int64_t code);

  // Command flow.
  void initCrossChannelParam(const RelayRequest& request);
  RelayDestinationMap convertDestinations(const RelayRequest& request) const;
  void applyDestinations(RelayDestinationMap fresh);
  bool checkBeforeRequest(const std::string& name);
  std::string getRequestMsg(const std::string& name);
  void tryPendingUpdate();
  void onServerResponse(const std::string& body);
  void onServerStatus(const std::string& body);

  void onStartResponse(const std::string&);
  void onUpdateResponse(const std::string&);
  void onPauseResponse(const std::string&);
  void onResumeResponse(const std::string&);
  void onStopResponse(const std::string&);
  void onSourceJoined(const std::string&);
  void onDestJoined(const std::string&);
  void onAudioReceived(const std::string&);
  void onTokenExpired(const std::string&);
  uint32_t lastStatusCode_ = 0;  // inner command of the status being handled

  // Notifications.
  void setRelayState(uint32_t state, const char* reason);
  void setCurrentCommand(uint32_t command, const char* reason);
  void fail(int error);
  void notifyNormalState(uint32_t state, int error);
  void reportState(uint32_t state, int error);
  void notifyCrossChannelEvent(int event);
  void reportResponse(int kind, int success, int code);

  void armTimer(TimerSlot slot, uint32_t periodMs, void (MediaRelayManager::*fn)());
  void killTimer(TimerSlot slot);

  // Fixed after construction.
  CallSignals* const signals_;
  const std::shared_ptr<void> udpPortRange_;
  const RelayWorkerLinkFactory linkFactory_;
  std::unordered_map<uint32_t, Handler> responseHandlers_;
  std::unordered_map<uint32_t, Handler> statusHandlers_;

  std::function<void(int, int)> stateCallback_;
  RelayConnectionInfo info_;
  std::unique_ptr<IRelayWorkerLink> link_;
  uint32_t relayState_ = 0;
  uint32_t currentCommand_ = 0;
  std::string sourceName_;
  std::string sourceUid_;
  std::string sourceToken_;
  RelayDestinationMap destinations_;
  RelayDestinationMap pendingDestinations_;
  bool pendingUpdate_ = false;
  uint32_t channelRelayId_ = 0;
  uint32_t stopTransferSeqRequestId_ = 0;

  uint32_t heartbeatMissCount_ = 0;
  uint32_t initWorkerCount_ = 0;
  uint32_t reconnectRetryCount_ = 0;
  uint32_t stopRetryCount_ = 0;
  uint32_t serverErrorRetryCount_ = 0;

  bool networkDisconnected_ = false;
  bool isDisconnectOutTime_ = false;
  bool outOfSync_ = false;
  bool stopFired_ = false;
  bool stopRequestSent_ = false;
  bool paused_ = false;
  bool needEstablishConnect_ = true;

  std::string lastWorker_;
  int lastWorkerManagerCode_ = 6;

  // Report bookkeeping, by kind (0 start, 1 update, 2 stop).
  uint32_t reportRequestId_[3] = {0, 0, 0};
  bool reported_[3] = {false, false, false};

  std::mutex startupMutex_;
  std::unique_ptr<base::XpalTimer> timers_[kTimerCount];
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_MANAGER_H
