// The voice activity detector run on decoded audio, which tells the
// background-noise estimator when it may learn. Both generations share it;
// generation 1 runs the detector in its least aggressive mode and stops it
// on comfort noise, SID frames and rates above 16 kHz until it is
// re-initialised. While not running it counts frames and re-initialises
// itself after 3000. No lock: the jitter buffer guards it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_POST_DECODE_VAD_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_POST_DECODE_VAD_BASE_H

#include <cstddef>
#include <cstdint>

#include "webrtc/api/audio_codecs/audio_decoder.h"

struct VadInst;

namespace webrtc::neteq_shared {

class PostDecodeVadBase {
 public:
  static constexpr int kVadAutoEnable = 3000;

  virtual ~PostDecodeVadBase();
  PostDecodeVadBase(const PostDecodeVadBase&) = delete;
  PostDecodeVadBase& operator=(const PostDecodeVadBase&) = delete;

  // Creates the detector when there is none and initialises it; when it
  // cannot be created the detector stays off.
  void Enable();
  void Disable() {
    enabled_ = false;
    running_ = false;
  }
  // Classifies `length` decoded samples at `fs_hz` in frames of 30, 20 and
  // 10 ms; active_speech() is set when any frame holds speech.
  void UpdateImpl(const int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
                  bool sid_frame, int fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }

 protected:
  explicit PostDecodeVadBase(bool generation1) : generation1_(generation1) {}
  // running_ = false; with a detector, (re)initialises it in this
  // generation's mode and sets running_.
  void InitDetector();

  const bool generation1_;
  int fs_hz_ = 32000;  // generation 0: the rate of the last Init

 private:
  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int sid_interval_counter_ = 0;
  VadInst* vad_instance_ = nullptr;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_POST_DECODE_VAD_BASE_H
