// A filter that lets an observer read and rewrite the audio of a filter chain
// in chunks of its own length and format. The 10 ms frames passing the chain
// are cut into chunks (AudioFrameTransformer), each chunk is handed to the
// callback, which may change its samples in place, and the returned chunks
// are rebuilt into 10 ms frames in the chain's format.
//
// Chunks of exactly 10 ms go straight back into the frame that produced
// them. Longer chunks are collected first: the filter's output stays silent
// until `threshold` samples (the chunk plus two frames, rounded to frames)
// are buffered, then one frame leaves per frame that enters.
//
// Threading: processFrame on the chain's audio thread; configure and
// setEnabled from the owner's thread. lock_ serialises them, and the
// callback runs under it.
#ifndef ZP_AUDIO_NODES_FRAME_LENGTH_CONVERT_FILTER_H
#define ZP_AUDIO_NODES_FRAME_LENGTH_CONVERT_FILTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/nodes/audio_frame_transformer.h"
#include "webrtc/rtc_base/buffer.h"
#include "zorva/zorva_audio_filter.h"

namespace webrtc {
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

class FrameLengthConvertFilter : public rtc::IAudioFilter {
 public:
  static constexpr const char* kName = "audio_frame_length_convert_filter";

  // (samples, sample rate, channels, samples per channel, render time in
  // ms). The samples may be changed in place; they are valid only during the
  // call.
  using ChunkCallback = std::function<void(int16_t* samples, int sample_rate_hz, size_t channels,
                                           size_t samples_per_channel, int64_t render_time_ms)>;

  explicit FrameLengthConvertFilter(ChunkCallback callback);
  ~FrameLengthConvertFilter() override;

  // RefCountInterface: the last release deletes the filter on the main
  // queue (task "operator()"), at once when that cannot be posted.
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // IAudioFilter. processFrame: false while disabled (the chain passes the
  // frame on); an unconfigured filter copies `in` to `out`.
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override;
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  // Enabling empties the collected chunks; a filter that was already
  // producing frames keeps doing so without a new silent lead-in.
  void setEnabled(bool enable) override;
  bool isEnabled() override;
  int setProperty(const char*, const void*, int) override { return 0; }
  int getProperty(const char*, void*, int) override { return 0; }
  const char* getName() const override { return kName; }

  // Chunks of `samples_per_call` interleaved samples of `channels` x
  // `sample_rate_hz`. 0, or -2 for a zero, negative or oversized value or a
  // chunk shorter than one 10 ms frame (the filter is then left as it was).
  // A new configuration empties the collected chunks and restarts the
  // silent lead-in.
  int configure(size_t channels, int sample_rate_hz, int samples_per_call);

  size_t bufferedSamplesForTest();
  size_t bufferCapacityForTest();
  int thresholdForTest();
  int samplesPerCallForTest();

 private:
  struct Pass;

  void onChunk(Pass& pass, const int16_t* samples, int sample_rate_hz, size_t channels,
               size_t samples_per_channel);
  // Writes one 10 ms block of the observer's format into `out`, in `out`'s
  // rate and channel count (already set from the input).
  void writeBlock(const int16_t* samples, int sample_rate_hz, size_t channels,
                  size_t samples_per_channel, rtc::AudioPcmFrame& out);

  const ChunkCallback callback_;
  // The transformer's sink, made once so that no frame allocates one.
  const AudioFrameTransformer::Sink sink_;
  mutable std::atomic<int> refs_{0};

  std::mutex lock_;
  // Guarded by lock_.
  std::unique_ptr<webrtc::PushResampler> resampler_;
  bool enabled_ = false;
  size_t channels_ = 0;
  int sample_rate_hz_ = 0;
  int samples_per_call_ = 0;
  AudioFrameTransformer transformer_{10};
  bool primed_ = false;
  int threshold_ = 0;
  ::rtc::SampleBuffer output_;
  // The chunk as the callback sees it: the transformer's own buffer stays
  // read-only.
  ::rtc::SampleBuffer chunk_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_FRAME_LENGTH_CONVERT_FILTER_H
