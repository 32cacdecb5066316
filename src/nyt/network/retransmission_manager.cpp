#include "nyt/network/retransmission_manager.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/send_interfaces.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {
namespace {
constexpr int64_t kRetransmitRearmSpacing = 10000;
constexpr int64_t kRetransmitMinLead = 2000;
constexpr int64_t kRetransmitMaxAckDelay = 25000;
constexpr int64_t kRetransmitTickMs = 10;
}  // namespace

const char* RetransmissionModeText(uint8_t mode) {
  switch (mode) {
    case QUIESCENCE_MODE:
      return "QUIESCENCE_MODE";
    case LOSS_MODE:
      return "LOSS_MODE";
    case PTO_MODE:
      return "PTO_MODE";
    case TLP_MODE:
      return "TLP_MODE";
    default:
      return "";
  }
}

RetransmissionManager::RetransmissionManager(Delegate& delegate, const TransportClock& clock,
                                             const UnackedPacketMap& unacked, const RttStats& rtt, bool enabled)
    : delegate_(delegate), clock_(clock), unacked_(unacked), rtt_(rtt), enabled_(enabled) {}

int64_t RetransmissionManager::LossTimeout(int64_t now) const {
  return loss_ != nullptr ? loss_->GetLossTimeout(now) : 0;
}

int64_t RetransmissionManager::GetRetransmissionDelay() const {
  const int64_t base = std::max(rtt_.SmoothedOrInitialRtt() + rtt_.mean_deviation(), rtt_.latest_rtt());
  const int64_t scaled = std::llround(static_cast<double>(base) * static_cast<double>(multiplier_));
  int64_t max_ack_delay = kRetransmitMaxAckDelay;
  if (stats_ != nullptr && stats_->peer_ack_delay_ms * 1000 >= kRetransmitMaxAckDelay) {
    max_ack_delay = stats_->peer_ack_delay_ms * 1000;
  }
  return scaled + max_ack_delay;
}

void RetransmissionManager::SetDeadline(int64_t now) {
  if (!enabled_) {
    deadline_ = 0;
    return;
  }
  switch (mode_) {
    case LOSS_MODE:
      deadline_ = std::max(now + kRetransmitMinLead, LossTimeout(now));
      break;
    case PTO_MODE:
    case TLP_MODE:
      deadline_ = std::max(now + kRetransmitMinLead,
                           unacked_.last_retransmittable_send_time() + GetRetransmissionDelay());
      break;
    default:
      deadline_ = 0;
  }
}

void RetransmissionManager::UpdateMode(int64_t now) {
  const uint8_t old_mode = mode_;
  if (unacked_.bytes_in_flight() > 0) {
    if (LossTimeout(now) != 0) {
      mode_ = LOSS_MODE;
    } else {
      mode_ = consecutive_timeouts_ == 0 ? PTO_MODE : TLP_MODE;
    }
  } else {
    mode_ = QUIESCENCE_MODE;
  }
  SetDeadline(now);
  if (mode_ != old_mode) {
    if (mode_ == QUIESCENCE_MODE) ResetBackoff();
    delegate_.OnModeChanged(old_mode, mode_);
  }
}

void RetransmissionManager::EnsureTimer() {
  if (has_timer() || deadline_ <= 0) return;
  // Kept stopped between episodes rather than made for each: an episode may
  // be a single packet.
  if (timer_ == nullptr) timer_ = delegate_.CreateTimer();
  if (timer_ != nullptr) timer_->Start(kRetransmitTickMs, [this] { OnTimerTick(); });
}

void RetransmissionManager::Start(int64_t now) {
  enabled_ = true;
  SetDeadline(now);
  EnsureTimer();
}

void RetransmissionManager::OnPacketSent(bool retransmittable, int64_t now) {
  if (!retransmittable) return;
  if (deadline_ > 0 && last_arm_time_ + kRetransmitRearmSpacing >= now) return;
  last_arm_time_ = now;
  // The first packet of an episode finds the manager quiet: without a mode
  // for the data now in flight no deadline would result, and a lost first
  // flight would wait for an acknowledgement that never comes.
  if (mode_ == QUIESCENCE_MODE) {
    UpdateMode(now);
  } else {
    SetDeadline(now);
  }
  EnsureTimer();
}

void RetransmissionManager::OnAckReceived(int64_t now, bool new_data_acked) {
  if (new_data_acked) ResetBackoff();
  UpdateMode(now);
}

void RetransmissionManager::OnTimerTick() {
  if (deadline_ <= 0 && first_timeout_deadline_ <= 0) {
    timer_->Stop();
    return;
  }
  const int64_t t = clock_.Now();
  if (first_timeout_deadline_ > 0 && first_timeout_deadline_ < t) {
    first_timeout_deadline_ = 0;
    delegate_.OnFirstTimeout(t);
  }
  if (deadline_ > 0 && deadline_ < t) OnTimeout();
}

void RetransmissionManager::OnTimeout() {
  deadline_ = 0;
  if (unacked_.bytes_in_flight() == 0) return;
  const int64_t t = clock_.Now();
  NYT_LOG(0) << "OnRetransmissionTimeout, mode: " << RetransmissionModeText(mode_)
             << ", delay: " << GetRetransmissionDelay() / 1000 << ", pto delay multiplier: " << multiplier_
             << ", now: " << t / 1000 << ", consecutive rto count: " << consecutive_timeouts_;
  switch (mode_) {
    case PTO_MODE:
    case TLP_MODE:
      ++consecutive_timeouts_;
      multiplier_ *= 1.5f;
      UpdateMode(t);
      delegate_.OnRetransmissionTimeout(t, consecutive_timeouts_, probe_count_);
      break;
    case LOSS_MODE:
      delegate_.OnLossTimeout(t);
      if (deadline_ <= 0) SetDeadline(t);
      break;
    default:
      break;
  }
}

}  // namespace zorva::nyt
