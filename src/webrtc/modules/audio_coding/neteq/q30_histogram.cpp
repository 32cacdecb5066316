#include "webrtc/modules/audio_coding/neteq/q30_histogram.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace webrtc::neteq_shared {

void AddToQ30Histogram(std::span<int> buckets, size_t index, int forget_factor_q15) {
  int64_t sum = 0;
  for (int& bucket : buckets) {
    bucket = static_cast<int>((static_cast<int64_t>(bucket) * forget_factor_q15) >> 15);
  }
  buckets[index] += static_cast<int>(static_cast<int64_t>(32768 - forget_factor_q15) << 15);
  for (int bucket : buckets) sum += bucket;
  int64_t error = (int64_t{1} << 30) - sum;
  for (int& bucket : buckets) {
    if (error == 0) break;
    const int64_t step = std::min<int64_t>(std::llabs(error), bucket >> 4);
    if (error > 0) {
      bucket += static_cast<int>(step);
      error -= step;
    } else {
      bucket -= static_cast<int>(step);
      error += step;
    }
  }
}

void ResetQ30Histogram(std::span<int> buckets) {
  uint16_t v = 16386;
  for (int& bucket : buckets) {
    v >>= 1;
    bucket = static_cast<int>(v) << 16;
  }
}

}  // namespace webrtc::neteq_shared
