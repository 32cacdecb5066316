/*
 * Delays audio by copying frames through a ring of preallocated slots and returning silence until
 * enough of them are stored. The delay is kept in milliseconds and turned into whole 10 ms frames;
 * processFrame then pops an old frame and pushes the new one. A signed counter, pending_, holds
 * output back: it starts at minus the number of missing frames and rises with each push. Setting
 * the delay and enabling may come in either order, since the filter remembers the delay while it
 * has no ring.
 */
#include "audio/nodes/audio_delay_filter.h"

#include <cstring>
#include <new>
#include <utility>

#include "audio/nodes/main_queue_release.h"
#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr const char* kDelayFilterTag = "[ADF]";

}  // namespace

// ---- DelayedFrameQueue ----

DelayedFrameQueue::DelayedFrameQueue() : slots_(kCapacity) {}

int DelayedFrameQueue::fillCount() const { return ring_size_ == 0 ? 0 : count_; }

// Changes indices and moves no samples, which works because positions wrap at kCapacity and not at
// ring_size_. Going from 5 stored frames to a delay of 2, read_ skips 3; going from 3 to 5,
// pending_ becomes -2 and two pops fail before output resumes.
int DelayedFrameQueue::setDelay(int frames) {
  if (frames <= 0 || frames >= kCapacity) return -2;
  const int fill = fillCount();
  if (frames < fill) {
    // The oldest surplus goes; what stays keeps its order.
    read_ = (read_ + fill - frames) % kCapacity;
    count_ = frames;
    pending_ = 0;
  } else {
    pending_ = fill - frames;
  }
  ring_size_ = frames + 1;
  return 0;
}

// With a delay of 3 set on an empty ring, calls 1 to 3 fail and call 4 returns frame 1. `in` and
// `out` must be different records, or the pop would overwrite the frame about to be stored.
bool DelayedFrameQueue::popThenPush(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  const bool popped = pop(out);
  push(in);
  return popped;
}

int DelayedFrameQueue::push(const rtc::AudioPcmFrame& frame) {
  if (ring_size_ == 0) return -3;
  if (count_ >= ring_size_ - 1) {
    read_ = (read_ + 1) % kCapacity;
    --count_;
  }
  slots_[static_cast<size_t>((read_ + count_) % kCapacity)].CopyFrom(frame);
  ++count_;
  ++pending_;
  return 0;
}

bool DelayedFrameQueue::pop(rtc::AudioPcmFrame& out) {
  if (pending_ < 0 || count_ == 0) return false;
  out.CopyFrom(slots_[static_cast<size_t>(read_)]);
  read_ = (read_ + 1) % kCapacity;
  --count_;
  return true;
}

void DelayedFrameQueue::clear() {
  read_ = 0;
  count_ = 0;
  ring_size_ = 0;
  pending_ = 0;
}

int DelayedFrameQueue::fillForTest() {
  return fillCount();
}

int DelayedFrameQueue::pendingForTest() {
  return pending_;
}

int DelayedFrameQueue::ringSizeForTest() {
  return ring_size_;
}

// ---- AudioDelayFilter ----

AudioDelayFilter::AudioDelayFilter(std::string name) : name_(std::move(name)) {
  base::log(base::kLogInfo, "%s: AudioDelayFilter ctor name:%s.", kDelayFilterTag, name_.c_str());
}

AudioDelayFilter::~AudioDelayFilter() = default;

void AudioDelayFilter::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

bool AudioDelayFilter::Release() const { return releaseOnMainQueue(refs_, this); }

bool AudioDelayFilter::HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

int AudioDelayFilter::setDelay(int delay_ms) {
  base::log(base::kLogInfo, "%s: name:%s setDelay: %d(ms).", kDelayFilterTag, name_.c_str(),
            delay_ms);
  // The unsigned comparison also rejects negative delays, as -1 becomes the largest unsigned
  // value.
  if (static_cast<unsigned>(delay_ms) > static_cast<unsigned>(kMaxDelayMs)) {
    base::log(base::kLogError, "%s: name:%s invalid argument delay: %d(ms).", kDelayFilterTag,
              name_.c_str(), delay_ms);
    return -2;
  }
  std::lock_guard<std::mutex> guard(lock_);
  delay_ms_ = delay_ms;
  if (!delayed_queue_) return 0;
  // Stored frames are dropped here, or raising the delay later would play them.
  if (delay_ms / 10 == 0) {
    delayed_queue_->clear();
    return 0;
  }
  return delayed_queue_->setDelay(delay_ms / 10);
}

void AudioDelayFilter::setEnabled(bool enable) {
  if (enable == enabled_.load()) return;
  std::lock_guard<std::mutex> guard(lock_);
  enabled_.store(enable);
  if (!enable) {
    delayed_queue_.reset();
    return;
  }
  if (!delayed_queue_) {
    delayed_queue_.reset(new (std::nothrow) DelayedFrameQueue());
    if (!delayed_queue_) {
      base::log(base::kLogError, "%s: name:%s setEnabled: fail to create delayed_queue_.",
                kDelayFilterTag, name_.c_str());
      return;
    }
  }
  // A new ring is empty, so this sets pending_ to minus the delay; 25 ms gives 2 silent frames.
  if (delay_ms_ / 10 > 0) delayed_queue_->setDelay(delay_ms_ / 10);
}

bool AudioDelayFilter::processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!enabled_.load() || !delayed_queue_) return false;
  // Under one frame of delay the filter delays nothing; what the ring held
  // from a longer delay is dropped.
  if (delay_ms_ / 10 == 0) {
    out.CopyFrom(in);
    return true;
  }
  if (!delayed_queue_->popThenPush(in, out)) {
    out.capture_timestamp = 0;
    out.samples_per_channel_ = in.samples_per_channel_;
    out.sample_rate_hz_ = in.sample_rate_hz_;
    out.num_channels_ = in.num_channels_;
    out.bytes_per_sample = in.bytes_per_sample;
    size_t length = in.samples_per_channel_ * in.num_channels_;
    // The sizes come from the input and are bounded before the memset: oversized input gives
    // silence cut to the whole sample frames that fit, and zero channels clears the full buffer.
    if (in.num_channels_ == 0 || in.samples_per_channel_ > rtc::AudioPcmFrame::kMaxDataSizeSamples ||
        length > rtc::AudioPcmFrame::kMaxDataSizeSamples) {
      length = rtc::AudioPcmFrame::kMaxDataSizeSamples;
      if (in.num_channels_ != 0) {
        out.samples_per_channel_ = rtc::AudioPcmFrame::kMaxDataSizeSamples / in.num_channels_;
      }
    }
    std::memset(out.data_, 0, length * sizeof(int16_t));
  }
  return true;
}

}  // namespace zorva::audio
