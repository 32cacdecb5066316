// The object through which an application pushes its own 16-bit PCM into
// the engine. Each frame is validated, then either copied and delivered on
// the main queue or delivered at once on the caller's thread, to every
// registered receiver (typically an AudioPcmSource).
#ifndef ZP_AUDIO_TRACKS_AUDIO_PCM_DATA_SENDER_IMPL_H
#define ZP_AUDIO_TRACKS_AUDIO_PCM_DATA_SENDER_IMPL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "zorva/media_node_factory.h"

namespace zorva::audio {

// The receiving side a track sees of a sender.
class IAudioPcmFrameSource {
 public:
  virtual ~IAudioPcmFrameSource() = default;
  virtual int addReceiver(rtc::IAudioPcmFrameReceiver* receiver) = 0;
  virtual int removeReceiver(rtc::IAudioPcmFrameReceiver* receiver) = 0;
};

// Counted by the wrapper that creates it (RefCountedObject). Threading: any
// thread sends; asynchronous deliveries run on the main queue, direct ones on
// the sending thread, both under the receiver set's read lock.
class AudioPcmDataSenderImpl : public rtc::IAudioPcmDataSender, public IAudioPcmFrameSource {
 public:
  using ReceiverSet = rtc::SafeObserverSet<rtc::IAudioPcmFrameReceiver>;

  AudioPcmDataSenderImpl();
  // Queued sends then run free-only (their copies are freed undelivered).
  ~AudioPcmDataSenderImpl() override;

  // IAudioPcmDataSender
  int sendAudioPcmData(const void* audio_data, uint32_t capture_timestamp, int64_t pts,
                       size_t samples_per_channel, rtc::BYTES_PER_SAMPLE bytes_per_sample,
                       size_t number_of_channels, uint32_t sample_rate) override;
  int sendAudioPcmDataEx(const void* audio_data, uint32_t capture_timestamp, int64_t pts,
                         size_t samples_per_channel, rtc::BYTES_PER_SAMPLE bytes_per_sample,
                         size_t number_of_channels, uint32_t sample_rate, int audio_track_number,
                         xpal_ref_t ares) override;
  int sendAudioPcmDataDirect(const void* audio_data, uint32_t capture_timestamp, int64_t pts,
                             size_t samples_per_channel, rtc::BYTES_PER_SAMPLE bytes_per_sample,
                             size_t number_of_channels, uint32_t sample_rate) override;
  int addReceiver(rtc::IAudioPcmFrameReceiver* receiver) override;
  int removeReceiver(rtc::IAudioPcmFrameReceiver* receiver) override;

  // Validates a send and fills `frame` (its buffer is left alone). 0, or
  // -200 for: channels other than 1 and 2 (checked first), samples not 2
  // bytes, a rate outside 8000..192000 once rounded down to a multiple of
  // 100, no samples, a null pointer, or a block whose size overflows.
  int checkParamAndBuilderFrame(rtc::AudioFrame& frame, const void* audio_data,
                                uint32_t capture_timestamp, int64_t pts,
                                size_t samples_per_channel, size_t bytes_per_sample,
                                size_t number_of_channels, uint32_t sample_rate,
                                int audio_track_number);

  int unsupportedFormatCountForTest() const { return unsupported_format_count_.load(); }
  // Lets a test see the process's first call lines again.
  static void resetCallLogCounterForTest();

 private:
  int deliver(const rtc::AudioFrame& frame);
  void countRejection(int kind, size_t samples_per_channel, size_t bytes_per_sample,
                      size_t channels, uint32_t rate);

  std::shared_ptr<ReceiverSet> receivers_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  std::atomic<int> unsupported_format_count_{0};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_AUDIO_PCM_DATA_SENDER_IMPL_H
