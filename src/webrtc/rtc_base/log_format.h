// Number formatting shared by the log lines and the check reports: the
// default rules of a text stream (decimal integers, six significant digits,
// hexadecimal pointers). Each writes at most kLogNumberMax bytes and returns
// the count; no NUL.
#ifndef ZP_WEBRTC_RTC_BASE_LOG_FORMAT_H
#define ZP_WEBRTC_RTC_BASE_LOG_FORMAT_H

#include <cstddef>

namespace rtc::log_internal {

inline constexpr size_t kLogNumberMax = 64;

size_t formatSigned(char* out, long long v);
size_t formatUnsigned(char* out, unsigned long long v);
size_t formatDouble(char* out, double v);
size_t formatLongDouble(char* out, long double v);
size_t formatPointer(char* out, const void* p);

}  // namespace rtc::log_internal

#endif  // ZP_WEBRTC_RTC_BASE_LOG_FORMAT_H
