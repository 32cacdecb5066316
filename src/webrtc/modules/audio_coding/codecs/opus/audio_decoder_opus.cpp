/*
 * Turns Opus packets into frames for the jitter buffer and decodes them with libopus.
 * ParsePayloadInto yields a primary frame and, when the packet carries redundancy for the audio
 * before it, an earlier-stamped FEC frame. Decoding a frame leads to DecodeInternal or
 * DecodeRedundant, and both end in DecodeAt. They share one libopus state, so frames must be
 * decoded in timestamp order. Durations given to the jitter buffer are at sample_rate_hz_, while
 * lengths given to libopus are at coder_rate_hz_; the two differ only for 32 kHz output.
 */
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"

namespace webrtc {

namespace {

// The output rates libopus accepts. 32 kHz is not one of them and needs the resampling path of
// DecodeAt.
bool opusDecoderIsCoderRate(int hz) {
  return hz == 8000 || hz == 12000 || hz == 16000 || hz == 24000 || hz == 48000;
}

// The most samples per channel one Opus packet holds: 120 ms at 48 kHz.
constexpr int kOpusMaxPacketSamples48k = 5760;
// The largest Opus packet of one frame; the buffers that travel between
// the jitter buffer and the frames are held at least this large, so that a
// larger packet than the last never allocates.
constexpr size_t kOpusMaxFrameBytes = 1275;

// One payload (or its FEC) as the jitter buffer keeps it. The decoder must
// outlive the frame, as for every codec frame.
class OpusFrame final : public AudioDecoder::EncodedFrame {
 public:
  OpusFrame(AudioDecoderOpus* decoder, bool fec) : decoder_(decoder), fec_(fec) {}

  // An FEC frame holds the whole packet but stands for only one Opus frame of audio, so its
  // duration is asked for separately.
  size_t Duration() const override {
    const int d = fec_ ? decoder_->FecDuration(payload_.data(), payload_.size())
                       : decoder_->PacketDuration(payload_.data(), payload_.size());
    return d < 0 ? 0 : static_cast<size_t>(d);
  }
  // The same limit of 2 bytes makes DecodeInternal report comfort noise; keep the two in step.
  bool IsDtxPacket() const override { return payload_.size() <= 2; }
  std::optional<DecodeResult> Decode(std::span<int16_t> decoded) const override {
    AudioDecoder::SpeechType type = AudioDecoder::kSpeech;
    const size_t room = decoded.size() * sizeof(int16_t);
    const int n = fec_ ? decoder_->DecodeRedundant(payload_.data(), payload_.size(), decoder_->SampleRateHz(),
                                                    room, decoded.data(), &type)
                       : decoder_->Decode(payload_.data(), payload_.size(), decoder_->SampleRateHz(), room,
                                          decoded.data(), &type);
    if (n < 0) return std::nullopt;
    return DecodeResult{static_cast<size_t>(n), type};
  }

  // A frame for `decoder`, the newest spare Opus frame of `scratch` rebuilt
  // when there is one, so that a steady stream allocates nothing.
  static std::unique_ptr<OpusFrame> Reuse(AudioDecoderOpus* decoder, bool fec,
                                          AudioDecoder::ParseScratch& scratch) {
    auto& spare = scratch.spare_frames;
    for (size_t i = spare.size(); i-- > 0;) {
      auto* frame = dynamic_cast<OpusFrame*>(spare[i].get());
      if (frame == nullptr) continue;
      // Released before the slot is overwritten or popped, since either would delete the frame
      // being reused.
      spare[i].release();
      if (i + 1 != spare.size()) spare[i] = std::move(spare.back());
      spare.pop_back();
      frame->decoder_ = decoder;
      frame->fec_ = fec;
      // The payload still holds its old bytes here; the caller must replace them. Capacity is
      // ensured on each reuse because ParsePayloadInto swaps storage with the caller, so this
      // buffer may have come from elsewhere.
      frame->payload_.EnsureCapacity(kOpusMaxFrameBytes);
      return std::unique_ptr<OpusFrame>(frame);
    }
    auto made = std::make_unique<OpusFrame>(decoder, fec);
    made->payload_.EnsureCapacity(kOpusMaxFrameBytes);
    return made;
  }

  rtc::Buffer& payload() { return payload_; }

 private:
  AudioDecoderOpus* decoder_;  // not owned
  bool fec_;
  rtc::Buffer payload_;
};

}  // namespace

bool AudioDecoderOpus::IsSupportedFormat(const SdpAudioFormat& format) {
  return IsOpusName(format.name) && (opusDecoderIsCoderRate(format.clockrate_hz) || format.clockrate_hz == 32000) &&
         format.num_channels >= 1 && format.num_channels <= 2;
}

std::unique_ptr<AudioDecoderOpus> AudioDecoderOpus::Make(const SdpAudioFormat& format) {
  if (!IsSupportedFormat(format)) return nullptr;
  std::unique_ptr<AudioDecoderOpus> decoder(new AudioDecoderOpus(format.clockrate_hz, format.num_channels));
  // The constructor only allocates memory for the state. Nothing may decode before this call
  // succeeds; on failure the half-built decoder is destroyed and null is returned.
  if (opus_decoder_init(decoder->state_, decoder->coder_rate_hz_, static_cast<int>(decoder->channels_)) != OPUS_OK) {
    return nullptr;
  }
  return decoder;
}

// Until a packet has been decoded, a loss is concealed for 20 ms: 960 samples at 48 kHz, 320 at 16
// kHz. last_packet_samples_ is computed from coder_rate_hz_, so that member must be declared
// before it.
AudioDecoderOpus::AudioDecoderOpus(int sample_rate_hz, size_t channels)
    : sample_rate_hz_(sample_rate_hz),
      channels_(channels),
      coder_rate_hz_(opusDecoderIsCoderRate(sample_rate_hz) ? sample_rate_hz : 48000),
      state_memory_(new uint8_t[static_cast<size_t>(opus_decoder_get_size(static_cast<int>(channels)))]),
      last_packet_samples_(coder_rate_hz_ / 50) {
  state_ = reinterpret_cast<OpusDecoder*>(state_memory_.get());
  // Only the resampling path needs this buffer; it holds the longest packet for all channels.
  if (coder_rate_hz_ != sample_rate_hz_) coder_output_.resize(static_cast<size_t>(kOpusMaxPacketSamples48k) * channels);
}

AudioDecoderOpus::~AudioDecoderOpus() = default;

void AudioDecoderOpus::ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp, ParseScratch& scratch) {
  if (PacketHasFec(payload.data(), payload.size())) {
    const int covered = FecDuration(payload.data(), payload.size());
    if (covered > 0) {
      std::unique_ptr<OpusFrame> fec = OpusFrame::Reuse(this, true, scratch);
      // The FEC frame needs its own copy, made before the swap below takes the bytes away for the
      // primary frame.
      fec->payload().SetSize(payload.size());
      std::memcpy(fec->payload().data(), payload.data(), payload.size());
      // The redundancy describes the audio just before this packet: with 20 ms frames at 48 kHz, a
      // packet at 10000 gives an FEC frame at 9040. The 1 ranks it behind a primary frame, which
      // carries 0.
      scratch.results.emplace_back(timestamp - static_cast<uint32_t>(covered), 1, std::move(fec));
    }
  }
  std::unique_ptr<OpusFrame> primary = OpusFrame::Reuse(this, false, scratch);
  std::swap(primary->payload(), payload);
  payload.SetSize(0);
  scratch.results.emplace_back(timestamp, 0, std::move(primary));
}

// Clears the signal history in libopus; last_packet_samples_ keeps its value.
void AudioDecoderOpus::Reset() { opus_decoder_ctl(state_, OPUS_RESET_STATE); }

int AudioDecoderOpus::PacketDuration(const uint8_t* encoded, size_t encoded_len) const {
  if (encoded == nullptr || encoded_len == 0 || encoded_len > 0x7FFFFFFF) return -1;
  // Counts samples per channel over all frames of the packet, at the output rate: 20 ms is 640 at
  // 32 kHz.
  const int n = opus_packet_get_nb_samples(encoded, static_cast<opus_int32>(encoded_len), sample_rate_hz_);
  return n < 0 ? -1 : n;
}

int AudioDecoderOpus::FecDuration(const uint8_t* encoded, size_t encoded_len) const {
  if (!PacketHasFec(encoded, encoded_len)) return -1;
  // One frame's length, not the packet's: a packet of two 20 ms frames at 48 kHz gives 960 here
  // and 1920 from PacketDuration.
  return opus_packet_get_samples_per_frame(encoded, sample_rate_hz_);
}

// The first byte of a linear-prediction frame opens with, per channel, one
// voice-activity bit per 20 ms of the frame (one for 10 ms) followed by the
// redundancy flag.
bool AudioDecoderOpus::PacketHasFec(const uint8_t* encoded, size_t encoded_len) {
  if (encoded == nullptr || encoded_len < 2 || encoded_len > 0x7FFFFFFF) return false;
  const int config = encoded[0] >> 3;
  if (config >= 16) return false;  // the transform coder alone
  // Configurations 0 to 11 are linear prediction alone, in groups of four lengths; 12 to 15 are
  // hybrid, in pairs. Configuration 9 has 9 & 3 = 1 and so means 20 ms.
  const int frame_ms = config < 12 ? (config & 3) == 0 ? 10 : (config & 3) == 1 ? 20 : (config & 3) == 2 ? 40 : 60
                                   : (config & 1) == 0 ? 10 : 20;
  const int silk_frames = frame_ms <= 20 ? 1 : frame_ms / 20;
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  // 48 entries suffice because a packet holds at most 120 ms in frames of at least 2.5 ms. An
  // empty first frame has no flag byte to read.
  const int count = opus_packet_parse(encoded, static_cast<opus_int32>(encoded_len), nullptr, frames, sizes, nullptr);
  if (count <= 0 || sizes[0] < 1) return false;
  const int channels = opus_packet_get_nb_channels(encoded);
  for (int c = 0; c < channels; ++c) {
    // Stereo at 20 ms tests bits 6 and 4. Stereo at 60 ms has three activity bits per channel and
    // tests bits 4 and 0, so the shift never goes negative.
    const int bit = 7 - (c * (silk_frames + 1) + silk_frames);
    if ((frames[0][0] >> bit) & 1) return true;
  }
  return false;
}

// `frame_size` counts samples per channel at the coder rate, while the result counts samples over
// all channels at the output rate, or is -1. Null `encoded` with length 0 asks libopus for
// concealment.
int AudioDecoderOpus::DecodeAt(const uint8_t* encoded, size_t encoded_len, bool fec, int frame_size,
                               size_t max_decoded_bytes, int16_t* decoded) {
  const size_t room = max_decoded_bytes / (sizeof(int16_t) * channels_);
  if (encoded_len > 0x7FFFFFFF) return -1;
  const opus_int32 length = static_cast<opus_int32>(encoded_len);
  if (coder_rate_hz_ == sample_rate_hz_) {
    // A length that is missing or exceeds the output is replaced by the room there is, so libopus
    // never writes past `decoded`.
    if (frame_size <= 0 || static_cast<size_t>(frame_size) > room) frame_size = static_cast<int>(room);
    if (frame_size <= 0) return -1;
    const int n = opus_decode(state_, encoded, length, decoded, frame_size, fec ? 1 : 0);
    return n < 0 ? -1 : n * static_cast<int>(channels_);
  }
  // 32 kHz: decode at 48 kHz, then bring each 10 ms block down.
  const size_t room48 = std::min(room * 3 / 2, static_cast<size_t>(kOpusMaxPacketSamples48k));
  // The room is converted to 48 kHz samples first: 640 at 32 kHz allow 960.
  if (frame_size <= 0 || static_cast<size_t>(frame_size) > room48) frame_size = static_cast<int>(room48);
  if (frame_size <= 0) return -1;
  const int n = opus_decode(state_, encoded, length, coder_output_.data(), frame_size, fec ? 1 : 0);
  // The resampler is fed whole 10 ms blocks, so a decoded length such as 2.5 or 5 ms is refused.
  if (n < 0 || n % 480 != 0) return -1;
  if (resampler_.InitializeIfNeeded(48000, sample_rate_hz_, channels_, {}) != 0) return -1;
  const size_t in_block = 480 * channels_;
  const size_t out_block = 320 * channels_;
  size_t written = 0;
  for (int at = 0; at < n; at += 480) {
    // Each block is checked before it is written. 960 decoded samples per channel make two blocks
    // of 480, which come out as 2 x 320 = 640.
    if ((written + out_block) * sizeof(int16_t) > max_decoded_bytes) return -1;
    if (resampler_.Resample(coder_output_.data() + static_cast<size_t>(at) * channels_, in_block, decoded + written,
                            out_block) != out_block) {
      return -1;
    }
    written += out_block;
  }
  return static_cast<int>(written);
}

int AudioDecoderOpus::DecodeInternal(const uint8_t* encoded, size_t encoded_len, int /*sample_rate_hz*/,
                                     size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) {
  *speech_type = kSpeech;
  if (encoded == nullptr || encoded_len == 0) {
    // A loss: libopus continues its signal for one packet's length.
    return DecodeAt(nullptr, 0, false, last_packet_samples_, max_decoded_bytes, decoded);
  }
  // The cap only keeps the cast in range; DecodeAt turns down a longer input by its real length.
  const int packet = opus_packet_get_nb_samples(encoded, static_cast<opus_int32>(std::min<size_t>(encoded_len, 0x7FFFFFFF)),
                                                coder_rate_hz_);
  if (packet <= 0) return -1;
  const int n = DecodeAt(encoded, encoded_len, false, packet, max_decoded_bytes, decoded);
  // Kept at the coder rate, as DecodeAt expects, and only after success, so a bad packet does not
  // change how long the next loss is concealed.
  if (n > 0) last_packet_samples_ = packet;
  if (encoded_len <= 2) *speech_type = kComfortNoise;
  return n;
}

int AudioDecoderOpus::DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int /*sample_rate_hz*/,
                                      size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) {
  *speech_type = kSpeech;
  if (!PacketHasFec(encoded, encoded_len)) return -1;
  // Asks for exactly the one frame the redundancy covers. last_packet_samples_ stays as it is,
  // since this is not a packet's full length.
  const int covered = opus_packet_get_samples_per_frame(encoded, coder_rate_hz_);
  return DecodeAt(encoded, encoded_len, true, covered, max_decoded_bytes, decoded);
}

}  // namespace webrtc
