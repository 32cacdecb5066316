// Fatal checks of the media engine. A check whose condition does not hold
// prints a fixed report to standard error and aborts; the report is the only
// output. Further arguments are printed after the condition and are
// evaluated only when the check fails:
//
//   RTC_CHECK(ok, "decoder ", id, " refused");
//   RTC_CHECK_LE(length, capacity, "for payload type ", pt);
//
// A comparison check evaluates each operand once and reports both values
// as "(a vs. b)".
#ifndef ZP_WEBRTC_RTC_BASE_CHECKS_H
#define ZP_WEBRTC_RTC_BASE_CHECKS_H

#include "webrtc/rtc_base/log_args.h"

namespace rtc {

// Reports a failed check and aborts. `tags` describes the arguments as for
// RtcLog, except that a first tag of 12 marks a comparison whose two values
// are the next two arguments; tags 5 and 11 both print as an unsigned long.
[[noreturn]] void FatalLog(const char* file, int line, const char* condition, const char* tags,
                           ...);

template <typename... Args>
[[noreturn]] void rtcCheckFailed(const char* file, int line, const char* condition,
                                 const Args&... args) {
  FatalLog(file, line, condition, LogArgTags<LogArgType<Args>...>::value, logArg(args)...);
}

template <typename A, typename B, typename... Args>
[[noreturn]] void rtcCheckOpFailed(const char* file, int line, const char* condition, const A& a,
                                   const B& b, const Args&... args) {
  FatalLog(file, line, condition,
           LogArgTags<LogCheckCompare, LogArgType<A>, LogArgType<B>, LogArgType<Args>...>::value,
           logArg(a), logArg(b), logArg(args)...);
}

}  // namespace rtc

#define RTC_CHECK(condition, ...)                                                             \
  do {                                                                                        \
    if (!(condition)) [[unlikely]] {                                                          \
      ::rtc::rtcCheckFailed(__FILE__, __LINE__, #condition __VA_OPT__(, ) __VA_ARGS__);       \
    }                                                                                         \
  } while (0)

#define ZP_RTC_CHECK_OP(op, a, b, ...)                                                        \
  do {                                                                                        \
    const auto& zp_rtc_check_a = (a);                                                         \
    const auto& zp_rtc_check_b = (b);                                                         \
    if (!(zp_rtc_check_a op zp_rtc_check_b)) [[unlikely]] {                                   \
      ::rtc::rtcCheckOpFailed(__FILE__, __LINE__, #a " " #op " " #b, zp_rtc_check_a,          \
                              zp_rtc_check_b __VA_OPT__(, ) __VA_ARGS__);                     \
    }                                                                                         \
  } while (0)

#define RTC_CHECK_EQ(a, b, ...) ZP_RTC_CHECK_OP(==, a, b __VA_OPT__(, ) __VA_ARGS__)
#define RTC_CHECK_NE(a, b, ...) ZP_RTC_CHECK_OP(!=, a, b __VA_OPT__(, ) __VA_ARGS__)
#define RTC_CHECK_LT(a, b, ...) ZP_RTC_CHECK_OP(<, a, b __VA_OPT__(, ) __VA_ARGS__)
#define RTC_CHECK_LE(a, b, ...) ZP_RTC_CHECK_OP(<=, a, b __VA_OPT__(, ) __VA_ARGS__)
#define RTC_CHECK_GT(a, b, ...) ZP_RTC_CHECK_OP(>, a, b __VA_OPT__(, ) __VA_ARGS__)
#define RTC_CHECK_GE(a, b, ...) ZP_RTC_CHECK_OP(>=, a, b __VA_OPT__(, ) __VA_ARGS__)

#endif  // ZP_WEBRTC_RTC_BASE_CHECKS_H
