// Protects audio frames in groups of k sources with m Reed-Solomon parity
// packets (the code of commons/fec/rs_erasure_code.h, whose field tables
// are shared by the process): each record turns into one protected source
// record, and the record that completes a group also yields the m parity
// records.
//
// No lock: the audio RTP sender uses it on its task, under its own lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_ENCODER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_record.h"

namespace webrtc {

class AudioRsfecEncoder {
 public:
  AudioRsfecEncoder();

  // k sources and m parities per group. k = 0, or k + m above 48 (more than
  // the packet buffers), logs "Unexpected Rsfec parameters!!!" and keeps the
  // old parameters. m > 0 enables the encoder for good. Inside a group the
  // new values wait for the group to complete.
  void SetParams(int k, int m);

  // Appends the protected form of `record` to `out` and, when it completes
  // a group with m > 0, the m parity records (FEC flag set, the group's mean
  // audio level, the other fields those of `record`). Returns out.size().
  // A frame too long for the length field (above 65527 bytes) is logged and
  // nothing is appended.
  size_t Encode(const AudioRsfecRecord& record, std::vector<AudioRsfecRecord>& out);

  bool enabled() const { return enabled_; }
  int k() const { return k_; }
  int m() const { return m_; }
  uint16_t group_seq() const { return group_seq_; }
  // Index of the next packet in the current group (0 at a boundary).
  int index() const { return index_; }

 private:
  void ComputeParity();

  bool enabled_ = false;
  int k_ = 1;
  int m_ = 0;
  int n_ = 0;
  bool pending_ = false;
  int pending_k_ = 0;
  int pending_m_ = 0;
  int index_ = 0;
  size_t longest_ = 0;  // S of the current group
  uint16_t group_seq_ = 0;
  std::array<std::vector<uint8_t>, kAudioRsfecMaxGroupPackets> buffers_;
  std::array<uint8_t, kAudioRsfecMaxGroupPackets> levels_{};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_ENCODER_H
