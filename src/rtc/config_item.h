// An optional integer set at priorities 0 to 254: its current value is what
// applying the priorities in ascending order leaves (a priority holding a
// value replaces the current value, one holding none clears it). Guarded by
// its own mutex; any thread.
#ifndef ZP_RTC_CONFIG_ITEM_H
#define ZP_RTC_CONFIG_ITEM_H

#include <map>
#include <mutex>
#include <optional>

namespace zorva::rtc {

class ConfigItem {
 public:
  static constexpr int kMaxPriority = 254;

  // False, and nothing changes, for a priority outside 0 to 254.
  bool set(int priority, std::optional<int> value) {
    if (priority < 0 || priority > kMaxPriority) return false;
    std::lock_guard<std::mutex> lock(mu_);
    byPriority_[priority] = value;
    current_.reset();
    for (const auto& entry : byPriority_) current_ = entry.second;
    return true;
  }

  std::optional<int> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::optional<int>> byPriority_;  // guarded by mu_
  std::optional<int> current_;                    // guarded by mu_
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONFIG_ITEM_H
