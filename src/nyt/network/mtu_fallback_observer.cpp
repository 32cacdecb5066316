/*
 * Watches whether packets of the current size still get through and tells the owner to use a
 * smaller one when they do not. Two loss counters feed the decision, one for the largest regular
 * packets and one for packets of exactly the observed size, while acknowledgements clear them and
 * supply the size to fall back to. Probes are paced by OnTimer, faster after losses and slower
 * after successes.
 */
#include "nyt/network/mtu_fallback_observer.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"

namespace zorva::nyt {

MtuFallbackObserver::MtuFallbackObserver(Owner& owner, uint32_t mtu, int64_t now, uint32_t floor)
    : owner_(owner), floor_(floor) {
  Observe(mtu, now);
}

void MtuFallbackObserver::Reset(int64_t now) {
  observed_size_ = 0;
  lost_probes_ = 0;
  lost_large_ = 0;
  probe_interval_ = kInitialInterval;
  next_probe_time_ = now + kFirstProbeDelay;
  largest_acked_ = Int64WindowedMaxFilter(kFilterWindow, 0);
  largest_sent_ = Int64WindowedMaxFilter(kFilterWindow, 0);
}

void MtuFallbackObserver::Observe(uint32_t size, int64_t now) {
  if (size == observed_size_) return;
  // Reset zeroes observed_size_, so the new size has to be stored after it.
  Reset(now);
  observed_size_ = size;
}

void MtuFallbackObserver::OnPacketSent(const MtuSentPacket& packet, int64_t now) {
  if (!packet.is_probe) largest_sent_.Update(packet.size, now);
}

void MtuFallbackObserver::OnCongestionEvent(std::span<const uint32_t> acked, std::span<const uint32_t> lost,
                                            int64_t now) {
  // A zero cannot raise a maximum, but lets outdated ones leave the window. Acknowledgements go
  // first so that they clear counters and raise the target before losses are judged.
  largest_acked_.Update(0, now);
  largest_sent_.Update(0, now);
  if (!acked.empty()) OnPacketsAcked(acked, now);
  if (!lost.empty()) OnPacketsLost(lost, now);
}

void MtuFallbackObserver::OnTimer(int64_t now) {
  // After a fallback nothing is watched until the prober names the new size.
  if (observed_size_ == 0 || now < next_probe_time_) return;
  next_probe_time_ = now + probe_interval_;
  owner_.SendProbe(observed_size_);
}

void MtuFallbackObserver::OnPacketsAcked(std::span<const uint32_t> sizes, int64_t now) {
  for (uint32_t s : sizes) {
    largest_acked_.Update(s, now);
    if (s >= largest_sent_.GetBest()) lost_large_ = 0;
    if (s < observed_size_) continue;
    // Each success adds 1000000 up to a ceiling of 6000000.
    probe_interval_ = std::min<int64_t>(probe_interval_, 5000000) + 1000000;
    next_probe_time_ = now + probe_interval_;
    lost_probes_ = 0;
  }
}

void MtuFallbackObserver::OnPacketsLost(std::span<const uint32_t> sizes, int64_t now) {
  for (uint32_t s : sizes) {
    if (observed_size_ == 0) return;
    const int64_t b = largest_sent_.GetBest();
    if (s >= b) {
      ++lost_large_;
      if (lost_large_ >= kLargeLossLimit) {
        const int64_t target = std::max<int64_t>(largest_acked_.GetBest(), floor_);
        // With 1450 sent and observed, a largest acknowledged size of 1350 becomes the target if
        // floor_ is not higher. If 1450 was itself acknowledged within the window, nothing falls
        // back.
        if (target < b && target < observed_size_) {
          FallBack(static_cast<uint32_t>(target), now,
                   "continuous lost packet(size >= " + std::to_string(b) + ") times reach " +
                       std::to_string(kLargeLossLimit) + ", observing mtu: " + std::to_string(observed_size_));
          return;
        }
      }
    }
    if (s != observed_size_) continue;
    ++lost_probes_;
    if (lost_probes_ >= kProbeLossLimit) {
      const int64_t target = std::max<int64_t>(floor_, largest_acked_.GetBest());
      if (target < observed_size_) {
        FallBack(static_cast<uint32_t>(target), now,
                 "continuous lost probe packet(size: " + std::to_string(observed_size_) + ") times reach " +
                     std::to_string(kProbeLossLimit));
        return;
      }
    }
    probe_interval_ = std::llround(static_cast<double>(probe_interval_) / 2);
    next_probe_time_ = std::min(next_probe_time_, now + probe_interval_);
  }
}

void MtuFallbackObserver::FallBack(uint32_t target, int64_t now, const std::string& reason) {
  NYT_LOG(1) << static_cast<const void*>(this) << " Detected Mtu Fallback To " << target << ", Reason: " << reason;
  // Resetting before the call lets the owner name a new size from inside it without having that
  // wiped.
  Reset(now);
  owner_.OnMtuFallback(target, now);
}

}  // namespace zorva::nyt
