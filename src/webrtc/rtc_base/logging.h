// The media engine's logging: a severity test before each statement, one
// variadic entry whose first argument is a tag string describing the rest,
// and a list of sinks that receive the finished lines. Engine code logs only
// through RTC_LOG and RTC_LOG_ERRNO:
//
//   RTC_LOG(Warning, "late packet ", seq, " by ", delay_ms, " ms");
//
// A statement below the minimum severity evaluates none of its arguments.
//
// Threading: statements may run on any thread. Sinks are called with the
// recursive log lock held, in registration order; a sink must never wait on
// another thread that logs (the service's forwarding sink only posts).
#ifndef ZP_WEBRTC_RTC_BASE_LOGGING_H
#define ZP_WEBRTC_RTC_BASE_LOGGING_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "webrtc/rtc_base/log_args.h"

namespace rtc {

enum RtcLogSeverity : int32_t {
  kRtcLogVerbose = 1,
  kRtcLogInfo = 2,
  kRtcLogWarning = 3,
  kRtcLogError = 4,
  kRtcLogNone = 5,  // threshold at which nothing passes
};

class RtcLogSink {
 public:
  virtual ~RtcLogSink() = default;
  // Passes tag + ": " + message to the plain form.
  virtual void OnLogMessage(std::string_view message, RtcLogSeverity severity, const char* tag);
  // One finished line without a line end. `message` stays valid only for
  // the call; its data is NUL-terminated.
  virtual void OnLogMessage(std::string_view message, RtcLogSeverity severity) = 0;
};

namespace log_internal {
// The lowest severity that can reach any output; read without the lock.
extern std::atomic<int32_t> g_min_severity;
}  // namespace log_internal

// Whether a statement of that severity would be formatted at all.
inline bool RtcLogVerboseOn() {
  return kRtcLogVerbose >= log_internal::g_min_severity.load(std::memory_order_relaxed);
}
inline bool RtcLogInfoOn() {
  return kRtcLogInfo >= log_internal::g_min_severity.load(std::memory_order_relaxed);
}
inline bool RtcLogWarningOn() {
  return kRtcLogWarning >= log_internal::g_min_severity.load(std::memory_order_relaxed);
}
inline bool RtcLogErrorOn() {
  return kRtcLogError >= log_internal::g_min_severity.load(std::memory_order_relaxed);
}

// Formats and emits one line. `tags` describes the arguments: the first tag
// is kLogArgMetadata or kLogArgMetadataErr for the metadata argument that
// follows, the others the message parts in order, ended by 0. A statement
// whose first tag is neither produces nothing; a part tag of 12 or more ends
// the parts. Null texts print as "(null)".
void RtcLog(const char* tags, ...);

// Appends (sink, threshold): the sink receives every line of at least that
// severity. The caller keeps the sink alive until it is removed.
void addRtcLogSink(RtcLogSink* sink, RtcLogSeverity threshold);
// Removes the first entry holding `sink`, if any.
void removeRtcLogSink(RtcLogSink* sink);
// Sets the debug and the minimum severity from the engine log filter bits:
// 0x0800 verbose, else 0x0001 info, else 0x0002 warning, else 0x0004 error,
// else none. Sink thresholds count again at the next sink change.
void setRtcLogFilter(uint32_t filter);
// Whether lines at or above the debug severity also go to standard error.
void setRtcLogToStderr(bool on);

// One line in the making. Formats only when some output can take the line;
// the destructor hands it to the sinks and to standard error.
class RtcLogMessage {
 public:
  RtcLogMessage(const char* file, int line, RtcLogSeverity severity, int error_context = 0,
                int error = 0);
  ~RtcLogMessage();
  RtcLogMessage(const RtcLogMessage&) = delete;
  RtcLogMessage& operator=(const RtcLogMessage&) = delete;

  bool isNoop() const { return noop_; }
  // Each append formats one part by the stream's default rules: integers in
  // decimal, floating point with six significant digits, pointers in hex.
  void append(std::string_view text) {
    if (text.size() > cap_ - size_) grow(text.size());
    if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void appendText(const char* text);  // null prints "(null)"
  void appendSigned(long long v);
  void appendUnsigned(unsigned long long v);
  void appendDouble(double v);
  void appendLongDouble(long double v);
  void appendPointer(const void* p);

 private:
  // Inline storage that covers nearly every line; longer lines spill into
  // `overflow_`.
  static constexpr size_t kInline = 480;
  void grow(size_t more);

  char inline_[kInline];
  char* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline - 1;  // one byte is kept for the NUL
  std::string overflow_;
  RtcLogSeverity severity_;
  std::string extra_;  // the error description
  bool noop_ = false;
};

template <typename M, typename... Args>
void rtcLogStatement(const M& meta, const Args&... args) {
  RtcLog(LogArgTags<M, LogArgType<Args>...>::value, meta, logArg(args)...);
}

}  // namespace rtc

#define ZP_RTC_LOG_META(sev) \
  ::rtc::LogMetadata { __FILE__, (static_cast<uint32_t>(__LINE__) << 3) | ::rtc::kRtcLog##sev }

// RTC_LOG(Verbose|Info|Warning|Error, parts...)
#define RTC_LOG(sev, ...)                                                         \
  do {                                                                            \
    if (::rtc::RtcLog##sev##On()) {                                               \
      ::rtc::rtcLogStatement(ZP_RTC_LOG_META(sev) __VA_OPT__(, ) __VA_ARGS__);    \
    }                                                                             \
  } while (0)

// As RTC_LOG, ending the line with the current errno and its text.
#define RTC_LOG_ERRNO(sev, ...)                                                         \
  do {                                                                                  \
    if (::rtc::RtcLog##sev##On()) {                                                     \
      const int zp_rtc_log_errno = errno;                                               \
      ::rtc::rtcLogStatement(::rtc::LogMetadataErr{ZP_RTC_LOG_META(sev), 1, zp_rtc_log_errno} \
                                 __VA_OPT__(, ) __VA_ARGS__);                           \
    }                                                                                   \
  } while (0)

#endif  // ZP_WEBRTC_RTC_BASE_LOGGING_H
