// Captures the lines of the transport libraries' log hook for the duration of
// a test.
#ifndef ZP_TESTS_TRANSPORT_LOG_CAPTURE_H
#define ZP_TESTS_TRANSPORT_LOG_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"

namespace transport::testing {

class LogCapture {
 public:
  LogCapture() { ::zorva::base::setLibraryLogHook(&LogCapture::hook, this); }
  ~LogCapture() { ::zorva::base::setLibraryLogHook(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // (library level, text) in the order they were logged.
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
  bool contains(const std::string& part) const {
    for (const auto& [level, text] : lines_) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The level of the first line holding `part`; -1 when none.
  int levelOf(const std::string& part) const {
    for (const auto& [level, text] : lines_) {
      if (text.find(part) != std::string::npos) return level;
    }
    return -1;
  }
  void clear() { lines_.clear(); }

 private:
  static void hook(int level, const char* format, va_list ap, void* context) {
    char buf[4096];
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    static_cast<LogCapture*>(context)->lines_.emplace_back(level, buf);
  }

  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace transport::testing

#endif  // ZP_TESTS_TRANSPORT_LOG_CAPTURE_H
