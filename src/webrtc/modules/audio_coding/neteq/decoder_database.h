// Generation 0's codec registry: also registers by decoder kind and takes
// decoders that the application supplies.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECODER_DATABASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECODER_DATABASE_H

#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"
#include "webrtc/voice_engine/rent_a_codec.h"

namespace webrtc::neteq0 {

using neteq_shared::DecoderInfo;

class DecoderDatabase : public neteq_shared::DecoderDatabaseBase {
 public:
  using DecoderDatabaseBase::DecoderDatabaseBase;
  using DecoderDatabaseBase::RegisterPayload;

  // kInvalidRtpPayloadType above 127; kCodecNotSupported for
  // kDecoderArbitrary, kinds without a format and formats no decoder can be
  // had for; kDecoderExists when registered.
  virtual int RegisterPayload(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                              const std::string& name);
  // Registers `decoder` (not owned; it must outlive its registration) as a
  // speech decoder. kInvalidRtpPayloadType above 127, kInvalidPointer
  // without a decoder, kDecoderExists when registered.
  virtual int InsertExternal(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                             const std::string& codec_name, AudioDecoder* decoder);
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECODER_DATABASE_H
