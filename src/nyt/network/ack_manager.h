// When a path acknowledges what it received: at once, after an ack delay, or
// as soon as enough ack-eliciting packets have arrived since the last
// acknowledgement, optionally repeating acknowledged numbers until the peer
// confirms them (ack-ack mode); and the controller that picks the delay.
#ifndef ZP_NYT_NETWORK_ACK_MANAGER_H
#define ZP_NYT_NETWORK_ACK_MANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_queue.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/protocol/ack_frame.h"

namespace zorva::nyt {

class BandwidthSource;
class RttStats;
struct PathStats;

class AckManager {
 public:
  // (time, serialised ack frame) for the path to send.
  using AckSink = std::function<void(int64_t, const uint8_t*, size_t)>;
  static constexpr uint32_t kMaxAckBlocks = 255;
  // A sender whose window only opens when the delay alarm fires moves its
  // window in steps of the delay; acknowledging every second packet keeps
  // its clock running at the packet rate, as delayed acknowledgement does
  // elsewhere.
  static constexpr uint32_t kDefaultAckElicitingThreshold = 2;

  // Takes the alarm and installs its callback; the clock is borrowed.
  AckManager(std::unique_ptr<Alarm> alarm, const TransportClock& clock, AckSink sink, int64_t base_time);

  // `peer_bound`: the number the peer put in its packet's number word, the
  // bound below which it needs no more acknowledgements in ack-ack mode.
  void OnPacketReceived(int64_t now, PacketNumber number, PacketNumber peer_bound, bool retransmittable);
  void MaybeSendAck(int64_t now);
  void SendAcks(int64_t now);
  // Writes the next ack frame into `out`; `next` (may be null) is the first
  // number to cover and advances past the covered ones. False when nothing
  // is left.
  bool BuildAckFrame(int64_t now, std::vector<uint8_t>* out, bool piggyback, PacketNumber* next) {
    return BuildFrom(to_ack_, now, out, piggyback, next);
  }
  bool BuildAckForPiggyback(std::vector<uint8_t>* out, int64_t now);
  void SetAckDelay(int64_t delay);
  void SetAckAck(bool on);
  void SetAckAggregation(bool on) { ack_aggregation_ = on; }
  void ConfigureAckAggregation(bool on) {
    aggregation_configured_ = true;
    ack_aggregation_ = on;
  }
  void set_no_immediate_ack(bool on) { no_immediate_ack_ = on; }
  // While an ack delay applies, the `threshold`th ack-eliciting packet since
  // the last acknowledgement (sent alone or carried by an outgoing packet)
  // is acknowledged at once; fewer wait for the delay alarm. 0 leaves every
  // acknowledgement to the alarm. In ack-ack mode such an early frame
  // repeats the numbers the peer has not confirmed at most once per ack
  // delay and otherwise carries only the new ones: the peer walks every
  // repeated range again, which at one frame per two packets would cost it
  // the whole window per frame.
  void SetAckElicitingThreshold(uint32_t threshold) { eliciting_threshold_ = threshold; }
  uint32_t ack_eliciting_threshold() const { return eliciting_threshold_; }

  // For the sent packet manager: numbers waiting, the time before which no
  // ack is due (0 none) and the size an ack frame would take.
  bool HasPendingAcks() const { return !to_ack_.Empty(); }
  int64_t early_deadline() const { return early_deadline_; }
  uint32_t AckSizeEstimate() const;

  int64_t ack_delay() const { return ack_delay_; }
  bool ack_ack() const { return ack_ack_; }
  bool ack_aggregation() const { return ack_aggregation_; }
  bool aggregation_configured() const { return aggregation_configured_; }
  const PacketNumberQueue& to_ack() const { return to_ack_; }
  const PacketNumberQueue& received() const { return received_; }

  // The delay alarm as the manager sees it: set while an acknowledgement
  // waits for its deadline. Acknowledging early only clears the deadline;
  // the host timer stays armed and, when it fires for a deadline that was
  // cleared or moved later meanwhile, does nothing or re-arms. At one early
  // acknowledgement per two packets this spares the host a timer armed and
  // cancelled for every acknowledgement.
  class DelayAlarm {
   public:
    bool IsSet() const { return deadline_ != 0; }
    // 0 when not set.
    int64_t deadline() const { return deadline_; }
    // Clears the deadline and disarms the host timer.
    void Cancel();

   private:
    friend class AckManager;
    explicit DelayAlarm(std::unique_ptr<Alarm> timer) : timer_(std::move(timer)) {}
    // Sets the deadline; the host timer is moved only when it is idle or
    // would fire after `deadline`.
    void Set(int64_t deadline);
    // Clears the deadline, leaving the host timer to fire idly.
    void Clear() { deadline_ = 0; }
    // On the host timer: true when the deadline it was armed for is the
    // current one (the deadline is then cleared); otherwise re-arms for the
    // current deadline, if any.
    bool OnTimer();

    std::unique_ptr<Alarm> timer_;
    int64_t deadline_ = 0;
    int64_t armed_for_ = 0;  // the deadline the host timer was last set to
  };
  DelayAlarm& alarm() { return alarm_; }

 private:
  void DropUpTo(PacketNumber bound);
  // `source` is to_ack_ (everything to report) or received_ (what no frame
  // has reported yet).
  bool BuildFrom(const PacketNumberQueue& source, int64_t now, std::vector<uint8_t>* out, bool piggyback,
                 PacketNumber* next);
  void SendFrames(const PacketNumberQueue& source);

  DelayAlarm alarm_;
  const TransportClock& clock_;
  AckSink sink_;
  int64_t ack_delay_ = 0;
  int64_t last_receive_time_ = 0;
  int64_t base_time_;
  PacketNumberQueue received_;
  PacketNumberQueue to_ack_;
  ReceivedPacketTimes arrivals_;
  int64_t early_deadline_ = 0;
  PacketNumber peer_bound_;
  PacketNumber ack_low_mark_;
  bool aggregation_configured_ = false;
  bool ack_aggregation_ = false;
  bool record_arrivals_ = true;
  bool ack_ack_ = false;
  bool no_immediate_ack_ = false;
  uint32_t eliciting_threshold_ = kDefaultAckElicitingThreshold;
  uint32_t eliciting_since_ack_ = 0;
  int64_t last_repeat_ = INT64_MIN;  // last frame from to_ack_; none yet
  AckFrame frame_;
  std::vector<uint8_t> scratch_;
};

class AckDelayAlgorithm {
 public:
  enum Type : int { kConst = 0, kPpsBased = 1, kRttBased = 2 };
  virtual ~AckDelayAlgorithm() = default;
  virtual int64_t ComputeAckDelay(int64_t now, int64_t default_delay, const PathStats* stats,
                                  const RttStats& rtt) = 0;
  virtual void OnIncomingReorderStateChanged(int64_t now, int state) {
    (void)now;
    (void)state;
  }
  virtual std::unique_ptr<AckDelayAlgorithm> TakeInner() { return nullptr; }
  virtual bool IsWrapping() const { return false; }
  virtual int GetType() const = 0;
};

// Types 0, 1 and 2; null for any other.
std::unique_ptr<AckDelayAlgorithm> CreateAckDelayAlgorithm(int type);
// "kConst", "kPpsBased", "kRttBased", "kAckDelayAlgorithmTypeCount" (3), else
// "INVALID_ACK_DELAY_ALGORITHM_TYPE".
const char* AckDelayAlgorithmTypeText(int type);

class AckDelayController {
 public:
  static constexpr int64_t kDefaultAckDelay = 10000;

  // `stats` may be null (statistics off); every pointer is borrowed.
  AckDelayController(AckManager* manager, const PathStats* stats, const RttStats* rtt, int64_t now);
  virtual ~AckDelayController() = default;

  virtual void Recompute(int64_t now);
  // Types above 2 are ignored; kConst switches dynamic frequency off.
  void SetAlgorithm(int type);
  void SetDefaultAckAck(bool on) { default_ack_ack_ = on; }
  void SetDefaultAckDelay(int64_t delay) { default_delay_ = delay; }
  void SetDynamicAckAck(bool on) { dynamic_ack_ack_ = on; }
  // Only while the algorithm is not kConst.
  void SetDynamicAckFrequency(bool on);
  void AttachSendAlgorithm(const BandwidthSource* send_algorithm) { send_algorithm_ = send_algorithm; }
  void OnTimer(int64_t now);
  void OnLoss(int64_t now);
  // Wraps the current algorithm in the enormous-delay one, or unwraps it.
  void SetEnormousAckDelay(bool on, int64_t now, int mode);

  AckDelayAlgorithm& algorithm() { return *algorithm_; }
  bool frequency_reduced() const { return frequency_reduced_; }
  bool dynamic_ack_frequency() const { return dynamic_ack_frequency_; }
  // Exposed for tests of the two decisions.
  bool EvaluateAckAck(int64_t now) const;
  bool EvaluateFrequency(int64_t now);

 private:
  void UpdateAckAck(int64_t now);

  AckManager* manager_;
  const PathStats* stats_;
  const RttStats* rtt_;
  const BandwidthSource* send_algorithm_ = nullptr;
  std::unique_ptr<AckDelayAlgorithm> algorithm_;
  int64_t default_delay_ = kDefaultAckDelay;
  int64_t last_recompute_;
  int64_t last_frequency_check_;
  int64_t last_loss_ = 0;
  int64_t last_frequency_sample_ = 0;
  float smoothed_sample_ = 0;
  bool default_ack_ack_ = false;
  bool dynamic_ack_ack_ = true;
  bool dynamic_ack_frequency_ = false;
  bool frequency_reduced_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_ACK_MANAGER_H
