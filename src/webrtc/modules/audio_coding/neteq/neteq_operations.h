// Generation 0's playout operations (what the decision logic asks the
// jitter buffer to do for the next 10 ms) and modes (what the last output
// block was).
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_OPERATIONS_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_OPERATIONS_H

namespace webrtc::neteq0 {

enum class Operations : int {
  kUndefined = -1,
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
  kConcealmentMode = 10,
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
  kModeDtmf = 11,
  kModeError = 12,
  kModeConcealment = 13,
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_OPERATIONS_H
