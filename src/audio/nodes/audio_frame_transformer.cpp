/*
 * Recuts incoming 16-bit audio into chunks of a fixed size and format, and separately tracks how
 * far real packet lengths drift from assumed ones. configure must succeed before transform
 * delivers anything; transform then converts the input if its format differs, gathers it in a
 * buffer and hands the sink at most one chunk per call. Both hold the same mutex while they touch
 * the buffer, the fill level and the converter. The packet accounting is independent of this:
 * onPacket adds to a surplus, and once that reaches one assumed packet the caller can take an
 * extra one.
 */
#include "audio/nodes/audio_frame_transformer.h"

#include <algorithm>
#include <cstring>

#include "audio/nodes/audio_frame_utils.h"
#include "base/log/log.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/audio/audio_codec_table.h"

namespace zorva::audio {

namespace {

// Sizes the conversion buffer and also limits the input transform accepts.
constexpr size_t kMaxFrameSamples = AudioPcmFrame::kMaxDataSizeSamples;

}  // namespace

// ---- AudioFrameTransformer --------------------------------------------------------------

AudioFrameTransformer::AudioFrameTransformer(int frame_duration_ms)
    : frame_duration_ms_(frame_duration_ms), convert_buffer_(kMaxFrameSamples) {}

AudioFrameTransformer::~AudioFrameTransformer() = default;

int AudioFrameTransformer::configure(size_t channels, int sample_rate_hz, int chunk) {
  if (channels == 0 || sample_rate_hz <= 0 || chunk <= 0 || frame_duration_ms_ <= 0 ||
      chunk > kMaxChunkSamples || channels > static_cast<size_t>(kMaxChunkSamples)) {
    return -1;
  }
  // In 64 bits: a rate near INT_MAX must not wrap into a small frame.
  const int64_t frame_samples = static_cast<int64_t>(frame_duration_ms_) * sample_rate_hz / unit_ *
                                static_cast<int64_t>(channels);
  // A chunk must hold at least one whole frame, and a frame that rounds down to nothing is
  // refused. Both counts include all channels. The lock is taken only after these checks, so a
  // refused call leaves the current setup working.
  if (frame_samples > chunk || frame_samples <= 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (channels != channels_ || sample_rate_hz != sample_rate_hz_ || chunk != chunk_) {
    channels_ = channels;
    sample_rate_hz_ = sample_rate_hz;
    chunk_ = chunk;
    frame_samples_ = static_cast<int>(frame_samples);
    // Equal sizes need room for one chunk only. Otherwise the buffer holds the whole frames in a
    // chunk plus two: with frames of 960 and a chunk of 2048, 2048 / 960 + 2 = 4 frames, or 3840
    // samples.
    if (chunk_ == frame_samples_) {
      capacity_ = static_cast<size_t>(chunk_);
    } else {
      capacity_ = static_cast<size_t>((chunk_ / frame_samples_ + 2) * frame_samples_);
    }
    buffer_.EnsureCapacity(capacity_);
  }
  // Done even when the settings are unchanged: samples still waiting are dropped and the resampler
  // starts without history.
  fill_ = 0;
  primed_ = false;
  converter_ = std::make_unique<webrtc::PushResampler>();
  return 0;
}

// Leaves the result in convert_buffer_ and returns its sample count over all channels. The caller
// must hold mutex_, as the converter and the buffer are shared.
int AudioFrameTransformer::convert(const int16_t* samples, size_t channels, int sample_rate_hz,
                                   size_t samples_per_channel) {
  const int produced =
      remixAndResample(channels, sample_rate_hz, channels_, sample_rate_hz_, samples,
                       samples_per_channel, *converter_, convert_buffer_.data());
  return produced > 0 ? produced : -1;
}

// Returns 0 when the sink got a chunk and -1 otherwise, which covers both bad input and a chunk
// that is not full yet. The sink runs with the mutex held, so it must not call back into this
// object, and its data pointer is good only during the call.
int AudioFrameTransformer::transform(const int16_t* samples, size_t channels, int sample_rate_hz,
                                     size_t samples_per_channel, void* user, const Sink& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channels_ == 0 || sample_rate_hz_ == 0 || chunk_ == 0 || !sink) return -1;
  // Dividing the limit avoids the overflow that multiplying the two counts could cause.
  if (samples == nullptr || channels == 0 || samples_per_channel > kMaxFrameSamples / channels) {
    return -1;
  }
  const size_t source_length = samples_per_channel * channels;
  const bool same_format = channels == channels_ && sample_rate_hz == sample_rate_hz_;
  const size_t chunk = static_cast<size_t>(chunk_);
  const size_t spc = chunk / channels_;

  if (chunk_ == frame_samples_) {
    // One frame per chunk: the source alone must fill the chunk.
    if (same_format) {
      // In this mode nothing carries over between calls: a short input is refused whole, and
      // samples beyond the chunk are ignored.
      if (source_length < chunk) return -1;
      std::memcpy(buffer_.data(), samples, chunk * sizeof(int16_t));
    } else {
      const int produced = convert(samples, channels, sample_rate_hz, samples_per_channel);
      if (produced < 0 || static_cast<size_t>(produced) < chunk) return -1;
      std::memcpy(buffer_.data(), convert_buffer_.data(), chunk * sizeof(int16_t));
    }
    sink(buffer_.data(), sample_rate_hz_, channels_, spc, user);
    fill_ = 0;
    return 0;
  }

  const int16_t* append = samples;
  size_t append_length = source_length;
  if (!same_format) {
    const int produced = convert(samples, channels, sample_rate_hz, samples_per_channel);
    if (produced < 0) return -1;
    append = convert_buffer_.data();
    append_length = static_cast<size_t>(produced);
  }
  // Inputs larger than their frames could outgrow any buffer: what does not
  // fit is dropped.
  append_length = std::min(append_length, capacity_ - fill_);
  std::memcpy(buffer_.data() + fill_, append, append_length * sizeof(int16_t));
  fill_ += append_length;

  // The first chunk waits for a full buffer, which builds a reserve; later ones need more than a
  // chunk. With frames of 960, a chunk of 2048 and capacity 3840, the fourth input fills the
  // buffer and leaves 1792 after delivery. The fifth makes 2752 and delivers, leaving 704; the
  // sixth makes 1664 and has to wait.
  if (primed_) {
    if (fill_ <= chunk) return -1;
  } else {
    if (fill_ != capacity_) return -1;
    primed_ = true;
  }
  sink(buffer_.data(), sample_rate_hz_, channels_, spc, user);
  // The ranges can overlap, hence memmove: with frames of 960 and a chunk of 1024, the first
  // delivery leaves 1856 samples to shift down by 1024.
  std::memmove(buffer_.data(), buffer_.data() + chunk, (fill_ - chunk) * sizeof(int16_t));
  fill_ -= chunk;
  return 0;
}

// ---- AacEFSS ------------------------------------------------------------------------------

void AacEFSS::init(uint32_t codec, uint32_t sample_rate_hz, uint32_t channels) {
  codec_ = codec;
  sample_rate_hz_ = sample_rate_hz;
  channels_ = channels;
  packets_ = 0;
  surplus_ = 0;
  const int packet_type = webrtc::payloadTypeForCodecType(
      static_cast<int>(codec), static_cast<int>(sample_rate_hz), channels);
  const webrtc::SdpAudioFormat* format =
      packet_type >= 0 ? webrtc::audioFormatForPayloadType(packet_type, 0) : nullptr;
  // A clock rate below 100 would make the divisor below zero.
  if (format == nullptr || format->clockrate_hz < 100) {
    base::log(base::kLogError,
              "cannot find audio codec format, codec %d, sample rate %d, channels %d, "
              "packet_type %d",
              static_cast<int>(codec), static_cast<int>(sample_rate_hz), static_cast<int>(channels),
              packet_type);
    return;
  }
  const unsigned duration = webrtc::samplesPerFrameForPayloadType(packet_type);
  // Counts 10 ms frames: a duration of 960 at 48000 Hz gives 960 / 480 = 2.
  frames_per_packet_ = duration / static_cast<unsigned>(format->clockrate_hz / 100);
  if (codec == 8) {
    samples_per_packet_ = 1024;
  } else if (codec == 9 || codec == 11) {
    samples_per_packet_ = 2048;
  }
  base::log(base::kLogInfo,
            "%s codec %d, sample rate %d, channels %d, packet_type %d, clockrate_hz %d, fake "
            "packet duration %d, fake frames in one packet %d, samples in per packet %d",
            "[AacEFSS]", static_cast<int>(codec), static_cast<int>(sample_rate_hz),
            static_cast<int>(channels), packet_type, format->clockrate_hz,
            static_cast<int>(duration), static_cast<int>(frames_per_packet_),
            static_cast<int>(samples_per_packet_));
}

int64_t AacEFSS::fakeFrameSamples() const {
  return static_cast<int64_t>(sample_rate_hz_) * frames_per_packet_ / 100;
}

void AacEFSS::onPacket() {
  packets_ += 1;
  // At 48000 Hz with two frames per packet the assumed length is 960, so a 1024-sample packet adds
  // 64.
  surplus_ += static_cast<int64_t>(samples_per_packet_) - fakeFrameSamples();
}

// Does not check the surplus itself; ask extraPacketDue first, or it can go negative.
int64_t AacEFSS::takeExtraPacket() {
  const int64_t amount = fakeFrameSamples();
  surplus_ -= amount;
  return amount;
}

// With 64 gained per packet and an assumed length of 960, this turns true at the fifteenth packet.
bool AacEFSS::extraPacketDue() const { return surplus_ >= fakeFrameSamples(); }

}  // namespace zorva::audio
