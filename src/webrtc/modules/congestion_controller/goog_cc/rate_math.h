// Conversions of computed rates into the integer types the estimators keep.
// Feedback is tainted input: a rate computed from it may be NaN, negative or
// beyond the integer's range, and a plain cast of such a value is undefined.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_RATE_MATH_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_RATE_MATH_H

#include <cmath>
#include <cstdint>
#include <limits>

namespace webrtc::goog_cc_internal {

// Truncates towards zero; NaN and negative values give 0, values past the
// range its largest value.
template <typename Int>
Int saturatedCast(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace webrtc::goog_cc_internal

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_RATE_MATH_H
