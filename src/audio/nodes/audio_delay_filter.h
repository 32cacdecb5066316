// A filter that delays every frame passing it by a whole number of 10 ms
// frames, up to 10 s; until the delay has filled, silence of the input's
// length comes out. The ring of frame slots exists only while the filter is
// enabled, so a disabled filter costs no memory and a re-enabled one starts
// with a new silent lead-in.
//
// Threading: processFrame on the audio thread of its chain; setDelay and
// setEnabled from the owner's thread. lock_ serialises them.
#ifndef ZP_AUDIO_NODES_AUDIO_DELAY_FILTER_H
#define ZP_AUDIO_NODES_AUDIO_DELAY_FILTER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorva/zorva_audio_filter.h"

namespace zorva::audio {

// A ring of frame slots allocated once. Output is held back while `pending`
// is negative, which is how a lengthened delay inserts its silence.
//
// Threading: none of its own; its owner serialises every call (the filter
// calls it under its lock), so a frame costs the filter one lock, not three.
class DelayedFrameQueue {
 public:
  static constexpr int kCapacity = 1001;

  DelayedFrameQueue();

  // 0, or -2 for 0 frames or more than 1000. A shorter delay drops the
  // oldest surplus frames; a longer one holds output back by the missing
  // ones. Frames keep their order either way.
  int setDelay(int frames);
  // 0, or -3 while the ring has no size (the frame is not kept).
  int push(const rtc::AudioPcmFrame& frame);
  // False while output is held back or nothing is buffered.
  bool pop(rtc::AudioPcmFrame& out);
  // pop into `out`, then push `in`: the filter's per-frame step. What pop
  // answered.
  bool popThenPush(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out);

  // Empties the ring and leaves it without size.
  void clear();

  int fillForTest();
  int pendingForTest();
  int ringSizeForTest();

 private:
  int fillCount() const;

  // Slots are used in order from `read_` (oldest) for
  // `fill` frames; the ring holds at most ring_size_ - 1 frames.
  std::vector<rtc::AudioPcmFrame> slots_;
  int read_ = 0;
  int count_ = 0;
  int ring_size_ = 0;
  int pending_ = 0;
};

class AudioDelayFilter : public rtc::IAudioFilter {
 public:
  static constexpr int kMaxDelayMs = 10000;

  explicit AudioDelayFilter(std::string name);
  ~AudioDelayFilter() override;

  // RefCountInterface: the last release deletes the filter on the main
  // queue (task "operator()"), at once when that cannot be posted.
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // IAudioFilter. processFrame: false (out untouched) while disabled.
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool enable) override;
  bool isEnabled() override { return enabled_.load(); }
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }
  const char* getName() const override { return name_.c_str(); }

  // 0, or -2 for a delay outside 0..10000 ms (nothing stored). A delay under
  // 10 ms means none: frames then pass undelayed.
  int setDelay(int delay_ms);

  DelayedFrameQueue* queueForTest() { return delayed_queue_.get(); }

 private:
  const std::string name_;
  std::mutex lock_;
  // Guarded by lock_.
  std::unique_ptr<DelayedFrameQueue> delayed_queue_;
  std::atomic<bool> enabled_{false};
  int delay_ms_ = 0;
  mutable std::atomic<int> refs_{0};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_DELAY_FILTER_H
