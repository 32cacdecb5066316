/*
 * Builds log lines and delivers them to the registered sinks and to stderr. RtcLog decodes a tag
 * string and its variable arguments into an RtcLogMessage, whose constructor writes the prefix and
 * whose destructor sends the finished line. The sink list is guarded by its own lock, while the
 * severities and the stderr switch are atomics. A lower severity value means more detail, so a
 * threshold accepts its own value and those above it.
 */
#include "webrtc/rtc_base/logging.h"

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/log_format.h"
#include "webrtc/rtc_base/string_utils.h"

namespace rtc {

namespace log_internal {

// Constant-initialised, so code that runs during static initialisation already reads kRtcLogNone
// here.
constinit std::atomic<int32_t> g_min_severity{kRtcLogNone};

size_t formatSigned(char* out, long long v) {
  // The longest 64-bit value takes 20 characters, so the conversion fits and its error code needs
  // no test.
  return static_cast<size_t>(std::to_chars(out, out + kLogNumberMax, v).ptr - out);
}

size_t formatUnsigned(char* out, unsigned long long v) {
  return static_cast<size_t>(std::to_chars(out, out + kLogNumberMax, v).ptr - out);
}

size_t formatDouble(char* out, double v) {
  // Precision 6 in general form prints 0.1 as "0.1" and 1234567.0 as "1.23457e+06".
  auto r = std::to_chars(out, out + kLogNumberMax, v, std::chars_format::general, 6);
  return r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
}

size_t formatLongDouble(char* out, long double v) {
  auto r = std::to_chars(out, out + kLogNumberMax, v, std::chars_format::general, 6);
  return r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
}

size_t formatPointer(char* out, const void* p) {
  out[0] = '0';
  out[1] = 'x';
  // Lowercase hexadecimal without padding, so a null pointer prints as "0x0".
  auto r = std::to_chars(out + 2, out + kLogNumberMax, reinterpret_cast<uintptr_t>(p), 16);
  return static_cast<size_t>(r.ptr - out);
}

}  // namespace log_internal

namespace {

constinit std::atomic<int32_t> g_log_debug_severity{kRtcLogNone};
constinit std::atomic<bool> g_log_to_stderr{true};

struct LogSinkEntry {
  RtcLogSink* sink;
  RtcLogSeverity threshold;
};

// The sink list and the lock that guards it, made on first use so that a
// statement logged during another file's static initialisation finds them.
struct LogSinkList {
  CriticalSection lock;
  std::vector<LogSinkEntry> entries;  // guarded by lock
};

LogSinkList& logSinks() {
  static LogSinkList* list = new LogSinkList();  // never destroyed: logging may outlive exit
  return *list;
}

// Call with the lock held.
void logUpdateMinSeverity(const LogSinkList& list) {
  // The result is the lowest of the debug severity and all sink thresholds, so the most detailed
  // listener decides it. With no sinks it is the debug severity alone.
  int32_t lowest = g_log_debug_severity.load(std::memory_order_relaxed);
  for (const LogSinkEntry& e : list.entries) lowest = std::min<int32_t>(lowest, e.threshold);
  log_internal::g_min_severity.store(lowest, std::memory_order_relaxed);
}

// Handles both separator styles by cutting after whichever comes last: "a/b\c.cc" gives "c.cc",
// and a name without a separator is returned whole.
const char* logBaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  const char* backslash = std::strrchr(file, '\\');
  const char* last = slash > backslash ? slash : backslash;  // null compares lowest
  return last ? last + 1 : file;
}

}  // namespace

// Folds the tag into the text, as in "tag: message", and forwards to the overload without a tag.
void RtcLogSink::OnLogMessage(std::string_view message, RtcLogSeverity severity,
                              const char* tag) {
  std::string line = tag ? tag : "(null)";
  line += ": ";
  line += message;
  OnLogMessage(line, severity);
}

void addRtcLogSink(RtcLogSink* sink, RtcLogSeverity threshold) {
  LogSinkList& list = logSinks();
  CritScope cs(&list.lock);
  // Duplicates are not checked: a sink added twice gets each accepted line twice, and has to be
  // removed twice.
  list.entries.push_back({sink, threshold});
  logUpdateMinSeverity(list);
}

void removeRtcLogSink(RtcLogSink* sink) {
  LogSinkList& list = logSinks();
  // Lines are delivered under this same lock, so once removal of a sink's last entry returns, no
  // other thread is still inside a call to that sink from here.
  CritScope cs(&list.lock);
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    if (it->sink == sink) {
      list.entries.erase(it);
      break;
    }
  }
  logUpdateMinSeverity(list);
}

void setRtcLogFilter(uint32_t filter) {
  RtcLogSeverity severity = kRtcLogNone;
  // The bits are tested from most to least detailed and the first match wins: 0x0006 has both the
  // warning and error bits and selects kRtcLogWarning. A filter with none of the four bits leaves
  // kRtcLogNone.
  if (filter & 0x0800) {
    severity = kRtcLogVerbose;
  } else if (filter & 0x0001) {
    severity = kRtcLogInfo;
  } else if (filter & 0x0002) {
    severity = kRtcLogWarning;
  } else if (filter & 0x0004) {
    severity = kRtcLogError;
  }
  g_log_debug_severity.store(severity, std::memory_order_relaxed);
  log_internal::g_min_severity.store(severity, std::memory_order_relaxed);
}

void setRtcLogToStderr(bool on) { g_log_to_stderr.store(on, std::memory_order_relaxed); }

RtcLogMessage::RtcLogMessage(const char* file, int line, RtcLogSeverity severity,
                             int error_context, int error)
    : severity_(severity) {
  inline_[0] = '\0';
  {
    LogSinkList& list = logSinks();
    CritScope cs(&list.lock);
    // Decided once for the message's life: a sink added after this point does not receive it,
    // because the destructor tests the same flag. With any sink registered the line is built, even
    // if each threshold later rejects it.
    noop_ = severity < g_log_debug_severity.load(std::memory_order_relaxed) &&
            list.entries.empty();
  }
  if (noop_) return;
  if (file != nullptr) {
    append("(");
    append(logBaseName(file));
    append(":");
    appendSigned(line);
    append("): ");
  }
  if (error_context != 0) {
    char buffer[1024];
    SimpleStringBuilder text(buffer, sizeof(buffer));
    text.AppendFormat("[0x%08X]", static_cast<unsigned>(error));
    if (error_context == 1) {
      char reason[256];
      // The GNU strerror_r returns the text, which need not lie in `reason`, so the returned
      // pointer is what gets printed. An errno of 2 gives "[0x00000002] No such file or
      // directory".
      text << " " << strerror_r(error, reason, sizeof(reason));
    }
    // Kept aside so that the destructor can put it after the statement's own text.
    extra_.assign(text.str(), text.size());
  }
}

RtcLogMessage::~RtcLogMessage() {
  if (noop_) return;
  if (!extra_.empty()) {
    append(" : ");
    append(extra_);
  }
  data_[size_] = '\0';  // sinks may read the line as a C string
  {
    // This view ends with its block, before the newline is appended below: that append may move
    // the storage, and it also keeps the newline out of what sinks receive.
    const std::string_view line(data_, size_);
    LogSinkList& list = logSinks();
    // The section is recursive, so a sink that logs from its callback re-enters it instead of
    // deadlocking.
    CritScope cs(&list.lock);
    for (const LogSinkEntry& e : list.entries) {
      if (e.threshold <= severity_) e.sink->OnLogMessage(line, severity_);
    }
  }
  if (severity_ >= g_log_debug_severity.load(std::memory_order_relaxed) &&
      g_log_to_stderr.load(std::memory_order_relaxed)) {
    append("\n");
    data_[size_] = '\0';
    std::fwrite(data_, 1, size_, stderr);
    std::fflush(stderr);
  }
}

// Makes room for `more` bytes. The capacity leaves out the terminating NUL, hence the extra byte
// in each resize. With 90 bytes used of 100, asking for 20 needs 110, so the capacity doubles to
// 200 and the storage is 201 bytes.
void RtcLogMessage::grow(size_t more) {
  const size_t need = size_ + more;
  if (need <= cap_) return;
  const size_t cap = std::max(need, cap_ * 2);
  if (data_ == inline_) {
    overflow_.resize(cap + 1);
    // Only the first move out of the inline array needs a copy; later resizes of overflow_ keep
    // the bytes themselves.
    std::memcpy(overflow_.data(), inline_, size_);
  } else {
    overflow_.resize(cap + 1);
  }
  // A resize may reallocate, so the pointer is taken again each time.
  data_ = overflow_.data();
  cap_ = cap;
}

void RtcLogMessage::appendText(const char* text) {
  append(text != nullptr ? std::string_view(text) : std::string_view("(null)"));
}

void RtcLogMessage::appendSigned(long long v) {
  char out[log_internal::kLogNumberMax];
  append(std::string_view(out, log_internal::formatSigned(out, v)));
}

void RtcLogMessage::appendUnsigned(unsigned long long v) {
  char out[log_internal::kLogNumberMax];
  append(std::string_view(out, log_internal::formatUnsigned(out, v)));
}

void RtcLogMessage::appendDouble(double v) {
  char out[log_internal::kLogNumberMax];
  append(std::string_view(out, log_internal::formatDouble(out, v)));
}

void RtcLogMessage::appendLongDouble(long double v) {
  char out[log_internal::kLogNumberMax];
  append(std::string_view(out, log_internal::formatLongDouble(out, v)));
}

void RtcLogMessage::appendPointer(const void* p) {
  char out[log_internal::kLogNumberMax];
  append(std::string_view(out, log_internal::formatPointer(out, p)));
}

// The tag string must describe the arguments exactly, since va_arg reads each one by the type its
// tag names. Tags {12, 1, 9, 0} mean a LogMetadata, an int and a C string. A list that does not
// open with a metadata tag is dropped before any argument is read.
void RtcLog(const char* tags, ...) {
  if (tags == nullptr) return;
  if (tags[0] != kLogArgMetadata && tags[0] != kLogArgMetadataErr) return;
  va_list ap;
  va_start(ap, tags);
  // Zeroed, so the plain form carries error context 0 and adds no error text.
  LogMetadataErr meta{};
  if (tags[0] == kLogArgMetadataErr) {
    meta = va_arg(ap, LogMetadataErr);
  } else {
    meta.meta = va_arg(ap, LogMetadata);
  }
  {
    const uint32_t ls = meta.meta.line_and_severity;
    RtcLogMessage message(meta.meta.file, static_cast<int>(ls >> 3),
                          static_cast<RtcLogSeverity>(ls & 7), meta.error_context, meta.error);
    if (!message.isNoop()) {
      const auto* t = reinterpret_cast<const unsigned char*>(tags) + 1;
      // Tag 0 or a further metadata tag ends the walk.
      for (; *t != kLogArgEnd && *t < kLogArgMetadata; ++t) {
        switch (*t) {
          case kLogArgInt: message.appendSigned(va_arg(ap, int)); break;
          case kLogArgLong: message.appendSigned(va_arg(ap, long)); break;
          case kLogArgLongLong: message.appendSigned(va_arg(ap, long long)); break;
          case kLogArgUInt: message.appendUnsigned(va_arg(ap, unsigned int)); break;
          case kLogArgULong: message.appendUnsigned(va_arg(ap, unsigned long)); break;
          case kLogArgULongLong: message.appendUnsigned(va_arg(ap, unsigned long long)); break;
          case kLogArgDouble: message.appendDouble(va_arg(ap, double)); break;
          case kLogArgLongDouble: message.appendLongDouble(va_arg(ap, long double)); break;
          case kLogArgCharP: message.appendText(va_arg(ap, const char*)); break;
          case kLogArgStdString: {
            const std::string* s = va_arg(ap, const std::string*);
            if (s != nullptr) {
              message.append(*s);
            } else {
              message.appendText(nullptr);
            }
            break;
          }
          case kLogArgVoidP: message.appendPointer(va_arg(ap, const void*)); break;
          default: break;
        }
      }
    }
  }
  va_end(ap);
}

}  // namespace rtc
