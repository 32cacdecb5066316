// Generation 1's codec registry: formats only, every decoder from the
// factory.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DECODER_DATABASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DECODER_DATABASE_H

#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"

namespace webrtc::neteq1 {

using neteq_shared::DecoderInfo;

class DecoderDatabase : public neteq_shared::DecoderDatabaseBase {
 public:
  using DecoderDatabaseBase::DecoderDatabaseBase;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DECODER_DATABASE_H
