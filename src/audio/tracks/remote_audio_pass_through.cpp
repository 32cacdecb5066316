/*
 * Serves received audio that is handed on without decoding: passThroughFrame cuts the coded bytes
 * out of a packet, the meter turns byte counts into a rate, and the reorder buffer puts frames
 * back in sequence order. A caller inserts a packet and then calls release until it returns false,
 * since one insert can make several frames ready. Head and tail are ring indices, and equal
 * indices mean an empty buffer.
 */
#include "audio/tracks/remote_audio_pass_through.h"

#include <algorithm>

#include "commons/clock.h"

namespace zorva::audio {

std::optional<std::span<const uint8_t>> passThroughFrame(const rtc::audio_packet_t& packet) {
  const size_t held = std::min<size_t>(packet.length, packet.payload.size());
  if (held < kAudioHeaderBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.payload.data());
  return std::span<const uint8_t>(bytes + kAudioHeaderBytes, held - kAudioHeaderBytes);
}

// ---- PassThroughBitrateMeter ------------------------------------------------

PassThroughBitrateMeter::PassThroughBitrateMeter() : last_update_ms_(commons::currentTimeMs()) {}

// Polled more often than once an interval, it returns the previous rate with a fresh byte total.
// Example: 12500 new bytes over 1000 ms give 12500 x 8 / 1000 = 100 kbit/s. The unsigned byte
// difference stays right when the 32-bit counter wraps.
PassThroughBitrateMeter::Reading PassThroughBitrateMeter::update() {
  const uint64_t now = commons::currentTimeMs();
  const uint32_t bytes = bytes_.load(std::memory_order_relaxed);
  const auto elapsed = static_cast<uint32_t>(now - last_update_ms_);
  if (elapsed >= kIntervalMs) {
    // Bytes x 8 per ms is kbit/s.
    rate_kbps_ = static_cast<int32_t>(static_cast<double>(bytes - last_bytes_) * 8.0 /
                                      static_cast<double>(elapsed));
    last_bytes_ = bytes;
    last_packets_ = packets_.load(std::memory_order_relaxed);
    last_update_ms_ = now;
  }
  return Reading{rate_kbps_, bytes};
}

// ---- EncodedFrameReorderBuffer ----------------------------------------------

namespace {

// A power of two lets `& mask_` stand in for a modulo: a request for 100 slots gives 128.
size_t roundedCapacity(int capacity) {
  const size_t wanted = static_cast<size_t>(std::clamp(capacity, 16, 1024));
  size_t c = 16;
  while (c < wanted) c <<= 1;
  return c;
}

}  // namespace

EncodedFrameReorderBuffer::EncodedFrameReorderBuffer(int depth, int capacity)
    : slots_(roundedCapacity(capacity)), occupied_(slots_.size(), 0) {
  mask_ = slots_.size() - 1;
  window_ = slots_.size() / 2;
  depth_ = std::min(static_cast<size_t>(std::max(depth, 4)), slots_.size() / 4);
}

bool EncodedFrameReorderBuffer::insert(rtc::audio_packet_t&& packet) {
  std::lock_guard<std::mutex> guard(mutex_);
  const size_t cap = slots_.size();
  if (static_cast<int>(packet.type) != codec_) {
    std::fill(occupied_.begin(), occupied_.end(), 0);
    head_ = tail_;
    codec_ = packet.type;
  }
  const size_t index = packet.seq & mask_;
  if (head_ == tail_) {
    head_ = index;
    tail_ = index + 1;
  } else {
    // Distances in 1..cap: a distance of 0 is a whole ring.
    const size_t dh = ((head_ + cap - index) & mask_) == 0 ? cap : ((head_ + cap - index) & mask_);
    const size_t dt = ((tail_ + cap - index) & mask_) == 0 ? cap : ((tail_ + cap - index) & mask_);
    // In a ring of 64 with the head at 10, index 9 gives 1 and is refused, while index 12 gives 62
    // and is taken. A duplicate of the head gives 64 and overwrites its own slot.
    if (dh < window_) return false;  // late
    if (dt >= window_) tail_ = index + 1;
  }
  if (tail_ == cap) tail_ = 0;
  occupied_[index] = 1;
  slots_[index] = std::move(packet);
  return true;
}

void EncodedFrameReorderBuffer::skipEmptyLocked() {
  while (head_ != tail_ && occupied_[head_] == 0) head_ = (head_ + 1) & mask_;
}

size_t EncodedFrameReorderBuffer::sizeLocked() {
  skipEmptyLocked();
  return (tail_ + slots_.size() - head_) & mask_;
}

size_t EncodedFrameReorderBuffer::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sizeLocked();
}

bool EncodedFrameReorderBuffer::release(rtc::audio_packet_t& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Gaps inside the span count, so a lost frame is stepped over once enough later ones arrive.
  if (sizeLocked() < depth_) return false;
  out = std::move(slots_[head_]);
  occupied_[head_] = 0;
  // Step past the released slot at once: left at the head, a duplicate of
  // the frame just handed on would count as filling a gap and be handed on
  // a second time.
  skipEmptyLocked();
  return true;
}

}  // namespace zorva::audio
