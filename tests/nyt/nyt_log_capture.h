// Captures the library log lines of the transport while alive.
#ifndef ZP_TESTS_NYT_NYT_LOG_CAPTURE_H
#define ZP_TESTS_NYT_NYT_LOG_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "nyt/base/logging.h"

namespace zorva::nyt::testing {

// The hook is registered with this object's address, which is why copying is deleted. The
// destructor clears the hook instead of restoring an earlier one, so captures must not overlap.
class NytLogCapture {
 public:
  NytLogCapture() {
    ResetNytLogCountersForTest();
    ::zorva::base::setLibraryLogHook(&NytLogCapture::Hook, this);
  }
  ~NytLogCapture() { ::zorva::base::setLibraryLogHook(nullptr, nullptr); }
  NytLogCapture(const NytLogCapture&) = delete;
  NytLogCapture& operator=(const NytLogCapture&) = delete;

  // (level, text) in order.
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
  // Matches the level and the whole formatted line, not a part of it, so expected texts need the
  // "[NYT]" prefix.
  bool Contains(int level, const std::string& text) const {
    for (const auto& [l, t] : lines_) {
      if (l == level && t == text) return true;
    }
    return false;
  }
  void Clear() { lines_.clear(); }

 private:
  static void Hook(int level, const char* format, va_list ap, void* context) {
    char buffer[2048];
    va_list copy;
    // vsnprintf uses up the list it is given; formatting from a copy leaves the caller's list
    // unread.
    va_copy(copy, ap);
    // Lines longer than 2047 characters are stored cut off.
    std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    static_cast<NytLogCapture*>(context)->lines_.emplace_back(level, buffer);
  }

  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace zorva::nyt::testing

#endif  // ZP_TESTS_NYT_NYT_LOG_CAPTURE_H
