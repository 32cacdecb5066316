// Generation 1's playout operations and modes. Mode 11 (codec concealment)
// is never produced by this jitter buffer; the decision logic treats it
// like expand.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_OPERATIONS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_OPERATIONS_H

namespace webrtc::neteq1 {

enum class Operations : int {
  kNormal = 0,
  kMerge = 1,
  kExpand = 2,
  kAccelerate = 3,
  kFastAccelerate = 4,
  kPreemptiveExpand = 5,
  kRfc3389Cng = 6,
  kRfc3389CngNoPacket = 7,
  kCodecInternalCng = 8,
  kDtmf = 9,
  kPrebufferSilence = 10,
  kUndefined = 11,
};

enum class Modes : int {
  kModeNormal = 0,
  kModeExpand = 1,
  kModeMerge = 2,
  kModeAccelerateSuccess = 3,
  kModeAccelerateLowEnergy = 4,
  kModeAccelerateFail = 5,
  kModePreemptiveExpandSuccess = 6,
  kModePreemptiveExpandLowEnergy = 7,
  kModePreemptiveExpandFail = 8,
  kModeRfc3389Cng = 9,
  kModeCodecInternalCng = 10,
  kModeCodecPlc = 11,
  kModeDtmf = 12,
  kModeError = 13,
  kModePrebufferSilence = 14,
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_OPERATIONS_H
