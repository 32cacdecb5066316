/*
 * Adds two ways to fill the payload type map, by decoder kind and with a caller's own decoder;
 * both check their arguments, build a DecoderInfo and leave the duplicate check to Insert.
 */
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"

namespace webrtc::neteq0 {

int DecoderDatabase::RegisterPayload(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                                     const std::string& name) {
  if (rtp_payload_type > 127) return kInvalidRtpPayloadType;
  if (codec_type == NetEqDecoder::kDecoderArbitrary) return kCodecNotSupported;
  const std::optional<SdpAudioFormat> format = RentACodecFormatFromName(codec_type);
  if (!format) return kCodecNotSupported;
  DecoderInfo info(*format, codec_pair_id(), factory(), name);
  // Only asks whether a decoder can be had; none is created before DecoderInfo::GetDecoder needs
  // it.
  if (!info.CanGetDecoder()) return kCodecNotSupported;
  return Insert(rtp_payload_type, std::move(info));
}

int DecoderDatabase::InsertExternal(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                                    const std::string& codec_name, AudioDecoder* decoder) {
  if (rtp_payload_type > 127) return kInvalidRtpPayloadType;
  if (decoder == nullptr) return kInvalidPointer;
  const std::optional<SdpAudioFormat> format = RentACodecFormatFromName(codec_type);
  // A kind without a format is accepted here, under a placeholder format with clock rate 0.
  const SdpAudioFormat used = format ? *format : SdpAudioFormat("arbitrary", 0, 0);
  return Insert(rtp_payload_type, DecoderInfo(used, decoder, codec_name));
}

}  // namespace webrtc::neteq0
