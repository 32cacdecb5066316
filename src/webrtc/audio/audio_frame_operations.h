// Whole-frame operations shared by the mixers, the voice channel and the
// playout path: channel-layout changes, the fade used when a stream is muted
// or unmuted, the gain ramp used when a source enters or leaves a mix, and the
// energy that ranks mixer sources. All work in place on a frame's interleaved
// samples and leave a muted frame's samples alone.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_FRAME_OPERATIONS_H
#define ZP_WEBRTC_AUDIO_AUDIO_FRAME_OPERATIONS_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioFrame;

class AudioFrameOperations {
 public:
  // 0, or -1 (frame unchanged) unless the frame is mono and its stereo form
  // stays below AudioFrame::kMaxDataSizeSamples.
  static int monoToStereo(AudioFrame& frame);
  // (L + R) >> 1 per pair. 0, or -1 (unchanged) unless the frame is stereo.
  static int stereoToMono(AudioFrame& frame);
  // Mono to stereo or stereo to mono when `channels` asks for it (the result
  // of that conversion); any other request leaves the frame as it is and
  // returns its channel count.
  static int convertChannelLayout(size_t channels, AudioFrame& frame);
  static void muteFrame(AudioFrame& frame);
  // Fades the last (current muted) or first (previous muted) up to 128
  // samples of each channel when the mute state changes; both muted mutes
  // the frame.
  static void fadeOnMuteChange(AudioFrame& frame, bool previous_frame_muted,
                               bool current_frame_muted);
  // Sample position i of n gets gain start + i x (target - start) / n,
  // truncated toward zero and saturated.
  static void rampGain(AudioFrame& frame, float start_gain, float target_gain);
  // Sum of squares of the first samples_per_channel interleaved samples,
  // divided by the channel count; 0 for a muted frame.
  static uint64_t frameEnergy(const AudioFrame& frame);
  // Clear count x channels samples of `output` (interleaved, `channels`
  // channels), then write sample i into the first two channels of output
  // frame i (only the first when `channels` is 1).
  static void monoIntoChannels(const int16_t* mono, size_t count, size_t channels,
                               int16_t* output);
  // As monoIntoChannels with one stereo pair per output frame; a mono output
  // takes the left samples.
  static void stereoIntoChannels(const int16_t* stereo, size_t count, size_t channels,
                                 int16_t* output);
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_FRAME_OPERATIONS_H
