// An optional value set in layers 0 to 254: the highest layer that holds a
// value gives the effective value. Guarded by its own mutex; any thread.
#ifndef ZP_RTC_CONNECTION_LAYERED_OPTION_H
#define ZP_RTC_CONNECTION_LAYERED_OPTION_H

#include <map>
#include <mutex>
#include <optional>

namespace zorva::rtc {

template <typename T>
class LayeredOption {
 public:
  static constexpr int kMaxLayer = 254;

  // Stores `value` in `layer` when it holds one (an empty value leaves the
  // layer as it is) and recomputes the effective value. 0, and nothing
  // changes, for a layer outside 0 to 254; else 1.
  int set(int layer, std::optional<T> value) {
    if (layer < 0 || layer > kMaxLayer) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    if (value.has_value()) layers_[layer] = value;
    effective_.reset();
    for (const auto& [key, held] : layers_) {
      if (held.has_value()) effective_ = held;
    }
    return 1;
  }

  std::optional<T> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return effective_;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::optional<T>> layers_;  // guarded by mu_
  std::optional<T> effective_;              // guarded by mu_
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_LAYERED_OPTION_H
