/*
 * Holds the scaling and text forms of the units. Both multiplications round through one saturating
 * helper, so a product too large for 64 bits becomes the infinite value instead of overflowing.
 */
#include "nyt/base/units.h"

#include <cmath>

#include "nyt/base/packet_number.h"

namespace zorva::nyt {
namespace {

// llround is undefined outside the 64-bit range: saturate instead.
int64_t unitsRoundSaturating(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63. The largest int64_t has no exact double, so the test is >= against the
  // next power.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return std::llround(v);
}

}  // namespace

TimeDelta TimeDelta::operator*(double x) const {
  return TimeDelta(unitsRoundSaturating(x * static_cast<double>(us_)));
}

std::string TimeDelta::ToString() const { return std::to_string(ToMilliseconds()); }

Bandwidth Bandwidth::operator*(double x) const {
  const int64_t v = unitsRoundSaturating(x * static_cast<double>(bps_));
  return Bandwidth(v < 0 ? 0 : v);
}

std::string Bandwidth::ToString() const { return std::to_string(ToKBitsPerSecond()) + " kbps"; }

std::string PacketNumber::ToString() const {
  if (!IsInitialized()) return "uninitialized";
  return std::to_string(value());
}

}  // namespace zorva::nyt
