// The counted form of the engine's built-in extension objects (filters, the
// provider, video objects): `T` with an atomic count that starts at 0; the
// creator takes the first reference and the last Release deletes the object
// on the releasing thread. Unlike the service's handed-out objects, these
// hold no queue-bound state, so no deferred deletion is needed.
#ifndef ZP_AUDIO_BUILTIN_BUILTIN_REF_COUNTED_H
#define ZP_AUDIO_BUILTIN_BUILTIN_REF_COUNTED_H

#include <atomic>
#include <cstdint>
#include <utility>

namespace zorva::audio {

template <typename T>
class BuiltinRefCounted final : public T {
 public:
  template <typename... Args>
  explicit BuiltinRefCounted(Args&&... args) : T(std::forward<Args>(args)...) {}

  void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() const override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
    delete this;
    return false;
  }
  bool HasOneRef() const override { return count_.load(std::memory_order_acquire) == 1; }

 private:
  ~BuiltinRefCounted() override = default;

  mutable std::atomic<int32_t> count_{0};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_BUILTIN_REF_COUNTED_H
