#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace webrtc {

namespace {

// wraps * 2^32 + ts, in unsigned arithmetic so that an absurd number of wraps
// wraps around instead of overflowing.
int64_t unwrapperCompose(int64_t wraps, uint32_t ts) {
  return static_cast<int64_t>((static_cast<uint64_t>(wraps) << 32) + ts);
}

// a newer than b under 16-bit wrap-around; a distance of exactly half the
// range goes to the larger raw value.
bool unwrapperIsNewer16(uint16_t a, uint16_t b) {
  const uint16_t forward = static_cast<uint16_t>(a - b);
  if (forward == 0x8000) return a > b;
  return forward != 0 && forward < 0x8000;
}

}  // namespace

int64_t SequenceNumberUnwrapper::Unwrap(uint16_t value) {
  if (!seen_) {
    seen_ = true;
    last_value_ = value;
    return last_value_;
  }
  const uint16_t last16 = static_cast<uint16_t>(last_value_ & 0xFFFF);
  int64_t delta = static_cast<int64_t>(value) - last16;
  if (unwrapperIsNewer16(value, last16)) {
    if (delta < 0) delta += 0x10000;
  } else if (value > last16 && last_value_ + delta > 0xFFFF) {
    delta -= 0x10000;
  }
  last_value_ += delta;
  return last_value_;
}

int64_t U32TimestampUnwrapper::Unwrap(uint32_t ts) {
  if (wrap_count_ == -1) {
    last_value_ = ts;
    wrap_count_ = 0;
    return ts;
  }
  if (ts < last_value_) {
    if (ts <= 0x0FFFFFFEu && last_value_ >= 0xF0000000u) ++wrap_count_;
  } else if (static_cast<uint32_t>(ts - last_value_) > 0xF0000000u) {
    return unwrapperCompose(wrap_count_ - 1, ts);
  }
  last_value_ = ts;
  return unwrapperCompose(wrap_count_, ts);
}

}  // namespace webrtc
