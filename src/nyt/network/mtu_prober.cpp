#include "nyt/network/mtu_prober.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {
namespace {

constexpr size_t kRandomPoolSize = 2048;

// Built on first use, so that a static initialiser anywhere may reach it.
struct MtuRandomPool {
  MtuRandomPool() : source(CreateRandomSource()) { source->RandBytes(bytes.data(), bytes.size()); }
  std::mutex mutex;  // the source is drawn from by any thread's paths
  std::unique_ptr<RandomSource> source;
  std::array<uint8_t, kRandomPoolSize> bytes{};
};

MtuRandomPool& MtuPool() {
  static MtuRandomPool pool;
  return pool;
}

// Fills the pool when the library is loaded.
const bool kMtuPoolReady = (InitRandomBytePool(), true);

}  // namespace

void InitRandomBytePool() { MtuPool(); }

const uint8_t* GetRandomBytes(size_t length) {
  if (length >= kRandomPoolSize) return nullptr;
  MtuRandomPool& pool = MtuPool();
  uint32_t r = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.source->RandBytes(&r, sizeof(r));
  }
  return pool.bytes.data() + r % (kRandomPoolSize + 1 - length);
}

MtuProber::MtuProber(Delegate* delegate, const TransportClock& clock) : delegate_(delegate), clock_(clock) {
  (void)kMtuPoolReady;
}

MtuProber::~MtuProber() = default;

void MtuProber::ResetSearch() {
  probe_size_ = 0;
  probe_count_ = 0;
  lost_probe_count_ = 0;
  probe_gap_ = kInitialGap;
}

void MtuProber::SetFinalTarget(uint32_t target) {
  target = std::min(target, kMaxTarget);
  if (target == final_target_) return;
  final_target_ = target;
  NYT_LOG(0) << "set final MTU discover target: " << target << ", current MTU: " << max_packet_size_;
  if (current_target_ > final_target_) current_target_ = final_target_;
  ResetSearch();
  if (!observer_) CreateFallbackObserverIfNeeded(clock_.Now());
}

void MtuProber::SetMaxPacketSize(uint32_t size) {
  if (size == max_packet_size_) return;
  max_packet_size_ = size;
  NYT_LOG(0) << "set max packet size: " << size << ", final MTU discover target: " << final_target_;
  if (size >= current_target_) current_target_ = final_target_;
  ResetSearch();
}

void MtuProber::SetFallbackObserverEnabled(bool on, int64_t now) {
  fallback_enabled_ = on;
  if (on) {
    CreateFallbackObserverIfNeeded(now);
  } else {
    observer_.reset();
  }
}

void MtuProber::SetFallbackFloor(uint32_t size) {
  fallback_floor_ = size;
  if (observer_) {
    observer_->set_floor(size);
  } else {
    CreateFallbackObserverIfNeeded(clock_.Now());
  }
}

void MtuProber::CreateFallbackObserverIfNeeded(int64_t now) {
  if (!fallback_enabled_ || observer_ || fallback_floor_ >= final_target_) return;
  observer_ = std::make_unique<MtuFallbackObserver>(*this, max_packet_size_, now, fallback_floor_);
}

void MtuProber::OnPacketSent(const MtuSentPacket& packet, int64_t now) {
  if (observer_) {
    observer_->OnTimer(now);
    if (observer_) observer_->OnPacketSent(packet, now);
  }
  if (finished_) return;
  if (max_packet_size_ >= final_target_) {
    Finish(now);
    return;
  }
  if (!packet.number.IsInitialized() || probe_count_ >= kProbesPerWindow) return;
  if (!next_probe_number_.IsInitialized()) {
    next_probe_number_ = packet.number.Plus(probe_gap_ + 1);
    return;
  }
  if (packet.number.IsOlderThan(next_probe_number_)) return;
  probe_gap_ = std::min(probe_gap_ * 2, kMaxGap);
  next_probe_number_ = packet.number.Plus(probe_gap_ + 1);
  ++probe_count_;
  SendNextProbe();
}

void MtuProber::SendNextProbe() {
  if (delegate_ == nullptr) return;
  if (max_packet_size_ < current_target_) {
    const uint32_t distance = current_target_ - max_packet_size_;
    probe_size_ = std::min({max_packet_size_ + std::max(kMinStep, distance / 2), current_target_, kMaxTarget});
  } else {
    probe_size_ = current_target_;
  }
  NYT_LOG(0) << "Sending a path MTU discovery packet, probe count: " << probe_count_
             << ", final target: " << final_target_ << ", current target: " << current_target_
             << ", current probe size: " << probe_size_ << ", current MTU: " << max_packet_size_;
  delegate_->SendMtuProbe(probe_size_);
}

void MtuProber::OnCongestionEvent(std::span<const uint32_t> acked, std::span<const uint32_t> lost, int64_t now) {
  if (!acked.empty()) OnProbesAcked(acked, now);
  if (!lost.empty()) OnProbesLost(lost, now);
  if (observer_) observer_->OnCongestionEvent(acked, lost, now);
}

void MtuProber::OnProbesAcked(std::span<const uint32_t> sizes, int64_t now) {
  const uint32_t largest = *std::max_element(sizes.begin(), sizes.end());
  if (largest <= max_packet_size_) return;
  probe_size_ = 0;
  probe_count_ = 0;
  lost_probe_count_ = 0;
  max_packet_size_ = largest;
  if (delegate_ != nullptr) delegate_->OnPathMtuChanged(largest, now);
  if (largest >= final_target_) Finish(now);
}

void MtuProber::OnProbesLost(std::span<const uint32_t> sizes, int64_t now) {
  for (uint32_t s : sizes) {
    if (finished_) return;
    if (probe_size_ == 0 || s != probe_size_) continue;
    NYT_LOG(0) << "Mtu probe packet lost, size: " << s;
    if (++lost_probe_count_ < kProbesPerWindow) continue;
    if (probe_size_ <= max_packet_size_ + kMinStep) {
      Finish(now);
      return;
    }
    current_target_ = probe_size_;
    probe_size_ = 0;
    probe_count_ = 0;
    lost_probe_count_ = 0;
  }
}

void MtuProber::Finish(int64_t now) {
  if (finished_) return;
  finished_ = true;
  ResetSearch();
  if (observer_) observer_->Observe(max_packet_size_, now);
  NYT_LOG(0) << "MTU probe finish, MTU discovery target: " << final_target_ << ", max packet size: "
             << max_packet_size_;
  if (delegate_ != nullptr) delegate_->OnProbeFinished(max_packet_size_, final_target_);
}

void MtuProber::Restart() {
  if (max_packet_size_ >= final_target_) return;
  finished_ = false;
  ResetSearch();
  current_target_ = final_target_;
  NYT_LOG(0) << "Restart MTU discover, final target: " << final_target_ << ", current MTU: " << max_packet_size_;
}

void MtuProber::OnMtuFallback(uint32_t size, int64_t now) {
  if (delegate_ != nullptr) delegate_->OnPathMtuChanged(size, now);
  if (observer_) observer_->Observe(size, now);
  max_packet_size_ = size;
  Restart();
}

void MtuProber::SendProbe(uint32_t size) {
  if (delegate_ != nullptr) delegate_->SendMtuProbe(size);
}

}  // namespace zorva::nyt
