#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_encoder.h"

#include <cstring>

#include "commons/fec/rs_erasure_code.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr size_t kMaxFrameLength = 0xFFFF - kAudioRsfecFrameHeaderSize;

void AudioRsfecPutGroupHeader(uint8_t* out, uint16_t group_seq, int k, int m, int index) {
  out[0] = static_cast<uint8_t>(group_seq >> 8);
  out[1] = static_cast<uint8_t>(group_seq);
  out[2] = static_cast<uint8_t>(k);
  out[3] = static_cast<uint8_t>(m);
  out[4] = static_cast<uint8_t>(index);
}

}  // namespace

AudioRsfecEncoder::AudioRsfecEncoder() {
  // Room for a typical frame from the start, so the steady state reuses the
  // buffers.
  for (std::vector<uint8_t>& buffer : buffers_) buffer.reserve(256);
}

void AudioRsfecEncoder::SetParams(int k, int m) {
  if (k <= 0 || m < 0 || k + m > kAudioRsfecMaxGroupPackets) {
    RTC_LOG(Error, "Unexpected Rsfec parameters!!!");
    return;
  }
  if (m > 0) enabled_ = true;
  if (index_ != 0) {
    pending_ = true;
    pending_k_ = k;
    pending_m_ = m;
    return;
  }
  k_ = k;
  m_ = m;
  n_ = k + m;
}

size_t AudioRsfecEncoder::Encode(const AudioRsfecRecord& record,
                                 std::vector<AudioRsfecRecord>& out) {
  const size_t frame_length = record.payload.size();
  if (frame_length > kMaxFrameLength) {
    RTC_LOG(Error, "audio RSFEC frame too long: ", frame_length);
    return out.size();
  }
  const int p = index_;
  levels_[p] = record.audio_level;
  std::vector<uint8_t>& buffer = buffers_[p];
  buffer.resize(kAudioRsfecHeaderSize + frame_length);
  uint8_t* b = buffer.data();
  AudioRsfecPutGroupHeader(b, group_seq_, k_, m_, p);
  const size_t length_field = frame_length + kAudioRsfecFrameHeaderSize;
  b[5] = static_cast<uint8_t>(record.frame_seq >> 8);
  b[6] = static_cast<uint8_t>(record.frame_seq);
  b[7] = static_cast<uint8_t>(length_field >> 8);
  b[8] = static_cast<uint8_t>(length_field);
  b[9] = static_cast<uint8_t>(record.rtp_timestamp >> 24);
  b[10] = static_cast<uint8_t>(record.rtp_timestamp >> 16);
  b[11] = static_cast<uint8_t>(record.rtp_timestamp >> 8);
  b[12] = static_cast<uint8_t>(record.rtp_timestamp);
  if (frame_length > 0) std::memcpy(b + kAudioRsfecHeaderSize, record.payload.data(), frame_length);
  if (buffer.size() > longest_) longest_ = buffer.size();

  AudioRsfecRecord& source = out.emplace_back();
  source.payload = buffer;
  source.frame_seq = record.frame_seq;
  source.rtp_timestamp = record.rtp_timestamp;
  source.audio_level = record.audio_level;
  source.fec = record.fec;
  source.is_protected = record.is_protected;
  source.transformed = record.transformed;
  ++index_;

  if (index_ < k_) return out.size();
  if (m_ > 0) {
    ComputeParity();
    unsigned level_sum = 0;
    for (int i = 0; i < k_; ++i) level_sum += levels_[i];
    const auto mean_level = static_cast<uint8_t>(level_sum / static_cast<unsigned>(k_));
    for (int i = k_; i < n_; ++i) {
      AudioRsfecRecord& parity = out.emplace_back(record);
      parity.payload = buffers_[i];
      parity.audio_level = mean_level;
      parity.fec = true;
    }
  }
  if (pending_) {
    pending_ = false;
    k_ = pending_k_;
    m_ = pending_m_;
    n_ = k_ + m_;
  }
  index_ = 0;
  ++group_seq_;
  longest_ = 0;
  return out.size();
}

void AudioRsfecEncoder::ComputeParity() {
  // Every column runs over bytes 5..S-1; a source shorter than S counts as
  // zeros past its end, so its buffer is padded (its record already left).
  std::array<uint8_t*, kAudioRsfecMaxGroupPackets> shards{};
  for (int i = 0; i < n_; ++i) {
    std::vector<uint8_t>& buffer = buffers_[i];
    if (i < k_) {
      buffer.resize(longest_, 0);
    } else {
      buffer.assign(longest_, 0);
      AudioRsfecPutGroupHeader(buffer.data(), group_seq_, k_, m_, i);
    }
    shards[i] = buffer.data() + kAudioRsfecGroupHeaderSize;
  }
  zorva::fec::RsErasureCode::EncodeShards(shards.data(), longest_ - kAudioRsfecGroupHeaderSize, k_,
                                          m_);
}

}  // namespace webrtc
