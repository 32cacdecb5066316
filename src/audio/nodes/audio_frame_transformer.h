// Adapting audio to a fixed delivery pattern: AudioFrameTransformer turns
// frames of any rate and channel count into chunks of one configured format
// and size, buffering across calls; AacEFSS keeps the books for encoded
// packets of 1024 or 2048 samples sent while the engine counts 10 ms frames.
#ifndef ZP_AUDIO_NODES_AUDIO_FRAME_TRANSFORMER_H
#define ZP_AUDIO_NODES_AUDIO_FRAME_TRANSFORMER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "webrtc/rtc_base/buffer.h"

namespace webrtc {
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

// Configure and transform may run on different threads; one mutex
// serialises them, and the sink is called under it.
class AudioFrameTransformer {
 public:
  // (samples, sample rate, channels, samples per channel, user data).
  using Sink = std::function<void(const int16_t* samples, int sample_rate_hz, size_t channels,
                                  size_t samples_per_channel, void* user)>;

  // The largest chunk taken: one second of eight channels at 192 kHz.
  static constexpr int64_t kMaxChunkSamples = 192000 * 8;

  // `frame_duration_ms`: the duration of every input frame.
  explicit AudioFrameTransformer(int frame_duration_ms);
  ~AudioFrameTransformer();
  AudioFrameTransformer(const AudioFrameTransformer&) = delete;
  AudioFrameTransformer& operator=(const AudioFrameTransformer&) = delete;

  // Output `channels` x `sample_rate_hz` in chunks of `chunk` interleaved
  // samples. -1 for a zero, negative or oversized value, or when one
  // converted input frame is larger than a chunk; else 0, with the buffer
  // emptied and the converter fresh.
  int configure(size_t channels, int sample_rate_hz, int chunk);

  // Takes one input frame; 0 when a chunk was delivered to `sink`, -1
  // otherwise (not configured, nothing due yet, or an input that cannot be
  // taken: larger than 3840 samples, or shorter than the chunk it must fill
  // alone). Never reads past the source.
  int transform(const int16_t* samples, size_t channels, int sample_rate_hz,
                size_t samples_per_channel, void* user, const Sink& sink);

 private:
  // Converts the source into convert_buffer_; the samples produced, or -1.
  int convert(const int16_t* samples, size_t channels, int sample_rate_hz,
              size_t samples_per_channel);

  const uint32_t unit_ = 1000;
  const int frame_duration_ms_;
  std::mutex mutex_;
  // Guarded by mutex_.
  size_t channels_ = 0;
  int sample_rate_hz_ = 0;
  int chunk_ = 0;
  int frame_samples_ = 0;
  size_t capacity_ = 0;
  // Reserved exactly: chunks are cut from the front, so it never grows.
  ::rtc::SampleBuffer buffer_;
  size_t fill_ = 0;
  bool primed_ = false;
  std::unique_ptr<webrtc::PushResampler> converter_;
  std::vector<int16_t> convert_buffer_;
};

class AacEFSS {
 public:
  // Looks up the packet type of (codec, rate, channels); logs and leaves the
  // frames per packet unset (0) when there is no format.
  void init(uint32_t codec, uint32_t sample_rate_hz, uint32_t channels);
  void onPacket();
  // Takes one packet's worth of fake frames off the surplus; returns it.
  int64_t takeExtraPacket();
  bool extraPacketDue() const;

  uint32_t framesPerPacket() const { return frames_per_packet_; }
  uint32_t samplesPerPacket() const { return samples_per_packet_; }
  int64_t surplus() const { return surplus_; }
  int64_t packets() const { return packets_; }

 private:
  int64_t fakeFrameSamples() const;

  uint32_t codec_ = 0;
  uint32_t sample_rate_hz_ = 0;
  uint32_t channels_ = 0;
  uint32_t frames_per_packet_ = 0;
  uint32_t samples_per_packet_ = 0;
  int64_t packets_ = 0;
  int64_t surplus_ = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_FRAME_TRANSFORMER_H
