/*
 * Builds bounded text and offers small parsing and comparison helpers. The builder keeps size_
 * below capacity_ with a NUL at buffer_[size_], so either append path continues from there and
 * cuts off what does not fit. Append leaves the clamping to copyWithLimit, while AppendFormat
 * clamps the vsnprintf result itself.
 */
#include "webrtc/rtc_base/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtc {

SimpleStringBuilder::SimpleStringBuilder(char* buffer, size_t size)
    : buffer_(buffer), capacity_(size) {
  buffer_[0] = '\0';
}

SimpleStringBuilder& SimpleStringBuilder::Append(const char* text, ptrdiff_t length) {
  size_ += copyWithLimit(buffer_ + size_, capacity_ - size_, text, length);
  return *this;
}

SimpleStringBuilder& SimpleStringBuilder::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t room = capacity_ - size_;
  const int written = std::vsnprintf(buffer_ + size_, room, format, args);
  va_end(args);
  if (written < 0) {
    buffer_[size_] = '\0';
  } else {
    // vsnprintf returns the untruncated length: with room 4, "12345" gives 5 though only 3
    // characters were stored, so size_ grows by 3.
    size_ += std::min(static_cast<size_t>(written), room - 1);
  }
  return *this;
}

size_t copyWithLimit(char* dest, size_t dest_size, const char* source, ptrdiff_t source_length) {
  if (dest_size == 0) return 0;
  size_t length = 0;
  if (source != nullptr) {
    length = source_length < 0 ? std::strlen(source) : static_cast<size_t>(source_length);
  }
  if (length > dest_size - 1) length = dest_size - 1;
  if (length > 0) std::memcpy(dest, source, length);
  dest[length] = '\0';
  return length;
}

std::optional<int64_t> parseInt64(std::string_view text, int base) {
  // strtoll would skip leading blanks and accept '+'; this test refuses both, and also a hex text
  // starting with a letter.
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
    return std::nullopt;
  }
  const std::string copy(text);  // strtoll wants the NUL
  char* end = nullptr;
  // strtoll does not clear errno on success, so a stale value would pass for an overflow.
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, base);
  // A lone '-' or an embedded NUL leaves end short of the size and is refused.
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::string intToString(int value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%d", value);
  return buffer;
}

bool equalsIgnoreCase(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

}  // namespace rtc
