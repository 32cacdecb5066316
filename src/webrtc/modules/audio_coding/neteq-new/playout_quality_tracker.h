// Generation 1 uses the playout quality tracker in full.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_PLAYOUT_QUALITY_TRACKER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_PLAYOUT_QUALITY_TRACKER_H

#include "webrtc/modules/audio_coding/neteq/playout_quality_tracker.h"

namespace webrtc::neteq1 {
using neteq_shared::PlayoutQualityTracker;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_PLAYOUT_QUALITY_TRACKER_H
