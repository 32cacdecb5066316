// Fixed-buffer text building and the few string utilities the engine's
// logging, checks and codec tables use.
#ifndef ZP_WEBRTC_RTC_BASE_STRING_UTILS_H
#define ZP_WEBRTC_RTC_BASE_STRING_UTILS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

// Builds a NUL-terminated text in caller-supplied storage, dropping what
// does not fit. The storage must outlive the builder and hold at least one
// byte.
class SimpleStringBuilder {
 public:
  SimpleStringBuilder(char* buffer, size_t size);
  SimpleStringBuilder(const SimpleStringBuilder&) = delete;
  SimpleStringBuilder& operator=(const SimpleStringBuilder&) = delete;

  // Appends `length` bytes of `text`, or up to its NUL when `length` is -1.
  SimpleStringBuilder& Append(const char* text, ptrdiff_t length = -1);
  SimpleStringBuilder& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  SimpleStringBuilder& operator<<(const char* text) { return Append(text); }
  SimpleStringBuilder& operator<<(char c) { return Append(&c, 1); }
  SimpleStringBuilder& operator<<(const std::string& s) {
    return Append(s.data(), static_cast<ptrdiff_t>(s.size()));
  }
  SimpleStringBuilder& operator<<(int v) { return AppendFormat("%d", v); }
  SimpleStringBuilder& operator<<(unsigned v) { return AppendFormat("%u", v); }
  SimpleStringBuilder& operator<<(unsigned long v) { return AppendFormat("%lu", v); }

  const char* str() const { return buffer_; }
  size_t size() const { return size_; }

 private:
  char* const buffer_;
  const size_t capacity_;
  size_t size_ = 0;
};

// Copies at most dest_size - 1 bytes of `source` (`source_length` bytes, or
// up to its NUL when it is -1) and a NUL after them; returns the number of
// bytes copied. A dest_size of 0 copies nothing.
size_t copyWithLimit(char* dest, size_t dest_size, const char* source,
                     ptrdiff_t source_length = -1);

// The value of a whole text in `base`; nothing unless the text starts with
// '-' or a decimal digit, every byte is consumed and the value fits.
std::optional<int64_t> parseInt64(std::string_view text, int base = 10);

std::string intToString(int value);

// Equal lengths and equal bytes once ASCII A-Z are folded to a-z.
bool equalsIgnoreCase(const char* a, size_t a_length, const char* b, size_t b_length);

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_STRING_UTILS_H
