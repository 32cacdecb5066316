// Generation 0's RED splitter: a cut header ends the split without a log
// line.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RED_PAYLOAD_SPLITTER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RED_PAYLOAD_SPLITTER_H

#include "webrtc/modules/audio_coding/neteq/red_payload_splitter_base.h"

namespace webrtc::neteq0 {

class RedPayloadSplitter : public neteq_shared::RedPayloadSplitterBase {
 public:
  RedPayloadSplitter() : RedPayloadSplitterBase(Options{}) {}
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RED_PAYLOAD_SPLITTER_H
