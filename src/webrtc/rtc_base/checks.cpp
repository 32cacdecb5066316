/*
 * Builds the text of a failed check, writes it to standard error and aborts. FatalLog walks a
 * string of type tags in step with its variadic arguments, and checkAppendArg turns each pair into
 * text. The tags are the only record of the argument types, so tag order and argument order must
 * agree.
 */
#include "webrtc/rtc_base/checks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "webrtc/rtc_base/log_format.h"

namespace rtc {

namespace {

// Appends one argument of a check by its tag. False, consuming nothing, for
// a tag that names no value.
bool checkAppendArg(std::string& out, unsigned char tag, va_list* ap) {
  // Holds formatted numbers only. Strings have no length bound, so their cases append to out
  // directly and return early.
  char num[log_internal::kLogNumberMax];
  size_t n = 0;
  switch (tag) {
    case kLogArgInt: n = log_internal::formatSigned(num, va_arg(*ap, int)); break;
    case kLogArgLong: n = log_internal::formatSigned(num, va_arg(*ap, long)); break;
    case kLogArgLongLong: n = log_internal::formatSigned(num, va_arg(*ap, long long)); break;
    case kLogArgUInt: n = log_internal::formatUnsigned(num, va_arg(*ap, unsigned int)); break;
    case kLogArgULong: n = log_internal::formatUnsigned(num, va_arg(*ap, unsigned long)); break;
    case kLogArgULongLong:
      n = log_internal::formatUnsigned(num, va_arg(*ap, unsigned long long));
      break;
    case kLogArgDouble: n = log_internal::formatDouble(num, va_arg(*ap, double)); break;
    case kLogArgLongDouble:
      n = log_internal::formatLongDouble(num, va_arg(*ap, long double));
      break;
    case kLogArgCharP: {
      const char* s = va_arg(*ap, const char*);
      out += s != nullptr ? s : "(null)";
      return true;
    }
    case kLogArgStdString: {
      const std::string* s = va_arg(*ap, const std::string*);
      out += s != nullptr ? *s : std::string("(null)");
      return true;
    }
    case kLogArgVoidP:
      n = log_internal::formatUnsigned(
          num, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(va_arg(*ap, const void*))));
      break;
    default: return false;
  }
  out.append(num, n);
  return true;
}

}  // namespace

void FatalLog(const char* file, int line, const char* condition, const char* tags, ...) {
  // Saved first, because the calls below may change errno.
  const int last_error = errno;
  va_list ap;
  va_start(ap, tags);
  char num[log_internal::kLogNumberMax];
  std::string report = "\n\n#\n# Fatal error in: ";
  report += file != nullptr ? file : "(null)";
  report += ", line ";
  report.append(num, log_internal::formatSigned(num, line));
  report += "\n# last system error: ";
  report.append(num, log_internal::formatSigned(num, last_error));
  report += "\n# Check failed: ";
  const char* cond = condition != nullptr ? condition : "(null)";
  const auto* t = reinterpret_cast<const unsigned char*>(tags != nullptr ? tags : "");
  // The two operands are collected separately since they print after the condition: a <= b with 5
  // and 3 reads "a <= b (5 vs. 3)". The tag pointer moves on only after a value was read, so an
  // unknown tag is left for the loop below to report.
  if (*t == kLogArgMetadata) {
    ++t;
    std::string a;
    std::string b;
    if (checkAppendArg(a, *t, &ap)) {
      ++t;
      if (checkAppendArg(b, *t, &ap)) {
        ++t;
        report += cond;
        report += " (" + a + " vs. " + b + ")\n# ";
      }
    }
  } else {
    report += cond;
    report += "\n# ";
  }
  for (; *t != kLogArgEnd; ++t) {
    // Stops at the first unknown tag: without its type the argument cannot be skipped, and later
    // ones would be read from the wrong place.
    if (*t >= kLogArgMetadata || !checkAppendArg(report, *t, &ap)) {
      report += "[Invalid CheckArgType:";
      report.append(num, log_internal::formatUnsigned(num, *t));
      report += "]";
      break;
    }
  }
  va_end(ap);
  // Pushes out pending standard output before the report, as abort need not flush it.
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace rtc
