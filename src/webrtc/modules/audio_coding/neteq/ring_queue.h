// A first-in first-out queue in one array that doubles when full and never
// shrinks: once it has held its largest count, pushing and popping allocate
// nothing (a deque gives back and takes blocks as its ends move). No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RING_QUEUE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RING_QUEUE_H

#include <cstddef>
#include <type_traits>
#include <vector>

namespace webrtc::neteq_shared {

template <typename T>
class RingQueue {
  static_assert(std::is_trivially_copyable_v<T>, "slots are overwritten in place");

 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Element i counted from the oldest; i < size().
  const T& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = value;
    ++size_;
  }
  // size() > 0.
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void Grow() {
    std::vector<T> grown(slots_.empty() ? 8 : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) grown[i] = (*this)[i];
    slots_.swap(grown);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RING_QUEUE_H
