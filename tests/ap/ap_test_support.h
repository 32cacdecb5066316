// Shared helpers of the access-point tests: capture of the library log lines
// (the stream statements of the access-point code) and of the service log
// lines, and configuration writes that are undone at the end of a test.
#ifndef ZP_TESTS_AP_AP_TEST_SUPPORT_H
#define ZP_TESTS_AP_AP_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_service.h"
#include "commons/config/config_store.h"
#include "fakes/service_log_capture.h"

namespace zorva::ap::testing {

// Records every library log line (level, text) while it lives.
class LibraryLogCapture {
 public:
  LibraryLogCapture() { base::setLibraryLogHook(&LibraryLogCapture::hook, this); }
  ~LibraryLogCapture() { base::setLibraryLogHook(nullptr, nullptr); }
  LibraryLogCapture(const LibraryLogCapture&) = delete;
  LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines containing `part`.
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.find(part) != std::string::npos;
    }));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void hook(int level, const char* format, va_list ap, void* context) {
    char buf[2048];
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    auto* self = static_cast<LibraryLogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, buf);
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

using zorva::testing::ServiceLogCapture;

// Writes configuration keys of the global layer and blanks them again when
// it ends, so that later tests of the same process see them absent.
class ScopedConfig {
 public:
  ScopedConfig() = default;
  ~ScopedConfig() {
    for (const std::string& key : keys_) {
      const std::string doc = "{\"" + key + "\":\"\"}";
      commons::setGlobalParameters(doc.c_str(), commons::kLocalParameterPriority);
    }
  }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  // `json` is the value's JSON text, e.g. "5" or "true".
  void set(const std::string& key, const std::string& json) {
    const std::string doc = "{\"" + key + "\":" + json + "}";
    ASSERT_EQ(0, commons::setGlobalParameters(doc.c_str(), commons::kLocalParameterPriority));
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace zorva::ap::testing

#endif  // ZP_TESTS_AP_AP_TEST_SUPPORT_H
