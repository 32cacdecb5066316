// A fresh parameter store per test, as a connection's set-up would create it,
// and readers of its raw texts.
#ifndef ZP_TESTS_RTC_CALL_PARAM_STORE_H
#define ZP_TESTS_RTC_CALL_PARAM_STORE_H

#include <atomic>
#include <optional>
#include <string>

#include "xpal/xpal.h"

namespace zorva::testing {

class CallParamStore {
 public:
  CallParamStore() {
    static std::atomic<int> next{0};
    path_ = "/test/rtc/params/store" + std::to_string(next++);
    handle_ = xpal_kobj_open(0, path_.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  }
  ~CallParamStore() {
    if (handle_ > 0) xpal_kobj_close(handle_);
    xpal_kobj_rm(0, path_.c_str());
  }
  CallParamStore(const CallParamStore&) = delete;
  CallParamStore& operator=(const CallParamStore&) = delete;

  int64_t handle() const { return handle_; }
  const std::string& path() const { return path_; }

  // The stored text, or nothing when the key holds no string value.
  std::optional<std::string> text(const std::string& key) const {
    char* out = nullptr;
    if (xpal_value_get(handle_, key.c_str(), XPAL_VALUE_STRING, &out) < 0 || out == nullptr) {
      return std::nullopt;
    }
    std::string text(out);
    xpal_free(out);
    return text;
  }
  int write(const std::string& key, const std::string& text) const {
    return xpal_value_set_string(handle_, key.c_str(), 0, text.c_str());
  }

 private:
  std::string path_;
  int64_t handle_ = -1;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CALL_PARAM_STORE_H
