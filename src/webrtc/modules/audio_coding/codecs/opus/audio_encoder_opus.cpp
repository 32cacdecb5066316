/*
 * Turns 10 ms blocks of 16-bit audio into Opus packets through libopus. A format becomes a checked
 * configuration, Make builds an encoder from it and has Init set up libopus, and EncodeImpl then
 * gathers blocks in buffer_ until a packet is full and appends the coded bytes to the caller's
 * buffer. The setters change the running coder and also record the value in a member, because Init
 * reads those members to rebuild the coder when the application changes. A setting held only by
 * libopus would be lost there.
 */
#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"

#include <opus.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {

// Opus's codec type number in the engine's codec numbering.
constexpr int kOpusCodecType = 1;

// Accepts only text that is a whole number within int. from_chars stops at the first foreign
// character, so "20ms" yields 20 but fails the end test; empty text and overflow come back as
// errors. A minus sign parses, so callers check the range themselves.
std::optional<int> opusFormatNumber(const SdpAudioFormat& format, const char* key) {
  const auto it = format.parameters.find(key);
  if (it == format.parameters.end()) return std::nullopt;
  const std::string& text = it->second;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Compares the number and not the text: "01" is on as well, while "2", "true" and an absent key
// are off.
bool opusFormatFlag(const SdpAudioFormat& format, const char* key) {
  const std::optional<int> v = opusFormatNumber(format, key);
  return v && *v == 1;
}

bool opusEncoderIsCoderRate(int hz) {
  return hz == 8000 || hz == 12000 || hz == 16000 || hz == 24000 || hz == 48000;
}

// An audio bandwidth in Hz as the narrowest libopus band that holds it.
int opusBandForAudioHz(int hz) {
  // Limits are inclusive: 8000 gives wideband, 8001 super-wideband. SetMaxPlaybackRate has the
  // same steps at doubled limits because it takes a sampling rate, which is twice the bandwidth it
  // can hold.
  if (hz <= 4000) return OPUS_BANDWIDTH_NARROWBAND;
  if (hz <= 6000) return OPUS_BANDWIDTH_MEDIUMBAND;
  if (hz <= 8000) return OPUS_BANDWIDTH_WIDEBAND;
  if (hz <= 12000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
  return OPUS_BANDWIDTH_FULLBAND;
}

// What a new format gives when it names no bitrate: enough for speech at
// its rate.
int opusDefaultBitrate(int rate_hz, size_t channels) {
  // Every channel gets the full mono figure: 48000 Hz stereo gives 32000 x 2 = 64000 bit/s.
  const int mono = rate_hz <= 16000 ? 16000 : rate_hz <= 32000 ? 25000 : 32000;
  return mono * static_cast<int>(channels);
}

}  // namespace

bool IsOpusName(const std::string& name) {
  const char* n = name.c_str();
  return strcasecmp(n, "opus") == 0 || strcasecmp(n, "opusswb") == 0 || strcasecmp(n, "opusfb") == 0;
}

bool AudioEncoderOpusConfig::IsValid() const {
  // 32000 Hz passes although libopus does not code at it: the constructor then runs the coder at
  // 48000 and EncodeImpl resamples each block.
  if (!opusEncoderIsCoderRate(sample_rate_hz) && sample_rate_hz != 32000) return false;
  if (num_channels < 1 || num_channels > 2) return false;
  if (frame_size_ms != 10 && frame_size_ms != 20 && frame_size_ms != 40 && frame_size_ms != 60) return false;
  if (bitrate_bps < kMinBitrateBps || bitrate_bps > kMaxBitrateBps) return false;
  if (application != 0 && application != 1) return false;
  // The OPUS_BANDWIDTH_* values are consecutive integers from narrowband to full band, so a range
  // test covers them; ApplyBandwidth relies on the same order.
  if (max_bandwidth != 0 && (max_bandwidth < OPUS_BANDWIDTH_NARROWBAND || max_bandwidth > OPUS_BANDWIDTH_FULLBAND)) {
    return false;
  }
  // With a cap below 3 bytes no packet could count as speech in EncodeImpl.
  return max_payload_bytes >= 3 && max_payload_bytes <= 1275;
}

std::optional<AudioEncoderOpusConfig> AudioEncoderOpusConfig::FromFormat(const SdpAudioFormat& format,
                                                                         int payload_type) {
  if (!IsOpusName(format.name)) return std::nullopt;
  AudioEncoderOpusConfig c;
  c.sample_rate_hz = format.clockrate_hz;
  c.num_channels = format.num_channels;
  c.payload_type = payload_type;
  if (const std::optional<int> ptime = opusFormatNumber(format, "ptime"); ptime && *ptime > 0) {
    // For example 30 becomes 20, 5 becomes 10 and 120 becomes 60.
    c.frame_size_ms = *ptime >= 60 ? 60 : *ptime >= 40 ? 40 : *ptime >= 20 ? 20 : 10;
  }
  c.bitrate_bps = opusDefaultBitrate(c.sample_rate_hz, std::max<size_t>(c.num_channels, 1));
  if (format.bitrate > 0) {
    // The minimum is taken in 64 bits before the cast, so a huge bitrate cannot wrap to a negative
    // int.
    c.bitrate_bps = static_cast<int>(std::min<uint64_t>(format.bitrate, kMaxBitrateBps));
  } else if (const std::optional<int> b = opusFormatNumber(format, "maxaveragebitrate"); b && *b > 0) {
    c.bitrate_bps = *b;
  }
  // A bitrate out of range is pulled in, not refused: 4000 becomes 6000.
  c.bitrate_bps = std::clamp(c.bitrate_bps, kMinBitrateBps, kMaxBitrateBps);
  c.fec = opusFormatFlag(format, "inbandfec");
  c.celt_only = opusFormatFlag(format, "opus_only_celt");
  // Runs after both flags are read, so the transform-only request wins whenever a format asks for
  // both.
  if (c.celt_only) c.fec = false;
  if (const std::optional<int> hz = opusFormatNumber(format, "bandwidth"); hz && *hz > 0) {
    c.max_bandwidth = opusBandForAudioHz(*hz);
  }
  if (const std::optional<int> bytes = opusFormatNumber(format, "opus_max_encoded_bytes");
      bytes && *bytes >= 3 && *bytes <= 1275) {
    c.max_payload_bytes = *bytes;
  }
  if (!c.IsValid()) return std::nullopt;
  return c;
}

std::unique_ptr<AudioEncoderOpus> AudioEncoderOpus::Make(const AudioEncoderOpusConfig& config) {
  // Checked before construction, because the constructor sizes its memory from the channel count
  // and frame length and cannot report an error.
  if (!config.IsValid()) return nullptr;
  std::unique_ptr<AudioEncoderOpus> encoder(new AudioEncoderOpus(config));
  if (!encoder->Init()) return nullptr;
  return encoder;
}

// Members are initialised in declaration order, and buffer_ needs the two values before it. At
// 32000 Hz stereo with 20 ms packets the coder runs at 48000, so buffer_ holds 480 x 2 x 2 = 1920
// samples.
AudioEncoderOpus::AudioEncoderOpus(const AudioEncoderOpusConfig& config)
    : config_(config),
      frames_per_packet_(static_cast<size_t>(config.frame_size_ms / 10)),
      coder_rate_hz_(opusEncoderIsCoderRate(config.sample_rate_hz) ? config.sample_rate_hz : 48000),
      state_memory_(new uint8_t[static_cast<size_t>(opus_encoder_get_size(static_cast<int>(config.num_channels)))]),
      buffer_(static_cast<size_t>(coder_rate_hz_ / 100) * config.num_channels * frames_per_packet_) {
  // Raw memory until Init runs. state_memory_ owns it, so state_ must not be passed to
  // opus_encoder_destroy.
  state_ = reinterpret_cast<OpusEncoder*>(state_memory_.get());
}

AudioEncoderOpus::~AudioEncoderOpus() = default;

bool AudioEncoderOpus::Init() {
  const int application = config_.celt_only     ? OPUS_APPLICATION_RESTRICTED_LOWDELAY
                          : config_.application ? OPUS_APPLICATION_AUDIO
                                                : OPUS_APPLICATION_VOIP;
  if (opus_encoder_init(state_, coder_rate_hz_, static_cast<int>(config_.num_channels), application) != OPUS_OK) {
    return false;
  }
  // opus_encoder_init puts libopus's defaults back, so each setting has to be sent again after it.
  // buffered_ is left alone, which lets SetApplication keep a half-filled packet.
  opus_encoder_ctl(state_, OPUS_SET_BITRATE(config_.bitrate_bps));
  opus_encoder_ctl(state_, OPUS_SET_INBAND_FEC(config_.fec ? 1 : 0));
  opus_encoder_ctl(state_, OPUS_SET_DTX(config_.dtx ? 1 : 0));
  opus_encoder_ctl(state_, OPUS_SET_PACKET_LOSS_PERC(packet_loss_percent_));
  ApplySignal();
  ApplyBandwidth();
  return true;
}

void AudioEncoderOpus::ApplyBandwidth() {
  int band = OPUS_BANDWIDTH_FULLBAND;
  // The narrowest limit wins: a wideband configuration with a receiver playing at 24000 Hz
  // (super-wideband) stays wideband. A zero means no limit and must be skipped, or it would win
  // every minimum.
  if (config_.max_bandwidth != 0) band = std::min(band, config_.max_bandwidth);
  if (max_playback_bandwidth_ != 0) band = std::min(band, max_playback_bandwidth_);
  // Blocks brought up from 32 kHz hold nothing above 16 kHz.
  if (config_.sample_rate_hz == 32000) band = std::min(band, static_cast<int>(OPUS_BANDWIDTH_SUPERWIDEBAND));
  opus_encoder_ctl(state_, OPUS_SET_MAX_BANDWIDTH(band));
}

// The voice application already leans the coder towards speech; forcing the
// speech layer on top of that codes music and tones through it as well, at
// several times the cost of the transform layer libopus would pick for them.
// Only in-band FEC needs the speech layer whatever the content: it carries
// the redundancy.
void AudioEncoderOpus::ApplySignal() {
  const int signal = config_.application ? OPUS_SIGNAL_MUSIC : config_.fec ? OPUS_SIGNAL_VOICE : OPUS_AUTO;
  opus_encoder_ctl(state_, OPUS_SET_SIGNAL(signal));
}

void AudioEncoderOpus::Reset() {
  // Clears the signal history but keeps libopus's settings, so nothing is applied again. Blocks of
  // an unfinished packet are dropped, and the next block starts a packet with its own timestamp.
  opus_encoder_ctl(state_, OPUS_RESET_STATE);
  buffered_ = 0;
}

bool AudioEncoderOpus::SetFec(bool enable) {
  if (enable && config_.celt_only) return false;
  // config_ changes only once libopus has accepted, so fec_enabled() and a later Init agree with
  // the coder. ApplySignal reads config_.fec and must come after the update.
  if (opus_encoder_ctl(state_, OPUS_SET_INBAND_FEC(enable ? 1 : 0)) != OPUS_OK) return false;
  config_.fec = enable;
  ApplySignal();
  return true;
}

bool AudioEncoderOpus::SetDtx(bool enable) {
  if (opus_encoder_ctl(state_, OPUS_SET_DTX(enable ? 1 : 0)) != OPUS_OK) return false;
  config_.dtx = enable;
  return true;
}

bool AudioEncoderOpus::SetApplication(int mode) {
  if (mode != 0 && mode != 1) return false;
  if (config_.celt_only) return false;
  // An unchanged mode returns early, since Init would throw away the coder's history for nothing.
  if (mode == config_.application) return true;
  const int previous = config_.application;
  // Init takes the mode from config_, so it is stored first and put back on failure; the second
  // Init then restores a working coder in the old mode.
  config_.application = mode;
  if (!Init()) {
    config_.application = previous;
    Init();
    return false;
  }
  return true;
}

void AudioEncoderOpus::SetMaxPlaybackRate(int frequency_hz) {
  if (frequency_hz <= 0) return;
  max_playback_bandwidth_ = frequency_hz <= 8000    ? OPUS_BANDWIDTH_NARROWBAND
                            : frequency_hz <= 12000 ? OPUS_BANDWIDTH_MEDIUMBAND
                            : frequency_hz <= 16000 ? OPUS_BANDWIDTH_WIDEBAND
                            : frequency_hz <= 24000 ? OPUS_BANDWIDTH_SUPERWIDEBAND
                                                    : OPUS_BANDWIDTH_FULLBAND;
  ApplyBandwidth();
}

void AudioEncoderOpus::OnUplinkPacketLossFraction(float fraction) {
  // The negated test catches NaN, which a plain "fraction < 0" would let through to lround. Then
  // 0.126 gives 13 and 1.5 gives 100.
  if (!(fraction >= 0.0f)) fraction = 0.0f;  // also NaN
  const int percent = static_cast<int>(std::lround(std::min(fraction, 1.0f) * 100.0f));
  if (percent == packet_loss_percent_) return;
  packet_loss_percent_ = percent;
  opus_encoder_ctl(state_, OPUS_SET_PACKET_LOSS_PERC(percent));
}

void AudioEncoderOpus::OnUplinkBandwidthAndProbe(int target_bps, std::optional<int64_t> /*probing_bps*/) {
  const int bitrate =
      std::clamp(target_bps, AudioEncoderOpusConfig::kMinBitrateBps, AudioEncoderOpusConfig::kMaxBitrateBps);
  // Compared after clamping, so repeated targets below 6000 reach libopus at most once.
  if (bitrate == config_.bitrate_bps) return;
  config_.bitrate_bps = bitrate;
  opus_encoder_ctl(state_, OPUS_SET_BITRATE(bitrate));
}

std::optional<std::pair<int, int>> AudioEncoderOpus::GetFrameLengthRange() const {
  return std::make_pair(config_.frame_size_ms, config_.frame_size_ms);
}

AudioEncoder::EncodedInfo AudioEncoderOpus::EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                                                       rtc::Buffer* encoded) {
  EncodedInfo info;
  // A packet carries the timestamp of its first block: with 20 ms packets at 48000 Hz, blocks at t
  // and t + 480 go out as t.
  if (buffered_ == 0) first_timestamp_in_buffer_ = rtp_timestamp;
  const size_t block = static_cast<size_t>(coder_rate_hz_ / 100) * config_.num_channels;
  int16_t* into = buffer_.data() + buffered_;
  // An empty block stands for 10 ms of silence and still fills its place. Any other block must
  // hold a full 10 ms at the configured rate, as the copy below reads that much unchecked.
  if (audio.empty()) {
    std::fill(into, into + block, int16_t{0});
  } else if (coder_rate_hz_ == config_.sample_rate_hz) {
    std::memcpy(into, audio.data(), block * sizeof(int16_t));
  } else {
    resampler_.InitializeIfNeeded(config_.sample_rate_hz, coder_rate_hz_, config_.num_channels, {});
    // A failed resampling also becomes silence, so the packet keeps its length and timing.
    if (resampler_.Resample(audio.data(), audio.size(), into, block) != block) std::fill(into, into + block, int16_t{0});
  }
  buffered_ += block;
  if (buffered_ < buffer_.size()) return info;
  // Emptied before coding: if opus_encode fails, this packet's audio is lost and the next block
  // begins a new one.
  buffered_ = 0;

  const size_t old_size = encoded->size();
  // Grown to the cap so that libopus writes straight behind the bytes already there, then cut to
  // the real length, or to old_size on failure.
  encoded->SetSize(old_size + static_cast<size_t>(config_.max_payload_bytes));
  // opus_encode counts samples per channel: 48 x 20 = 960 for mono and stereo alike.
  const int frame = coder_rate_hz_ / 1000 * config_.frame_size_ms;
  const opus_int32 bytes = opus_encode(state_, buffer_.data(), frame, encoded->data() + old_size,
                                       config_.max_payload_bytes);
  if (bytes < 0) {
    RTC_LOG(Error, "Opus encoding failed: ", bytes);
    encoded->SetSize(old_size);
    return info;
  }
  encoded->SetSize(old_size + static_cast<size_t>(bytes));
  info.encoded_bytes = static_cast<size_t>(bytes);
  info.encoded_timestamp = first_timestamp_in_buffer_;
  info.payload_type = config_.payload_type;
  // A packet of one or two bytes is libopus's discontinuous-transmission
  // frame: no speech in it.
  info.speech = bytes > 2;
  info.encoder_type = kOpusCodecType;
  return info;
}

}  // namespace webrtc
