// The call's network tactics (log tag "[tactics]"): turns the loss, delay
// and jitter of the call's media links into an uplink and a downlink network
// quality (0 unknown, 1 best .. 5 worst, 6 no network), reports them and the
// peers' qualities to the application, exchanges tactics reports with the
// peers and pushes the worst peer downlink loss to the call's audio
// protection. It also traces the video send-rate ramp-up in the log.
//
// Threading: main queue only (signals, the report timer and event-bus
// deliveries all run there).
#ifndef ZP_RTC_NETWORK_QUALITY_NETWORK_TACTICS_H
#define ZP_RTC_NETWORK_QUALITY_NETWORK_TACTICS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/event_bus.h"
#include "base/signal.h"
#include "rtc/call/call_timer.h"
#include "rtc/network_quality/loss_window.h"
#include "rtc/network_quality/tactics_report.h"
#include "rtc/stats/call_stats_host.h"

namespace zorva::rtc {

struct CallSignals;
class PeerManager;

// The loss figures of one media link after a pong.
struct LinkLossStats {
  uint32_t rtt = 0;  // ms
  uint32_t audioUplinkLoss = 0;
  uint32_t audioDownlinkLoss = 0;
  uint32_t videoUplinkLoss = 0;
  uint32_t videoDownlinkLoss = 0;
};

// The receive view of one remote user's audio, as the audio stream manager
// reports it.
struct AudioDownlinkReport {
  uint16_t rtt = 0;
  uint16_t jitter = 0;
  uint16_t lostFrameRate = 0;
  uint16_t continuousLoss = 0;
};

// The call's audio protection: told the worst peer downlink loss and the
// largest peer jitter, rtt, frame loss and continuous loss (-1: not known).
class PeerLossSink {
 public:
  virtual ~PeerLossSink() = default;
  virtual void updatePeerLoss(uint32_t maxDownlinkLoss, int32_t maxJitter, int32_t maxRtt,
                              int32_t maxFrameLoss, int32_t maxContinuousLoss) = 0;
};

// What the tactics need of their call. The call context implements it.
class NetworkTacticsHost {
 public:
  virtual ~NetworkTacticsHost() = default;
  // A parameter of the connection's set; 0 when absent.
  virtual int32_t readParamInt(const char* key) = 0;
  // 0: no network.
  virtual int32_t currentNetworkType() = 0;
  virtual bool mediaLinkUp() = 0;
  virtual bool isAudioUplinkDisabled() = 0;
  virtual uint32_t localUid() = 0;
  // The video encoder's target bitrate; all ones without a video
  // configuration.
  virtual uint32_t videoTargetBitrate() = 0;
  // Null without a peer manager (then no user is present).
  virtual PeerManager* peerManager() = 0;
  // Null when the call has no audio protection sink.
  virtual PeerLossSink* peerLossSink() = 0;
  // Hands packed report bytes to the call manager's broadcast.
  virtual void broadcastTacticsReport(std::span<const uint8_t> bytes) = 0;
  // The application's network quality event for one user (0: local).
  virtual void forwardNetworkQuality(uint32_t uid, uint32_t uplink, uint32_t downlink) = 0;
  // A periodic main-queue timer; null when none can be made.
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> tick,
                                                 uint32_t intervalMs) {
    return makeMainQueueTimer(std::move(tick), intervalMs);
  }
  // The process's event bus; null when there is none.
  virtual base::EventBus* eventBus() = 0;
};

class NetworkTactics : public NetworkTacticsView, public base::SignalReceiver {
 public:
  static constexpr const char* kFilterMaxWindowKey = "che.audio.neteq.filter_max_window";
  static constexpr const char* kUpLimitKey = "rtc.netob_up_limit_num";
  static constexpr const char* kNewStrategyKey = "che.audio.new_strategy_rsfec";

  // `host` must outlive the tactics. Reads the parameters, starts the report
  // timer (1000 ms when the filter-max-window parameter is 1 or more, else
  // 2000 ms) and subscribes to the video sender's statistics on the bus.
  explicit NetworkTactics(NetworkTacticsHost& host);
  ~NetworkTactics() override;
  NetworkTactics(const NetworkTactics&) = delete;
  NetworkTactics& operator=(const NetworkTactics&) = delete;

  // Connects the handlers to the call's bank: link statistics, the media
  // server's quality report, joining and a user going offline.
  void connectSignals(CallSignals& signals);

  // ---- NetworkTacticsView (the call statistics)
  void updateQos() override;
  void getQos(uint32_t& uplink, uint32_t& downlink) override;
  bool isNetworkPoor() override;

  // ---- inputs
  void onLinkStats(uint32_t linkIndex, const LinkLossStats& stats);
  void onJoinChannel();
  void onVideoProfileChanged();
  void onTransportJitter(uint32_t up, uint32_t down);
  void onAudioDownlinkReport(const AudioDownlinkReport& report);
  // The third of the media server's five quality values.
  void onQualityReport(uint32_t linkIndex, uint16_t reportJitter);
  void onVideoSentStat(const base::VideoSentStatEvent& event);

  // ---- peer reports
  void sendTacticsReport();
  // The call has left: the report timer stops for good.
  void stopReports() { reportTimer_.reset(); }
  // A carrier's bytes from `senderUid`. A report naming another uid is
  // dropped: a member may only speak for itself.
  void onLastmilePacket(uint32_t senderUid, std::span<const uint8_t> bytes);
  void onPeerGone(uint32_t uid);
  uint32_t peerUplinkQuality(uint32_t uid);
  uint32_t peerDownlinkQuality(uint32_t uid);

  // ---- figures
  // -1 when the audio uplink is disabled; 100 with no network.
  int32_t uplinkLossRate();
  // -1 when nothing can be said; 100 with no network. Tells the peer manager.
  int32_t downlinkLossRate();
  // 0 for loss -1, else 1 .. 5 from the mark of loss, rtt and jitter.
  static uint32_t qualityScore(int32_t loss, uint16_t rtt, uint16_t jitter);

  uint32_t reportIntervalMs() const { return reportIntervalMs_; }
  uint32_t peerLossLevel() const { return peerLossLevel_; }
  uint32_t rampState() const { return rampState_; }
  const PeerTacticsRecord& localView() const { return local_; }
  const std::map<uint32_t, PeerTacticsRecord>& peers() const { return peers_; }
  uint32_t rtt() const { return rtt_; }
  // The sender statistics taken so far (from the bus or directly).
  uint64_t videoSentStatsForTest() const { return videoSentStats_; }

 private:
  class BusHandler;

  void computeNetworkQuality();
  void checkRampUp();
  uint32_t reportJitter() const { return lastReportJitter_; }
  // The largest newest (or window-maximum) audio loss over all links; -1
  // when it is above 100.
  int32_t reportDownlinkLoss();
  int32_t reportUplinkLoss();
  void pushPeerLoss(int64_t nowMs);
  uint32_t peerQuality(uint32_t uid, bool uplink);

  NetworkTacticsHost& host_;
  int32_t filterMaxWindow_ = 0;
  int32_t upLimit_ = 0;
  int32_t newStrategy_ = 0;
  uint32_t reportIntervalMs_ = 2000;
  std::unique_ptr<CallTimer> reportTimer_;

  uint32_t uplinkQuality_ = 0;
  uint32_t downlinkQuality_ = 0;
  uint32_t peerLossLevel_ = 3;
  uint32_t rtt_ = 0;
  uint16_t lastReportJitter_ = 0;
  std::map<uint32_t, LossWindowPair> links_;
  LossWindowPair video_;
  std::map<uint32_t, PeerTacticsRecord> peers_;
  PeerTacticsRecord local_;

  uint32_t rampState_ = 1;
  uint32_t refBitrate_ = 600;
  uint32_t maxTarget_ = 0;
  uint32_t target_ = 0;
  uint32_t bwe_ = 0;
  uint32_t media_ = 0;
  uint32_t qp_ = 0;
  uint64_t videoSentStats_ = 0;
  bool waitZeroTarget_ = false;
  // Per object, so that two calls' traces do not interfere.
  int rampStallCount_ = 0;
  int64_t lastPeerLossPush_ = 0;
  uint32_t jitterUp_ = 0;
  uint32_t jitterDown_ = 0;
  int64_t jitterTimeMs_ = 0;

  std::shared_ptr<BusHandler> busHandler_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_NETWORK_TACTICS_H
