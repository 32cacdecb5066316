// parseInt64 in base 10 against a digit-by-digit reference: a value comes
// back exactly when the text is an optional '-' and decimal digits whose
// value fits in 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "webrtc/rtc_base/string_utils.h"

namespace {

std::optional<int64_t> webrtcReferenceParse(std::string_view text) {
  bool negative = false;
  size_t i = 0;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  __int128 value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> got = rtc::parseInt64(text, 10);
  if (got != webrtcReferenceParse(text)) std::abort();
  return 0;
}
