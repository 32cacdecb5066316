// The decoder kinds of the older registration calls, by number, and the
// audio format each stands for.
#ifndef ZP_WEBRTC_VOICE_ENGINE_RENT_A_CODEC_H
#define ZP_WEBRTC_VOICE_ENGINE_RENT_A_CODEC_H

#include <optional>

#include "webrtc/api/audio_codecs/sdp_audio_format.h"

namespace webrtc {

// The numbers are part of the registration calls and their replay records.
enum class NetEqDecoder : int {
  kDecoderPCMu = 0,
  kDecoderPCMa = 1,
  kDecoderPCMu_2ch = 2,
  kDecoderPCMa_2ch = 3,
  kDecoderILBC = 4,
  kDecoderISAC = 5,
  kDecoderISACswb = 6,
  kDecoderPCM16B = 7,
  kDecoderPCM16Bwb = 8,
  kDecoderPCM16Bswb32kHz = 9,
  kDecoderPCM16Bswb48kHz = 10,
  kDecoderPCM16B_2ch = 11,
  kDecoderPCM16Bwb_2ch = 12,
  kDecoderPCM16Bswb32kHz_2ch = 13,
  kDecoderPCM16Bswb48kHz_2ch = 14,
  kDecoderPCM16B_5ch = 15,
  kDecoderG722 = 16,
  kDecoderG722_2ch = 17,
  kDecoderRED = 18,
  kDecoderAVT = 19,
  kDecoderAVT16kHz = 20,
  kDecoderAVT32kHz = 21,
  kDecoderAVT48kHz = 22,
  kDecoderCNGnb = 23,
  kDecoderCNGwb = 24,
  kDecoderCNGswb32kHz = 25,
  kDecoderCNGswb48kHz = 26,
  // A decoder the application supplies; it has no format of its own.
  kDecoderArbitrary = 27,
  kDecoderOpus = 28,
  kDecoderOpus_2ch = 29,
};

// The format of a decoder kind; empty for kDecoderArbitrary and for numbers
// that name no kind.
std::optional<SdpAudioFormat> RentACodecFormatFromName(NetEqDecoder kind);

}  // namespace webrtc

#endif  // ZP_WEBRTC_VOICE_ENGINE_RENT_A_CODEC_H
