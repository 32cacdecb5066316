// The node through which an application's PCM enters the audio graph: it
// takes blocks of any length and pushes exact 10 ms frames to its sinks,
// carrying a partial frame over from one block to the next.
#ifndef ZP_AUDIO_NODES_AUDIO_PCM_SOURCE_H
#define ZP_AUDIO_NODES_AUDIO_PCM_SOURCE_H

#include <cstdint>
#include <memory>

#include "audio/nodes/audio_node_base.h"
#include "zorva/media_node_factory.h"

namespace zorva::audio {

// Threading: one producer at a time calls onPcmFrame (not locked); the sinks
// run on that thread.
class AudioPcmSource : public AudioNodeBase, public rtc::IAudioPcmFrameReceiver {
 public:
  explicit AudioPcmSource(bool keep_last_frame);
  ~AudioPcmSource() override;

  // Cuts `input` into 10 ms frames of its rate and pushes each complete one.
  // A change of rate or channel count drops the buffered partial frame.
  // 0, or the first non-zero result of a push (the rest of the input is then
  // dropped). Input that cannot describe 16-bit samples (no buffer, a
  // negative count, channels other than 1 and 2, a rate below 100 Hz or
  // above 384 kHz) is refused with -2 before anything is read.
  virtual int onPcmInput(const rtc::AudioFrame& input);

  // IAudioPcmFrameReceiver
  int onPcmFrame(const rtc::AudioFrame& frame) override { return onPcmInput(frame); }

  size_t bufferedSamplesForTest() const { return accumulator_->samples_per_channel_; }

 private:
  void startAccumulator(const rtc::AudioFrame& input, const int16_t* samples, size_t count);

  std::unique_ptr<webrtc::AudioFrame> accumulator_;
  int64_t last_pts_ = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_PCM_SOURCE_H
