// The interface of the mixers that combine the decoded 10 ms frames of many
// sources into one playout frame, the sources they pull, and the choosers of
// the output rate.
#ifndef ZP_WEBRTC_MODULES_AUDIO_MIXER_AUDIO_MIXER_H
#define ZP_WEBRTC_MODULES_AUDIO_MIXER_AUDIO_MIXER_H

#include <cstddef>
#include <vector>

namespace webrtc {

class AudioFrame;

class AudioMixer {
 public:
  // A stream that can be mixed: a decoded receive stream, a file player.
  // A mixer calls it under its own lock, possibly from a worker queue;
  // calls for one source never overlap.
  class Source {
   public:
    enum class AudioFrameInfo { kNormal = 0, kMuted = 1, kError = 2 };
    virtual ~Source() = default;
    // Fills `frame` with 10 ms at `sample_rate_hz`.
    virtual AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) = 0;
    virtual int Ssrc() const = 0;
    virtual int PreferredSampleRate() const = 0;
  };

  virtual ~AudioMixer() = default;
  // The mixer does not own the source; it must stay alive until removed.
  virtual bool AddSource(Source* source) = 0;
  virtual void RemoveSource(Source* source) = 0;
  virtual size_t SourceCount() const = 0;
  // One 10 ms mix of `channels` channels into `output`.
  virtual bool Mix(size_t channels, AudioFrame* output) = 0;
};

// Picks the mix's output rate from the sources' preferred rates.
class OutputRateCalculator {
 public:
  virtual ~OutputRateCalculator() = default;
  virtual int CalculateOutputRate(const std::vector<int>& preferred_sample_rates) = 0;
};

// Always the same rate (48000 unless told).
class FixedRateCalculator : public OutputRateCalculator {
 public:
  explicit FixedRateCalculator(int rate_hz = 48000) : rate_hz_(rate_hz) {}
  int CalculateOutputRate(const std::vector<int>&) override { return rate_hz_; }

 private:
  const int rate_hz_;
};

// The lowest of 8, 16, 32 and 48 kHz that is at least every preferred rate;
// 48 kHz above that, and 16 kHz without sources.
class DefaultOutputRateCalculator : public OutputRateCalculator {
 public:
  int CalculateOutputRate(const std::vector<int>& preferred_sample_rates) override;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_MIXER_AUDIO_MIXER_H
