// Small routines shared by the adapter's nodes, filters and tracks: checking
// application PCM, converting and copying frames between AudioFrame and
// AudioPcmFrame, splitting and joining channels, remixing and resampling
// interleaved PCM, the JSON text of spatial-audio parameters, and the named
// output-rate calculator of the playback mixer.
//
// Every routine that writes samples bounds what it writes by the capacity of
// its destination (3840 samples for both frame types).
#ifndef ZP_AUDIO_NODES_AUDIO_FRAME_UTILS_H
#define ZP_AUDIO_NODES_AUDIO_FRAME_UTILS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "zorva/zorva_audio_filter.h"

namespace webrtc {
class AudioFrame;
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

using rtc::AudioPcmFrame;

// 1 when channels is neither 1 nor 2; else 2 when bytes per sample is not 2;
// else 4 when the rate is below 8000, above 192000 or not a multiple of 100;
// else 0. Samples per channel is not examined.
int checkAudioFrameParams(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                          int sample_rate_hz);

// Mutes the frame and zeroes its whole storage; returns the samples.
int16_t* silenceAudioFrame(webrtc::AudioFrame& frame);

// The codec types whose payload type is looked up by rate and channels.
bool codecHasRateVariants(int codec_type);

// Copies the header, then samples_per_channel_ x num_channels_ samples (or
// zeroes that many when `copy_samples` is false). A header claiming more
// than 3840 samples is clamped as AudioPcmFrame::CopyFrom clamps it.
void copyAudioPcmFrame(const AudioPcmFrame& src, AudioPcmFrame& dst, bool copy_samples);

enum class ConvertDirection { kToPcmFrame, kToAudioFrame };
// kToPcmFrame: capture_timestamp = now (ms); samples per channel, rate,
// channels and samples taken over. kToAudioFrame: samples per channel, rate,
// channels and samples into the frame's writable storage. Neither touches
// bytes_per_sample. A source claiming more samples than the destination
// holds is clamped to whole frames that fit.
void convertAudioFrame(webrtc::AudioFrame& frame, AudioPcmFrame& pcm, ConvertDirection direction);
// kToPcmFrame, for a frame the caller may only read.
void convertAudioFrame(const webrtc::AudioFrame& frame, AudioPcmFrame& pcm);

// Two-channel frames only: keeps channel 0 (`right` false) or 1 in place as
// a one-channel frame.
void extractChannel(AudioPcmFrame& frame, bool right);
// Both one-channel with equal lengths: out becomes their stereo interleave
// (header from `right`). Otherwise out is left alone.
void interleaveChannels(const AudioPcmFrame& left, const AudioPcmFrame& right, AudioPcmFrame& out);

struct SpatialAudioParams {
  std::optional<double> speaker_azimuth;
  std::optional<double> speaker_elevation;
  std::optional<double> speaker_distance;
  std::optional<int> speaker_orientation;
  std::optional<bool> enable_blur;
  std::optional<bool> enable_air_absorb;
  std::optional<double> speaker_attenuation;
  std::optional<bool> enable_doppler;
};
// Compact JSON, always starting with "Dummy":"holder" and ending with
// "_params_seted" (whether any field was set). Replaces `out`.
void spatialAudioParamsToJson(const SpatialAudioParams& params, std::string& out);

// Resamples channels x samples_per_channel interleaved samples; the output
// room is channels x (dst_rate / 100), further bounded by `dst_capacity`.
// The number of samples written (all channels), or -1 when the resampler
// refuses the set-up.
int resampleFrame(size_t channels, int src_rate, int dst_rate, const int16_t* src,
                  size_t samples_per_channel, webrtc::PushResampler& resampler, int16_t* dst,
                  size_t dst_capacity);

// Remixes (1 <-> 2 channels only) and resamples one block into `dst`, which
// holds at least 3840 samples. Returns the samples written (all channels); 0
// for a channel change other than 1 <-> 2 at an equal rate, or for a source
// larger than 3840 samples.
int remixAndResample(size_t src_channels, int src_rate, size_t dst_channels, int dst_rate,
                     const int16_t* src, size_t samples_per_channel,
                     webrtc::PushResampler& resampler, int16_t* dst);

// In place: n frames of `from` channels become n frames of `to` channels (a
// larger count repeats the channels cyclically; a smaller one keeps the
// first channels and zeroes the samples freed behind). The buffer holds
// n x max(from, to) samples. Returns n x (to - from); 0 when nothing changed.
long changeChannelCount(size_t samples_per_channel, size_t from, size_t to, int16_t* buffer);

// Told the rate each mix is made at.
class IOutputRateListener {
 public:
  virtual ~IOutputRateListener() = default;
  virtual void onOutputRate(int rate_hz) = 0;
};

class NamedOutputRateCalculator : public webrtc::OutputRateCalculator {
 public:
  // `source` is only kept alive; `listener` may be null.
  NamedOutputRateCalculator(std::string name, std::shared_ptr<void> source,
                            std::shared_ptr<IOutputRateListener> listener);
  int CalculateOutputRate(const std::vector<int>& preferred_sample_rates) override;
  const std::string& name() const { return name_; }
  int callCount() const { return calls_; }

 private:
  std::string name_;
  webrtc::DefaultOutputRateCalculator default_;
  std::shared_ptr<void> source_;
  std::shared_ptr<IOutputRateListener> listener_;
  int calls_ = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_FRAME_UTILS_H
