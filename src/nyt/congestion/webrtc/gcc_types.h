// Shared vocabulary of the delay- and loss-based controller behind the
// sender types 4-6: saturating microsecond times, the per-packet feedback
// record, the overuse verdict and a fixed-capacity queue.
//
// These classes share names with the media engine's own estimators; they
// live in their own namespace and are never mixed with those.
#ifndef ZP_NYT_CONGESTION_WEBRTC_GCC_TYPES_H
#define ZP_NYT_CONGESTION_WEBRTC_GCC_TYPES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zorva::nyt::webrtc {

// Times and durations in µs; these two stand for ±infinity.
inline constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

constexpr bool IsFinite(int64_t t) { return t != kPlusInfinity && t != kMinusInfinity; }

// time - time: +infinity when a is +infinity or b is -infinity, -infinity
// when a is -infinity or b is +infinity; finite results that do not fit
// saturate too.
constexpr int64_t TimeDiff(int64_t a, int64_t b) {
  if (a == kPlusInfinity || b == kMinusInfinity) return kPlusInfinity;
  if (a == kMinusInfinity || b == kPlusInfinity) return kMinusInfinity;
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return a > b ? kPlusInfinity : kMinusInfinity;
  return r;
}

// time + duration, with the same saturation.
constexpr int64_t TimeAdd(int64_t a, int64_t b) {
  if (a == kPlusInfinity || b == kPlusInfinity) return kPlusInfinity;
  if (a == kMinusInfinity || b == kMinusInfinity) return kMinusInfinity;
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? kPlusInfinity : kMinusInfinity;
  return r;
}

// µs to ms rounded half away from zero; infinities stay what they are.
constexpr int64_t ToMsRounded(int64_t us) {
  if (!IsFinite(us)) return us;
  const int64_t q = us / 1000;
  const int64_t r = us % 1000;
  if (r >= 500) return q + 1;
  if (r <= -500) return q - 1;
  return q;
}

// Clamps an int64 to the int32 range.
constexpr int32_t SaturateInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Clamps an int64 to [0, UINT32_MAX].
constexpr uint32_t SaturateUint32(int64_t v) {
  if (v < 0) return 0;
  if (v > int64_t{std::numeric_limits<uint32_t>::max()}) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Truncates a double into [0, UINT32_MAX]; NaN gives 0.
constexpr uint32_t TruncateToUint32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The detector's verdict.
enum class BandwidthUsage : int32_t {
  Normal = 0,
  Underusing = 1,
  Overusing = 2,
  HeavyOverusing = 3,
};

// One packet as the send-time history and the estimators see it. Times in
// ms, -1 = unknown.
struct PacketFeedback {
  PacketFeedback() = default;
  // A record for a feedback lookup.
  PacketFeedback(int64_t arrival_ms, uint16_t sequence) : arrival_time_ms(arrival_ms), sequence_number(sequence) {}

  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;  // -1 = not received
  int64_t send_time_ms = -1;     // -1 = not known to the history
  uint16_t sequence_number = 0;  // low 16 bits of the packet number
  int64_t long_sequence_number = 0;
  uint64_t payload_size = 0;  // bytes
  uint16_t local_net_id = 0;
  uint16_t remote_net_id = 0;
};

// Feedback list order: arrival, then send time, then sequence number, all
// ascending (lost packets, arrival -1, first).
struct PacketFeedbackComparator {
  bool operator()(const PacketFeedback& a, const PacketFeedback& b) const {
    if (a.arrival_time_ms != b.arrival_time_ms) return a.arrival_time_ms < b.arrival_time_ms;
    if (a.send_time_ms != b.send_time_ms) return a.send_time_ms < b.send_time_ms;
    return a.sequence_number < b.sequence_number;
  }
};

// A queue of at most N values in a fixed array; index 0 is the oldest.
// push_back on a full queue drops the oldest.
template <typename T, size_t N>
class GccRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }
  const T& operator[](size_t i) const { return items_[(head_ + i) % N]; }
  const T& front() const { return items_[head_]; }
  const T& back() const { return items_[(head_ + size_ - 1) % N]; }
  void push_back(const T& v) {
    if (size_ == N) pop_front();
    items_[(head_ + size_) % N] = v;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % N;
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::array<T, N> items_{};
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_GCC_TYPES_H
