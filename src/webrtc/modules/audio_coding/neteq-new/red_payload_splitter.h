// Generation 1's RED splitter: logs a cut header; blocks carry the RED
// packet's arrival information.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_RED_PAYLOAD_SPLITTER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_RED_PAYLOAD_SPLITTER_H

#include "webrtc/modules/audio_coding/neteq/red_payload_splitter_base.h"

namespace webrtc::neteq1 {

class RedPayloadSplitter : public neteq_shared::RedPayloadSplitterBase {
 public:
  RedPayloadSplitter()
      : RedPayloadSplitterBase(Options{.log_short_header = true, .copy_packet_info = true}) {}
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_RED_PAYLOAD_SPLITTER_H
