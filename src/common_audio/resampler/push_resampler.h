// Converts interleaved int16 audio of 1 to 8 channels between two rates, one
// 10 ms block per call. Pairs of distinct rates among 8, 16, 32 and 48 kHz
// run on the polyphase filters, every other pair on the sinc resampler;
// equal rates are copied. Owned by one stream and used by one thread at a
// time; each channel keeps its filter history between blocks.
#ifndef ZP_COMMON_AUDIO_RESAMPLER_PUSH_RESAMPLER_H
#define ZP_COMMON_AUDIO_RESAMPLER_PUSH_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common_audio/resampler/polyphase_resampler.h"
#include "common_audio/resampler/push_sinc_resampler.h"

namespace webrtc {

class PushResampler {
 public:
  static constexpr size_t kMaxChannels = 8;
  enum Kind : int32_t { kPolyphase = 0, kSinc = 2 };

  PushResampler() = default;
  virtual ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // 0 when the set-up is ready (unchanged, or rebuilt with all history
  // dropped); -1 for a rate that is not positive or gives a block shorter
  // than the sinc kernel (below 3300 Hz), or a channel count outside 1..8,
  // which keep the previous set-up. A non-empty `module` is logged with
  // every new set-up; a name containing "fast" (any case) picks the short
  // filters down to 8 kHz. A call with an unchanged set-up allocates
  // nothing, so it may run on every frame.
  int InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz, size_t num_channels,
                         std::string_view module);

  // Resamples one block: `src_length` interleaved samples, exactly the
  // channels x source rate / 100. Returns the interleaved samples written,
  // or 0 (nothing written) when the source is not one block or the
  // destination cannot hold the output.
  size_t Resample(const int16_t* src, size_t src_length, int16_t* dst, size_t dst_capacity);

  Kind kindForTest() const { return kind_; }
  // The polyphase engine of a channel, or null.
  const PolyphaseResampler* polyphaseForTest(size_t channel) const;

 private:
  struct ChannelResampler {
    std::unique_ptr<PushSincResampler> sinc;
    std::unique_ptr<PolyphaseResampler> polyphase;
    std::vector<int16_t> source;
    std::vector<int16_t> destination;
  };

  Kind kind_ = kSinc;
  int src_sample_rate_hz_ = 0;
  int dst_sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  std::vector<ChannelResampler> channels_;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_RESAMPLER_PUSH_RESAMPLER_H
