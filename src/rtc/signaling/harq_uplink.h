// Paced resending of the local user's audio on request. A receiver's
// request (uri 26) names frame sequence numbers; the uplink rebuilds the
// sent packets holding them as uri 145 packets and queues them in a token
// bucket whose rate follows the measured audio send rate, so resends never
// crowd out the live audio.
//
// Clocks: the bucket runs on wall-clock ms (`xpal_time_ms`), the windows
// and first-fragment stamps on the monotonic tick (`xpal_tick_now`). A wall
// clock stepping backwards counts as no time passed.
//
// Threading: main queue only, driven by the classic edge client's 20 ms
// timer; nothing is locked.
#ifndef ZP_RTC_SIGNALING_HARQ_UPLINK_H
#define ZP_RTC_SIGNALING_HARQ_UPLINK_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_set>

#include "rtc/signaling/vos_media_plane.h"

namespace zorva::rtc {

class PacketAssembler;

// What the uplink needs of its call.
class HarqCallPort {
 public:
  virtual ~HarqCallPort() = default;
  virtual uint32_t harqCid() = 0;
  virtual uint32_t harqLocalUid() = 0;
  // The call's history of sent audio; null without one.
  virtual PacketAssembler* harqSentAudio() = 0;
  // The call manager's resend factor (0.65 unless set).
  virtual float rexferFactor() = 0;
  // The largest resend time of the last second.
  virtual void reportRexferTimeMax(uint32_t value) = 0;
};

// Where the pacer releases its items.
class RexferPacerSink {
 public:
  virtual ~RexferPacerSink() = default;
  // False when the key names nothing; `send` false drops it unsent.
  virtual bool onPacerSend(uint32_t key, uint64_t time, bool send) = 0;
  virtual bool pacerReady() { return true; }
};

class RexferPacer {
 public:
  static constexpr int kQueueCount = 3;
  // With no credit, an item of the first two queues still goes after this
  // long since the last charge.
  static constexpr int64_t kDebtWaitMs = 31;
  static constexpr int64_t kMaxDebtMs = 100;
  static constexpr int64_t kFirstFragmentLifeMs = 10001;

  // `sink` must outlive the pacer. The rate is in kilobits per second
  // (bits per ms); the bucket starts with 5 ms of credit.
  RexferPacer(RexferPacerSink& sink, int32_t rateKbps);
  virtual ~RexferPacer() = default;
  RexferPacer(const RexferPacer&) = delete;
  RexferPacer& operator=(const RexferPacer&) = delete;

  // Queues an item of type 0, 2 or 3 (a queue each, in priority order);
  // time < 0 means now. False when queued; true when refused (disabled, an
  // unknown type, or the key already queued).
  virtual bool enqueue(int type, uint32_t key, int64_t time, uint32_t bytes, uint16_t extra);
  // Ms since the oldest queue head was queued; 0 when empty.
  virtual uint32_t oldestAge() const;
  // Refills the bucket and releases what its credit allows: the bytes
  // released, or -1 when disabled.
  int32_t process();

  void setRate(int32_t rateKbps) { rate_ = rateKbps; }
  int32_t rate() const { return rate_; }
  int32_t tokens() const { return tokens_; }
  float scale() const { return scale_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool on) { enabled_ = on; }
  size_t queued() const;

  // Forgets first-fragment entries queued `kFirstFragmentLifeMs` or more
  // ago (wall clock).
  void expireFirstFragments();
  // The largest value among entries stamped in the last second.
  uint32_t recentFirstFragmentMax() const;
  size_t firstFragmentsForTest() const { return firstFragments_.size(); }

 private:
  struct Item {
    uint32_t key = 0;
    int64_t time = 0;  // wall-clock ms of queuing
    uint32_t bytes = 0;
    uint16_t stamp = 0;
    uint16_t extra = 0;
    uint16_t value = 0;
  };
  struct Queue {
    std::deque<Item> items;
    std::unordered_set<uint32_t> keys;
  };

  // The first non-empty queue of the first `count`; null when none.
  Queue* pick(int count);
  void refill(int64_t now);

  std::map<uint16_t, Item> firstFragments_;
  RexferPacerSink& sink_;
  float scale_ = 1.0f;
  bool enabled_ = true;
  int32_t rate_ = 0;
  int32_t tokens_ = 0;
  int64_t lastRefill_ = 0;
  int64_t lastCharge_ = 0;
  Queue queues_[kQueueCount];
};

class RexferController {
 public:
  static constexpr int32_t kInitialRate = 70000;
  static constexpr float kDefaultFactor = 0.65f;
  static constexpr uint64_t kRateWindowMs = 2001;
  static constexpr uint64_t kMaxWindowMs = 1001;

  // Both must outlive the controller; with `enabled` it owns a pacer.
  RexferController(bool enabled, int32_t rateBps, RexferPacerSink& sink, HarqCallPort& call);
  ~RexferController();
  RexferController(const RexferController&) = delete;
  RexferController& operator=(const RexferController&) = delete;

  // True when queued in the pacer; false without a pacer, when the bytes
  // would reach the pending budget (40 x rateAvg / 8, stretched by a
  // factor above 1), or when the pacer refuses.
  bool pend(int type, uint32_t key, uint32_t bytes, uint16_t extra);
  // Folds in a measured send rate and sets the pacer's rate from it.
  void updateFactor(int32_t sendRateBps);
  // Bytes released, or -1 without a pacer.
  int32_t processPacer();
  // Periodic bookkeeping with the client's resent-byte total; true when a
  // new resend rate was measured.
  bool measure(uint64_t totalResentBytes);
  void UpdatePacketRexferTimeMax1s();

  bool enabled() const { return enabled_; }
  RexferPacer* pacer() const { return pacer_.get(); }
  int32_t rateAvg() const { return rateAvg_; }
  int32_t rexferRate() const { return rexferRate_; }
  int32_t pending() const { return pending_; }
  float factor() const { return factor_; }

 private:
  bool enabled_;
  HarqCallPort& call_;
  std::unique_ptr<RexferPacer> pacer_;
  int32_t rateAvg_;
  uint64_t rateWindowStart_ = 0;
  uint64_t maxWindowStart_ = 0;
  uint64_t created_;
  float factor_ = kDefaultFactor;
  uint64_t lastTotal_ = 0;
  int32_t rexferRate_ = 0;
  int32_t pending_ = 0;
};

class HarqUplinkImpl : public HarqUplink, private RexferPacerSink {
 public:
  // Both must outlive the uplink.
  HarqUplinkImpl(VosResendSender& clientSink, HarqCallPort& call, bool enabled);
  ~HarqUplinkImpl() override;

  // ---- HarqUplink
  int32_t onTimer() override;
  void onRexferRequest(const protocol::VosAudioRexferReq& request) override;
  void updateRate(int32_t sendRateBps, uint8_t harqFlag) override;

  // Every frame sequence of `seqs` not already pending is looked up in the
  // sent audio; each packet found is queued (or sent at once without a
  // pacer).
  void onRexferSeqs(std::set<uint16_t> seqs);

  RexferController& controllerForTest() { return *controller_; }
  size_t pendingPacketsForTest() const { return pendingPackets_.size(); }
  size_t pendingSeqsForTest() const { return pendingSeqs_.size(); }
  RexferPacerSink& pacerSinkForTest() { return *this; }

 private:
  struct Pending {
    protocol::VosAudio3RexferPacket packet;
    uint32_t size = 0;
  };

  // ---- RexferPacerSink
  bool onPacerSend(uint32_t key, uint64_t time, bool send) override;

  VosResendSender& clientSink_;
  HarqCallPort& call_;
  std::unique_ptr<RexferController> controller_;
  std::map<uint32_t, Pending> pendingPackets_;
  std::unordered_set<uint16_t> pendingSeqs_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_HARQ_UPLINK_H
