// SID payloads into the comfort-noise generator: any payload gives an order
// of at most 12, generation refuses exactly more than 640 samples and leaves
// a refused output untouched, and two generators fed the same input produce
// the same noise.
//
// Input: 1 byte output length selector, then the SID payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = static_cast<size_t>(data[0]) * 3;  // 0..765
  const std::span<const uint8_t> sid(data + 1, size - 1);
  webrtc::ComfortNoiseDecoder a;
  webrtc::ComfortNoiseDecoder b;
  a.UpdateSid(sid);
  b.UpdateSid(sid);
  zorva::fuzz::check(a.order_for_test() <= 12, "order");
  std::vector<int16_t> out_a(n, 0x1234);
  std::vector<int16_t> out_b(n, 0x1234);
  for (int round = 0; round < 3; ++round) {
    const bool ok = a.Generate(out_a, round == 0);
    zorva::fuzz::check(ok == (n <= 640), "refuses over 640");
    b.Generate(out_b, round == 0);
    zorva::fuzz::check(out_a == out_b, "deterministic");
    if (!ok) {
      for (int16_t s : out_a) zorva::fuzz::check(s == 0x1234, "refused output untouched");
    }
  }
  return 0;
}
