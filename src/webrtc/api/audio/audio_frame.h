// 10 ms of interleaved 16-bit PCM and the header that describes it: the unit
// that travels between the stages of the media engine. A muted frame's
// samples are all zero without being stored; reading them yields a shared
// buffer of zeros. A frame has no lock: one stage owns it at a time.
#ifndef ZP_WEBRTC_API_AUDIO_AUDIO_FRAME_H
#define ZP_WEBRTC_API_AUDIO_AUDIO_FRAME_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

// An opaque block copied in by UpdateFrame and copied with the frame.
struct AudioFrameInfo {
  uint8_t bytes[80];
};

class AudioFrame {
 public:
  static constexpr size_t kMaxDataSizeSamples = 3840;
  static constexpr size_t kMaxDataSizeBytes = kMaxDataSizeSamples * sizeof(int16_t);

  // Whether a frame is decoded speech or was made up by the jitter buffer.
  enum SpeechType : int32_t {
    kNormalSpeech = 0,
    kPLC = 1,
    kCNG = 2,
    kPLCCNG = 3,
    kUndefined = 4,
  };
  enum VADActivity : int32_t { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };

  AudioFrame();
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // ResetHeader, then muted.
  void Reset();
  // The header to its defaults; extra values A and B, the frame information
  // and the samples stay.
  void ResetHeader();

  // Stores the header; copies the frame information when given. With
  // samples, copies samples_per_channel x num_channels of them and unmutes;
  // without, mutes. More than kMaxDataSizeSamples is a fatal check.
  void UpdateFrame(uint32_t timestamp, const int16_t* data, size_t samples_per_channel,
                   int sample_rate_hz, SpeechType speech_type, VADActivity vad_activity,
                   size_t num_channels, const void* source, uint64_t extra_value_b,
                   const AudioFrameInfo* frame_info, int32_t extra_value_c);
  // Copies header, flags and (unless src is muted) the samples.
  void CopyFrom(const AudioFrame& src);

  bool muted() const { return muted_; }
  // The samples: the frame's own unless muted, else the shared zeros.
  const int16_t* data() const;
  // Unmutes (zeroing the storage first when muted) and returns the storage.
  int16_t* mutable_data();
  void Mute() { muted_ = true; }
  // Zeroes the storage; the muted flag stays.
  void ClearSamples();

  // Mono and stereo frames only: each sample times gain, truncated toward
  // zero and saturated to the int16 range. Other channel counts are left as
  // they are.
  void ScaleSamples(float gain);

  // The storage whatever the muted flag says; for tests of what the frame's
  // operations leave in it.
  const int16_t* rawDataForTest() const { return data_; }

  void StampCreationTime();
  // ms since StampCreationTime, -1 when never stamped.
  int64_t TimeSinceCreation() const;

  uint32_t timestamp_ = 0;
  int64_t elapsed_time_ms_ = -1;
  int64_t ntp_time_ms_ = -1;
  uint64_t extra_value_a_ = 0;
  uint64_t extra_value_b_ = 0;
  size_t samples_per_channel_ = 0;
  int sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  int32_t extra_value_c_ = 0;
  SpeechType speech_type_ = kUndefined;
  VADActivity vad_activity_ = kVadUnknown;
  int64_t creation_time_ms_ = 0;
  const void* source_ = nullptr;  // not owned
  AudioFrameInfo frame_info_ = {};

 private:
  void CheckLength(size_t length, int line) const;

  // Beside the header, so that passing a muted frame on touches no cache
  // line of the samples.
  bool muted_ = true;
  // Cache-line aligned: the library's vector copy runs fastest on it.
  alignas(64) int16_t data_[kMaxDataSizeSamples] = {};
};

// The engine adapter's PCM frame: the audio frame's leading header fields,
// speech type and VAD activity, a block holding further header fields and
// the samples, and the muted flag.
struct PcmFrame {
  uint32_t timestamp;
  int64_t elapsed_time_ms;
  int64_t ntp_time_ms;
  uint64_t value_a;
  uint64_t value_b;
  size_t samples_per_channel;
  uint64_t value_c;
  int32_t speech_type;
  int32_t vad_activity;
  uint8_t area[7696];
  bool muted;

  // The defaults the audio frame uses, an empty area, muted.
  void init();
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_AUDIO_AUDIO_FRAME_H
