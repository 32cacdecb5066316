#include "webrtc/api/transport/units.h"

namespace webrtc {

namespace {
constexpr __int128 kRateRounding = 4000000;
constexpr __int128 kBitsMicrosPerByte = 8000000;
}  // namespace

DataSize operator*(DataRate rate, TimeDelta duration) {
  if (rate.bps() == 0 || duration.us() == 0) return DataSize::Zero();
  if (duration.IsMinusInfinity()) return DataSize::Zero();
  if (rate.IsInfinite() || duration.IsPlusInfinity()) return DataSize::Infinity();
  // 128-bit product: a gigabit over a few hours already leaves int64.
  const __int128 bytes =
      (static_cast<__int128>(rate.bps()) * duration.us() + kRateRounding) / kBitsMicrosPerByte;
  if (bytes >= units_internal::kPlusInf) return DataSize::Infinity();
  if (bytes < units_internal::kMinusInf + 1) return DataSize::Bytes(units_internal::kMinusInf + 1);
  return DataSize::Bytes(static_cast<int64_t>(bytes));
}

DataRate operator/(DataSize size, TimeDelta window) {
  if (!window.IsFinite() || window.us() <= 0 || size.bytes() < 0) return DataRate::Zero();
  if (size.IsInfinite()) return DataRate::Infinity();
  const __int128 bps = static_cast<__int128>(size.bytes()) * kBitsMicrosPerByte / window.us();
  if (bps >= units_internal::kPlusInf) return DataRate::Infinity();
  return DataRate::BitsPerSec(static_cast<int64_t>(bps));
}

}  // namespace webrtc
