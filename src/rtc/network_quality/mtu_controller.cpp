/*
 * Reduces a configured size, a probed size and the encryption flag to one packet limit. Each
 * setter stores its input and calls update, which recomputes the limit and calls back on a change.
 */
#include "rtc/network_quality/mtu_controller.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log/log.h"

namespace zorva::rtc {

MtuController::MtuController(int32_t fixedMtu, std::function<void(int32_t)> onMtuChanged)
    : fixedMtu_(fixedMtu), onMtuChanged_(std::move(onMtuChanged)) {
  // currentMtu_ starts at 0 and the first result is at least 1, so this call always announces.
  update();
}

int32_t MtuController::fixedMtuFromConfig(std::optional<int32_t> maxPayloadSize,
                                          std::optional<int32_t> maxVideoPayload) {
  int32_t mtu = -1;
  for (const std::optional<int32_t>& value : {maxPayloadSize, maxVideoPayload}) {
    if (!value) continue;
    base::log(base::kLogInfo, "Configure mtu: %d", *value);
    mtu = *value;
  }
  return mtu;
}

// A path probe of 1000 is stored as 964, giving 964 in the clear and 923 encrypted. A stored value
// outside 1 to 1199 falls back to 1200.
int32_t MtuController::computeMtu() const {
  if (fixedMtu_ > 0) return fixedMtu_;
  const int32_t base = probedMtu_ >= 1 && probedMtu_ <= kDefaultMtu - 1 ? probedMtu_ : kDefaultMtu;
  return encrypted_ ? base - kEncryptionOverhead : base;
}

void MtuController::update() {
  const int32_t mtu = computeMtu();
  if (mtu == currentMtu_) return;
  // Stored before the callback, so a callback that leads back into update sees the new value.
  currentMtu_ = mtu;
  base::log(base::kLogInfo, "update mtu, current mtu: %d", currentMtu_);
  if (onMtuChanged_) onMtuChanged_(currentMtu_);
}

void MtuController::reset() {
  base::log(base::kLogInfo, "MtuController reset");
  encrypted_ = false;
  probedMtu_ = 0;
  update();
}

void MtuController::setEncrypted(bool encrypted) {
  base::log(base::kLogInfo, "MtuController setEncrypted: %d", encrypted ? 1 : 0);
  encrypted_ = encrypted;
  update();
}

void MtuController::setProbedMtu(int32_t mtu) {
  base::log(base::kLogInfo, "MtuController setProbedMtu: %d", mtu);
  // A probe near the bottom of the range must not wrap around.
  const int64_t probed = static_cast<int64_t>(mtu) - kProbeOverhead;
  probedMtu_ = static_cast<int32_t>(std::max<int64_t>(probed, std::numeric_limits<int32_t>::min()));
  update();
}

}  // namespace zorva::rtc
