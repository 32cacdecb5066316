#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace webrtc {

namespace {

// wraps * 2^32 + ts, in unsigned arithmetic so that an absurd number of wraps
// wraps around instead of overflowing.
int64_t unwrapperCompose(int64_t wraps, uint32_t ts) {
  return static_cast<int64_t>((static_cast<uint64_t>(wraps) << 32) + ts);
}

}  // namespace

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
