/*
 * Releases queued RTP packets in a timed step, as far as a byte budget and a congestion window
 * allow. InsertPacket only fills the queue; Process tops up the budgets from elapsed time, pops
 * packets through SendPacket, then covers any remaining need with padding. Charged bytes go to
 * both budgets and the outstanding count, which is what makes a later SendPacket refuse. The
 * setters change rates and factors that the next step or the next estimate picks up. One recursive
 * lock guards the state, but SendPacket and SendPadding give it up around the outgoing call, so
 * members may differ when they return.
 */
#include "webrtc/modules/pacing/paced_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/log/log.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "webrtc/voice_engine/field_trial.h"

namespace webrtc {

namespace {

constexpr int kPacerLogInfo = zorva::base::kLogInfo;
// The statistics summary and the drain rule log at this level; the per-packet
// and per-frame lines at debug.
constexpr int kPacerLogSummary = 0x400;
constexpr int kPacerLogDebug = zorva::base::kLogDebug;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Rates, factors and estimates come from outside; a product out of range
// (or NaN) must saturate instead of converting with undefined behaviour.
uint32_t pacerKbpsOf(double kbps) {
  // Written as a negated test because every comparison with NaN is false: NaN lands here together
  // with zero and negative rates.
  if (!(kbps > 0)) return 0;
  if (kbps >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(kbps);
}

// The parameter is unsigned, so a negative argument would arrive as a huge value and come out as
// the maximum. 3000000000 becomes 2147483647.
int32_t pacerClampInt32(uint64_t value) {
  return static_cast<int32_t>(std::min<uint64_t>(value, kInt32Max));
}

// Blocking is the default: only a group name that starts with "Disabled" turns it off. The
// constructor reads this once into pace_audio_, so a later change of the trial has no effect on an
// existing pacer.
bool pacerBlocksAudio() {
  return FieldTrial::FindFullName("WebRTC-Pacer-BlockAudio").rfind("Disabled", 0) != 0;
}

}  // namespace

PacedSender::PacedSender(const Clock* clock, PacketSender* packet_sender, RtcEventLog* event_log,
                         std::unique_ptr<RoundRobinPacketQueue> queue)
    : clock_(clock),
      packet_sender_(packet_sender),
      alr_detector_(std::make_unique<AlrDetector>(event_log)),
      send_padding_if_silent_(FieldTrial::IsEnabled("WebRTC-Pacer-PadInSilence")),
      pace_audio_(pacerBlocksAudio()),
      prober_(event_log),
      time_last_process_us_(clock->TimeInMicroseconds()),
      last_send_time_us_(clock->TimeInMicroseconds()),
      packets_(std::move(queue)) {
  UpdateBudgetWithElapsedTime(kMinPacketLimitMs);
}

PacedSender::~PacedSender() {
  // No step may run while the queue and the budgets go.
  StopProcess();
}

std::unique_ptr<PacedSender> createPacedSender(const Clock* clock, PacketSender* packet_sender,
                                               RtcEventLog* event_log) {
  // The queue and the pacer must share a clock, since Process subtracts the queue's average wait
  // from its own limit and QueueInMs subtracts a queue timestamp from the pacer's time.
  auto queue = std::make_unique<RoundRobinPacketQueue>(clock);
  return std::make_unique<PacedSender>(clock, packet_sender, event_log, std::move(queue));
}

// ---- ProcessModule ------------------------------------------------------------

int64_t PacedSender::TimeUntilNextProcess() {
  // Returns the milliseconds to wait before the next step. A due probe comes first, otherwise
  // steps are kMinPacketLimitMs apart, measured from the start of the last one.
  rtc::CritScope cs(&critsect_);
  // Adding 500 rounds to the nearest millisecond: 4500 us counts as 5 ms and makes the step due,
  // 4499 us counts as 4 and leaves 1 ms to wait.
  const int64_t elapsed_ms = (clock_->TimeInMicroseconds() - time_last_process_us_ + 500) / 1000;
  if (paused_) return kPausedProcessIntervalMs;
  if (prober_.IsProbing()) {
    const int32_t until_probe_ms = prober_.TimeUntilNextProbe(clock_->TimeInMilliseconds());
    if (until_probe_ms > 0) return until_probe_ms;
    // A probe due now asks for an immediate step, unless the last probing step sent nothing.
    // Without that flag a probe that cannot be sent would make the timer spin with zero delay. A
    // negative answer falls through to the normal interval.
    if (until_probe_ms == 0 && !probing_send_failure_) return 0;
  }
  return std::max<int64_t>(kMinPacketLimitMs - elapsed_ms, 0);
}

// One pacing step: keep-alive padding, budget refill, media, then padding. The order matters,
// because media must see the refilled budget and padding may only use what media left over.
void PacedSender::Process() {
  rtc::CritScope cs(&critsect_);
  const int64_t now_us = clock_->TimeInMicroseconds();
  const int64_t elapsed_us = now_us - time_last_process_us_;
  int64_t elapsed_ms = (elapsed_us + 500) / 1000;
  time_last_process_us_ = now_us;
  // The bound is the first value that rounds above the limit: 2000500 us gives 2001 ms, while
  // 2000499 us still gives 2000.
  if (elapsed_us >= kMaxElapsedTimeMs * 1000 + 500) {
    RTC_LOG(Warning, "Elapsed time (", elapsed_ms, " ms) longer than expected, limiting to ",
            kMaxElapsedTimeMs, " ms");
    elapsed_ms = kMaxElapsedTimeMs;
  }

  // Needs at least one packet ever inserted and 500 ms without a counted send. The single byte
  // asked for renews last_send_time_us_ inside SendPadding, so the next keep-alive waits another
  // 500 ms.
  if ((send_padding_if_silent_ || paused_ || Congested()) &&
      now_us - last_send_time_us_ >= kPaddingKeepAliveUs && packet_counter_ > 0) {
    // Keeps the bandwidth estimate alive while media is held back.
    const size_t bytes_sent = SendPadding(1, PacedPacketInfo());
    alr_detector_->OnBytesSent(pacerClampInt32(bytes_sent), now_us / 1000);
  }
  if (paused_) return;

  // An inactive pacer goes on until its queue has drained and only then pauses itself.
  // SetPacerActive(true) resumes it.
  if (!pacer_active_ && packets_->Empty()) Pause();

  if (elapsed_ms > 0) {
    // The target is worked out afresh in each step, so a rate raised for draining falls back to
    // the pacing rate once the queue no longer needs it.
    uint64_t target_kbps = pacing_bitrate_kbps_;
    const uint64_t queue_bytes = packets_->SizeInBytes();
    if (queue_bytes > 0) {
      // Raise the rate so that the queue drains within its time limit.
      packets_->UpdateQueueTime(clock_->TimeInMilliseconds());
      // The floor of 1 ms avoids a zero or negative divisor when packets have already waited past
      // the limit.
      const int64_t time_left_ms =
          std::max<int64_t>(1, queue_time_limit_ms_ - packets_->AverageQueueTimeMs());
      // Bits divided by milliseconds are kbps. With 50000 bytes queued, a limit of 2000 ms and an
      // average wait of 1000 ms, 400000 bits over 1000 ms need 400 kbps. The first branch keeps
      // the multiplication by 8 from wrapping.
      const uint64_t needed_kbps =
          queue_bytes > std::numeric_limits<uint64_t>::max() / 8
              ? kInt32Max
              : pacerClampInt32(queue_bytes * 8 / static_cast<uint64_t>(time_left_ms));
      if (target_kbps < needed_kbps) {
        zorva::base::log(kPacerLogSummary, "[PACER] drain large queue, set target to %d kbps",
                         static_cast<int32_t>(needed_kbps));
        target_kbps = needed_kbps;
      }
    }
    media_budget_.set_target_rate_kbps(pacerClampInt32(target_kbps));
    UpdateBudgetWithElapsedTime(elapsed_ms);
  }

  // Taken once for the whole step, so the media loop, the padding and the final bookkeeping agree
  // on whether this step is a probe even if the prober changes during a send.
  const bool is_probing = prober_.IsProbing();
  PacedPacketInfo pacing_info;
  int64_t recommended_probe_size = 0;
  if (is_probing) {
    pacing_info = prober_.CurrentCluster();
    recommended_probe_size = prober_.RecommendedMinProbeSize();
  }

  const int64_t now_ms = now_us / 1000;
  uint64_t bytes_sent = 0;
  // `paused_` is read again each turn: it may change while the lock is
  // released around a send.
  while (!packets_->Empty() && !paused_) {
    // The size and times are copied out because they are used after the send, and the two times
    // even after FinalizePop has ended the packet's stay in the queue.
    const RoundRobinPacketQueue::Packet& packet = packets_->BeginPop();
    const size_t packet_bytes = packet.bytes;
    const int64_t capture_time_ms = packet.capture_time_ms;
    const int64_t stats_enqueue_time_ms = packet.stats_enqueue_time_ms;
    if (SendPacket(packet, pacing_info)) {
      bytes_sent += packet_bytes;
      packets_->FinalizePop(packet);
      // A probe stops after the packet that takes it past the recommended size. With 2000
      // recommended and packets of 1200 bytes, the first leaves the loop running and the second,
      // at 2400, ends it.
      if (is_probing && bytes_sent > static_cast<uint64_t>(std::max<int64_t>(recommended_probe_size, 0))) {
        break;
      }
      RecordPacketStatistics(capture_time_ms, stats_enqueue_time_ms, now_ms);
      stat_packet_delay_sum_ms_ += now_ms - stats_enqueue_time_ms;
      stat_packet_count_ += 1;
    } else {
      // A refused packet goes back to the queue and the step stops there; the next step tries
      // again.
      packets_->CancelPop(packet);
      break;
    }
  }
  // Added before the padding below, so the reported send bitrate covers queued packets and not
  // padding.
  stat_bytes_sent_ += static_cast<int64_t>(std::min<uint64_t>(bytes_sent, kInt32Max));

  // Padding goes out only when no media waits and the window is open. A probe is filled up to its
  // recommended size, so 1200 bytes of media against 2000 ask for 800 more. Outside a probe the
  // padding budget decides.
  if (packets_->Empty() && !Congested() && packet_counter_ > 0) {
    const int64_t padding_needed =
        is_probing ? recommended_probe_size - static_cast<int64_t>(std::min<uint64_t>(bytes_sent, kInt32Max))
                   : padding_budget_.bytes_remaining();
    if (padding_needed > 0) {
      bytes_sent += SendPadding(static_cast<size_t>(std::min<int64_t>(padding_needed, kInt32Max)),
                                pacing_info);
    }
  }
  if (is_probing) {
    // TimeUntilNextProcess reads this flag. The prober hears only of sends that moved bytes, so a
    // blocked probe remains pending.
    probing_send_failure_ = bytes_sent == 0;
    if (bytes_sent > 0) prober_.ProbeSent(clock_->TimeInMilliseconds(), bytes_sent);
  }
  // Reported even when nothing was sent, so the detector also sees idle steps.
  alr_detector_->OnBytesSent(pacerClampInt32(bytes_sent), now_ms);
}

// ---- RtpPacketSender ----------------------------------------------------------

void PacedSender::InsertPacket(Priority priority, uint32_t ssrc, uint16_t sequence_number,
                               int64_t capture_time_ms, size_t bytes, bool retransmission) {
  rtc::CritScope cs(&critsect_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  prober_.OnIncomingPacket(bytes);
  // A negative capture time means unknown and is replaced by the arrival time. The statistics need
  // this too, as they use -1 to mark that no frame is open.
  if (capture_time_ms < 0) capture_time_ms = now_ms;
  RoundRobinPacketQueue::Packet packet;
  packet.priority = priority;
  packet.ssrc = ssrc;
  packet.sequence_number = sequence_number;
  packet.capture_time_ms = capture_time_ms;
  packet.enqueue_time_ms = now_ms;
  // Both enqueue stamps start out equal; the delay statistics in Process read only this one.
  packet.stats_enqueue_time_ms = now_ms;
  packet.bytes = bytes;
  packet.retransmission = retransmission;
  // Gives each packet a unique, rising order number. A counter above zero also unlocks padding in
  // Process, so nothing is padded before the first packet.
  packet.enqueue_order = packet_counter_++;
  packets_->Push(packet);
}

void PacedSender::SetAccountForAudioPackets(bool account_for_audio) {
  rtc::CritScope cs(&critsect_);
  account_for_audio_ = account_for_audio;
}

bool PacedSender::IsPacing() {
  rtc::CritScope cs(&critsect_);
  // An active pacer reports true even with an empty queue; an inactive one reports true until the
  // queue has drained.
  return pacer_active_ || !packets_->Empty();
}

// ---- Pacer --------------------------------------------------------------------

void PacedSender::SetEstimatedBitrate(uint32_t bitrate_bps) {
  if (bitrate_bps == 0) RTC_LOG(Error, "PacedSender is not designed to handle 0 bitrate.");
  rtc::CritScope cs(&critsect_);
  estimated_bitrate_bps_ = bitrate_bps;
  // A new estimate switches budgeted padding off until SetPacingRates sets a padding rate again.
  padding_budget_.set_target_rate_kbps(0);
  // The division drops the part below 1 kbps before the factor applies: 300999 bps at factor 2.5
  // gives 300 * 2.5 = 750 kbps.
  pacing_bitrate_kbps_ = pacerKbpsOf(static_cast<float>(bitrate_bps / 1000) * pacing_factor_);
  alr_detector_->SetEstimatedBitrate(pacerClampInt32(bitrate_bps));
}

void PacedSender::SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps) {
  rtc::CritScope cs(&critsect_);
  // A nonzero fixed rate shields the media rate from this call, but the padding rate below is
  // still taken.
  if (fixed_pacing_bitrate_kbps_ == 0) pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
  padding_budget_.set_target_rate_kbps(pacerClampInt32(padding_rate_bps / 1000));
}

// Moves the factor one step per call, and only in dynamic mode. An inactive pacer that is still
// draining keeps its factor. The pacing rate itself stays as it is until SetEstimatedBitrate or
// SetFixedPacingRate multiplies by the new factor.
void PacedSender::UpdatePacingFactor(int32_t activity) {
  rtc::CritScope cs(&critsect_);
  if ((!pacer_active_ && !packets_->Empty()) || !dynamic_mode_) return;
  const int32_t m = std::max(activity, activity_hint_);
  // Active senders converge to 2.5, idle ones back to 10.
  const double factor = pacing_factor_;
  // Each branch is a decaying average with its limit as fixed point: 10 becomes 9.25 and then
  // 8.575 on the way to 2.5, while 2.5 becomes 2.65 on the slower way to 10.
  pacing_factor_ = static_cast<float>(m != 0 ? factor * 0.9 + 0.25 : factor * 0.98 + 0.2);
}

void PacedSender::CreateProbeCluster(int32_t bitrate_bps) {
  rtc::CritScope cs(&critsect_);
  prober_.CreateProbeCluster(bitrate_bps, clock_->TimeInMilliseconds());
}

int64_t PacedSender::QueueInMs() const {
  rtc::CritScope cs(&critsect_);
  const int64_t oldest_ms = packets_->OldestEnqueueTimeMs();
  // The queue's 0 stands for no waiting packet; subtracting it would return the whole clock value
  // as a delay.
  if (oldest_ms == 0) return 0;
  return clock_->TimeInMilliseconds() - oldest_ms;
}

size_t PacedSender::QueueSizePackets() const {
  rtc::CritScope cs(&critsect_);
  return static_cast<size_t>(packets_->SizeInPackets());
}

int64_t PacedSender::FirstSentPacketTimeMs() const {
  rtc::CritScope cs(&critsect_);
  return first_sent_packet_ms_;
}

int64_t PacedSender::ExpectedQueueTimeMs() const {
  rtc::CritScope cs(&critsect_);
  // 64 bits: the largest rate plus one must not wrap to a zero divisor.
  const uint64_t bits = packets_->SizeInBytes() * 8;
  return static_cast<int64_t>(bits / (uint64_t{pacing_bitrate_kbps_} + 1));
}

std::optional<int64_t> PacedSender::GetApplicationLimitedRegionStartTime() const {
  rtc::CritScope cs(&critsect_);
  return alr_detector_->GetApplicationLimitedRegionStartTime();
}

// ---- transport controller's settings ------------------------------------------

void PacedSender::SetFixedPacingRate(uint32_t rate_bps, int32_t activity_hint) {
  rtc::CritScope cs(&critsect_);
  activity_hint_ = activity_hint;
  // An inactive pacer with an empty queue gets the larger factor: 100000 bps becomes 2000 kbps,
  // against 250 kbps at a factor of 2.5.
  const double factor =
      !pacer_active_ && packets_->Empty() ? kInactiveEmptyRateFactor : pacing_factor_;
  fixed_pacing_bitrate_kbps_ = pacerKbpsOf(rate_bps / 1000.0 * factor);
  pacing_bitrate_kbps_ = fixed_pacing_bitrate_kbps_;
}

void PacedSender::SetDynamicPacer(bool allowed) {
  rtc::CritScope cs(&critsect_);
  dynamic_pacer_allowed_ = allowed;
  // The permission must be stored first, because UpdateDynamicMode combines it with its argument.
  // The nested call takes the lock again, which works since it is recursive.
  UpdateDynamicMode(allowed);
  zorva::base::log(kPacerLogInfo, "[PACER] SetDynamicPacer to %d", dynamic_pacer_allowed_ ? 1 : 0);
}

void PacedSender::UpdateDynamicMode(bool on) {
  rtc::CritScope cs(&critsect_);
  const bool effective = dynamic_pacer_allowed_ && on;
  if (effective) {
    // Only the change from off to on resets the factor. Repeating the call while on keeps the
    // value UpdatePacingFactor has reached.
    if (!dynamic_mode_) pacing_factor_ = kDynamicStartPacingFactor;
    dynamic_mode_ = true;
  } else {
    pacing_factor_ = configured_pacing_factor_;
    dynamic_mode_ = false;
  }
}

void PacedSender::SetPacingFactor(int32_t max_queue_time_ms, float factor) {
  rtc::CritScope cs(&critsect_);
  // A NaN factor would stick through every later update; a negative one
  // means nothing.
  if (std::isnan(factor) || factor < 0) {
    RTC_LOG(Warning, "Pacing factor ", factor, " refused");
  } else {
    configured_pacing_factor_ = factor;
  }
  // Zero or a negative time leaves the current limit alone, so a caller can change just the
  // factor.
  if (max_queue_time_ms > 0) {
    queue_time_limit_ms_ = max_queue_time_ms;
    zorva::base::log(kPacerLogInfo, "[PACER] SetPacingMaxQueueTime to %d", max_queue_time_ms);
  }
  zorva::base::log(kPacerLogInfo, "[PACER] SetPacingFactor to %f",
                   static_cast<double>(configured_pacing_factor_));
}

void PacedSender::SetQueueTimeLimit(int32_t limit_ms) {
  rtc::CritScope cs(&critsect_);
  queue_time_limit_ms_ = limit_ms;
}

void PacedSender::SetPacerActive(bool active) {
  bool resume = false;
  {
    rtc::CritScope cs(&critsect_);
    if (!dynamic_pacer_allowed_) {
      pacer_active_ = true;
      return;
    }
    if (active == pacer_active_) return;
    zorva::base::log(kPacerLogInfo, "[PACER] Active Pacer to %s", active ? "true" : "false");
    if (active) {
      resume = true;
    } else {
      // Going inactive doubles the factor up to the cap, so 2.5 becomes 5 and 6 becomes 10.
      pacing_factor_ = std::min(pacing_factor_ * 2, kDynamicStartPacingFactor);
    }
    pacer_active_ = active;
  }
  // Runs after pacer_active_ is set. Resumed earlier, a step with an empty queue would still find
  // the pacer inactive and pause it again.
  if (resume) Resume();
}

void PacedSender::EnablePadding(bool enabled) {
  rtc::CritScope cs(&critsect_);
  if (enabled != padding_enabled_) {
    zorva::base::log(kPacerLogInfo, "[PACER] Enable padding to %s", enabled ? "true" : "false");
  }
  // SendPadding tests this, so turning it off also stops keep-alive padding and the filling up of
  // probes.
  padding_enabled_ = enabled;
}

void PacedSender::SetCongestionWindow(int64_t congestion_window_bytes) {
  rtc::CritScope cs(&critsect_);
  congestion_window_bytes_ = congestion_window_bytes;
}

void PacedSender::UpdateOutstandingData(int64_t outstanding_bytes) {
  rtc::CritScope cs(&critsect_);
  // Replaces the count that UpdateBudgetWithBytesSent has been raising locally since the last
  // report.
  outstanding_bytes_ = outstanding_bytes;
}

void PacedSender::Pause() {
  {
    rtc::CritScope cs(&critsect_);
    if (!paused_) RTC_LOG(Info, "PacedSender paused.");
    paused_ = true;
    // Drops the frame being measured, so that the pause does not count as frame delay.
    stat_frame_capture_ms_ = -1;
    packets_->SetPauseState(true, clock_->TimeInMilliseconds());
  }
  StopProcess();
}

void PacedSender::Resume() {
  {
    rtc::CritScope cs(&critsect_);
    if (paused_) RTC_LOG(Info, "PacedSender resumed.");
    // Cleared before StartProcess, so the first step after resuming finds the pacer running.
    paused_ = false;
    packets_->SetPauseState(false, clock_->TimeInMilliseconds());
  }
  StartProcess();
}

void PacedSender::GetStatistics(PacerStatistics* stats) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope cs(&critsect_);
  const int64_t window_ms = std::max<int64_t>(now_ms - stat_window_start_ms_, 1);
  stats->target_pacing_rate_kbps = media_budget_.target_rate_kbps();
  // Bytes times 8 over milliseconds are kbps: 125000 bytes in 1000 ms give 1000.
  stats->send_bitrate_kbps = pacerClampInt32(static_cast<uint64_t>(stat_bytes_sent_) * 8 /
                                             static_cast<uint64_t>(window_ms));
  // One is added to the count so that a window without frames divides by 1 instead of 0; 30 ms
  // over three frames therefore reports 7.
  stats->avg_frame_delay_ms = stat_frame_delay_sum_ms_ / (int64_t{stat_frame_count_} + 1);
  const int64_t avg_packet_delay_ms = stat_packet_delay_sum_ms_ / (int64_t{stat_packet_count_} + 1);
  zorva::base::log(kPacerLogSummary,
                   "[Paced Sender Statistic] target_pacing_rate is %d, send_bitrate is %d, "
                   "avg_frame_delay %ld, avg_packet_delay %ld, dynamic_mode %d, pacing_factor %f",
                   stats->target_pacing_rate_kbps, stats->send_bitrate_kbps,
                   static_cast<long>(stats->avg_frame_delay_ms), static_cast<long>(avg_packet_delay_ms),
                   dynamic_mode_ ? 1 : 0, static_cast<double>(pacing_factor_));
  stat_bytes_sent_ = 0;
  stat_frame_delay_sum_ms_ = 0;
  stat_frame_count_ = 0;
  stat_packet_delay_sum_ms_ = 0;
  stat_packet_count_ = 0;
  stat_window_start_ms_ = now_ms;
}

float PacedSender::pacing_factor_for_test() const {
  rtc::CritScope cs(&critsect_);
  return pacing_factor_;
}

uint32_t PacedSender::pacing_bitrate_kbps_for_test() const {
  rtc::CritScope cs(&critsect_);
  return pacing_bitrate_kbps_;
}

// ---- private ------------------------------------------------------------------

bool PacedSender::Congested() const {
  // Reaching the window is enough to block: with a window of 0 and nothing outstanding, 0 >= 0
  // already holds media back.
  return congestion_window_bytes_ != -1 && outstanding_bytes_ >= congestion_window_bytes_;
}

// Returns false if the packet must stay queued, either held back here or refused by the sender.
// The caller must hold the lock exactly once, since Leave gives back just one level of a recursive
// lock.
bool PacedSender::SendPacket(const RoundRobinPacketQueue::Packet& packet,
                             const PacedPacketInfo& pacing_info) {
  const bool audio = packet.priority == kHighPriority;
  // Audio skips the gate unless it is accounted for or paced. A full congestion window stops
  // probes as well, whereas an empty media budget does not, because a probe has to exceed the
  // pacing rate.
  if ((!audio || account_for_audio_ || pace_audio_) &&
      (Congested() || (media_budget_.bytes_remaining() == 0 &&
                       pacing_info.probe_cluster_id == PacedPacketInfo::kNotAProbe))) {
    return false;
  }
  // Copied while the lock is held; during the send another thread may push into the queue that
  // owns the packet.
  const uint32_t ssrc = packet.ssrc;
  const uint16_t sequence_number = packet.sequence_number;
  const int64_t capture_time_ms = packet.capture_time_ms;
  const bool retransmission = packet.retransmission;
  const size_t bytes = packet.bytes;
  critsect_.Leave();
  const bool ok = packet_sender_->TimeToSendPacket(ssrc, sequence_number, capture_time_ms,
                                                   retransmission, pacing_info);
  critsect_.Enter();
  if (ok) {
    if (first_sent_packet_ms_ == -1) first_sent_packet_ms_ = clock_->TimeInMilliseconds();
    // Audio that is not accounted for costs no budget and does not renew the send time, so
    // keep-alive padding can still fall due while only audio flows.
    if (!audio || account_for_audio_) {
      UpdateBudgetWithBytesSent(bytes);
      last_send_time_us_ = clock_->TimeInMicroseconds();
    }
  }
  return ok;
}

// Has the same locking rule as SendPacket. With padding disabled it returns before touching the
// send time.
size_t PacedSender::SendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  if (!padding_enabled_) return 0;
  critsect_.Leave();
  const size_t bytes_sent = packet_sender_->TimeToSendPadding(bytes, pacing_info);
  critsect_.Enter();
  if (bytes_sent > 0) UpdateBudgetWithBytesSent(bytes_sent);
  last_send_time_us_ = clock_->TimeInMicroseconds();
  return bytes_sent;
}

void PacedSender::UpdateBudgetWithElapsedTime(int64_t delta_ms) {
  // Caps the credit for a late step, so a stall of 2000 ms earns 30 ms worth of bytes and no large
  // burst follows.
  delta_ms = std::min(delta_ms, kMaxIntervalTimeMs);
  media_budget_.IncreaseBudget(delta_ms);
  padding_budget_.IncreaseBudget(delta_ms);
}

void PacedSender::UpdateBudgetWithBytesSent(size_t bytes) {
  // Saturates: the transport may report any outstanding count.
  const int64_t add = static_cast<int64_t>(std::min<uint64_t>(bytes, kInt32Max));
  outstanding_bytes_ = outstanding_bytes_ > std::numeric_limits<int64_t>::max() - add
                           ? std::numeric_limits<int64_t>::max()
                           : outstanding_bytes_ + add;
  // Media is charged to the padding budget too, so padding only makes up what media leaves short
  // of the padding rate.
  media_budget_.UseBudget(static_cast<int32_t>(add));
  padding_budget_.UseBudget(static_cast<int32_t>(add));
}

// Treats consecutive packets with one capture time as a frame, which is closed when a packet with
// another capture time is sent. Its delay runs from the first packet's enqueueing to the last
// one's sending: enqueued at 100, sent at 110 and 115, it adds 15 ms once the next frame starts.
void PacedSender::RecordPacketStatistics(int64_t capture_time_ms, int64_t stats_enqueue_time_ms,
                                         int64_t now_ms) {
  if (capture_time_ms != stat_frame_capture_ms_) {
    if (stat_frame_capture_ms_ != -1) {
      const int64_t delay_ms = stat_frame_dequeue_ms_ - stat_frame_enqueue_ms_;
      // A frame enqueued and sent within the same millisecond still counts as 1 ms.
      stat_frame_delay_sum_ms_ += std::max<int64_t>(delay_ms, 1);
      stat_frame_count_ += 1;
      zorva::base::log(kPacerLogDebug,
                       "[Paced Sender Statistic] frame_delay %ld, last_frame_dequeue_time %ld, "
                       "last_frame_enqueue_time %ld",
                       static_cast<long>(delay_ms), static_cast<long>(stat_frame_dequeue_ms_),
                       static_cast<long>(stat_frame_enqueue_ms_));
    }
    stat_frame_enqueue_ms_ = stats_enqueue_time_ms;
    stat_frame_capture_ms_ = capture_time_ms;
  }
  stat_frame_dequeue_ms_ = now_ms;
  zorva::base::log(kPacerLogDebug,
                   "[Paced Sender Statistic] packet timestamp %ld, enqueue_time_ms %ld, "
                   "dequeue_time_ms %ld",
                   static_cast<long>(capture_time_ms), static_cast<long>(stats_enqueue_time_ms),
                   static_cast<long>(now_ms));
}

}  // namespace webrtc
