// The voice engine's audio transport: where the device side delivers
// recorded audio and asks for audio to play.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_TRANSPORT_H
#define ZP_WEBRTC_AUDIO_AUDIO_TRANSPORT_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

struct AudioFrameInfo;

class AudioTransport {
 public:
  virtual ~AudioTransport() = default;

  // `samples_per_channel` interleaved frames of `bytes_per_sample` bytes (all
  // channels together). 0 when taken.
  virtual int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                          size_t bytes_per_sample, size_t channels,
                                          uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                          int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                          int64_t capture_time,
                                          const AudioFrameInfo* packet_info) = 0;
  // The microphone level the transport suggests.
  virtual uint32_t SuggestedMicLevel() = 0;
  // Fills `samples` with up to `samples_per_channel` frames; `samples_out`
  // gets the interleaved samples written (all channels). 0 = ok.
  virtual int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample,
                                   size_t channels, uint32_t sample_rate_hz, void* samples,
                                   size_t& samples_out, int64_t* elapsed_time_ms,
                                   int64_t* ntp_time_ms) = 0;
  // The device buffer's notice that playout started.
  virtual void OnPlayoutStarted() {}
};

// Where the device buffer hands what the system's own output recorded (the
// loopback capture). 0 when taken.
class AudioLoopbackTransport {
 public:
  virtual ~AudioLoopbackTransport() = default;
  virtual int32_t LoopbackDataIsAvailable(const int16_t* samples, size_t samples_per_channel,
                                          size_t bytes_per_sample, size_t channels,
                                          uint32_t sample_rate_hz) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_TRANSPORT_H
