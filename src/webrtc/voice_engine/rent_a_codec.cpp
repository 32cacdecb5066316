/*
 * Maps each built-in decoder kind to the SDP format that describes it: encoding name, RTP clock
 * rate, channel count and, for one kind, a format parameter.
 */
#include "webrtc/voice_engine/rent_a_codec.h"

namespace webrtc {

// Despite its name it takes the decoder enumerator, not a text. Several kinds share an encoding
// name and differ only in clock rate or channels, so the name alone does not identify a kind.
std::optional<SdpAudioFormat> RentACodecFormatFromName(NetEqDecoder kind) {
  using K = NetEqDecoder;
  // Without a default label, a compiler that checks switches over enums can point out an
  // enumerator that has no case.
  switch (kind) {
    case K::kDecoderPCMu: return SdpAudioFormat("pcmu", 8000, 1);
    case K::kDecoderPCMa: return SdpAudioFormat("pcma", 8000, 1);
    case K::kDecoderPCMu_2ch: return SdpAudioFormat("pcmu", 8000, 2);
    case K::kDecoderPCMa_2ch: return SdpAudioFormat("pcma", 8000, 2);
    case K::kDecoderILBC: return SdpAudioFormat("ilbc", 8000, 1);
    case K::kDecoderISAC: return SdpAudioFormat("isac", 16000, 1);
    case K::kDecoderISACswb: return SdpAudioFormat("isac", 32000, 1);
    case K::kDecoderPCM16B: return SdpAudioFormat("l16", 8000, 1);
    case K::kDecoderPCM16Bwb: return SdpAudioFormat("l16", 16000, 1);
    case K::kDecoderPCM16Bswb32kHz: return SdpAudioFormat("l16", 32000, 1);
    case K::kDecoderPCM16Bswb48kHz: return SdpAudioFormat("l16", 48000, 1);
    case K::kDecoderPCM16B_2ch: return SdpAudioFormat("l16", 8000, 2);
    case K::kDecoderPCM16Bwb_2ch: return SdpAudioFormat("l16", 16000, 2);
    case K::kDecoderPCM16Bswb32kHz_2ch: return SdpAudioFormat("l16", 32000, 2);
    case K::kDecoderPCM16Bswb48kHz_2ch: return SdpAudioFormat("l16", 48000, 2);
    case K::kDecoderPCM16B_5ch: return SdpAudioFormat("l16", 8000, 5);
    // The RTP clock of G.722 runs at 8 kHz although it codes 16 kHz audio.
    case K::kDecoderG722: return SdpAudioFormat("g722", 8000, 1);
    case K::kDecoderG722_2ch: return SdpAudioFormat("g722", 8000, 2);
    case K::kDecoderRED: return SdpAudioFormat("red", 8000, 1);
    // Telephone events, like comfort noise below, have one kind per clock rate, since such packets
    // share the RTP clock of the audio they accompany.
    case K::kDecoderAVT: return SdpAudioFormat("telephone-event", 8000, 1);
    case K::kDecoderAVT16kHz: return SdpAudioFormat("telephone-event", 16000, 1);
    case K::kDecoderAVT32kHz: return SdpAudioFormat("telephone-event", 32000, 1);
    case K::kDecoderAVT48kHz: return SdpAudioFormat("telephone-event", 48000, 1);
    case K::kDecoderCNGnb: return SdpAudioFormat("cn", 8000, 1);
    case K::kDecoderCNGwb: return SdpAudioFormat("cn", 16000, 1);
    case K::kDecoderCNGswb32kHz: return SdpAudioFormat("cn", 32000, 1);
    case K::kDecoderCNGswb48kHz: return SdpAudioFormat("cn", 48000, 1);
    // Opus is announced as 48000 Hz with 2 channels whatever it carries, so both kinds look alike
    // here and only the stereo parameter of the next one tells them apart.
    case K::kDecoderOpus: return SdpAudioFormat("opus", 48000, 2);
    case K::kDecoderOpus_2ch: return SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}});
    // This kind stands for no fixed format, so there is nothing to return.
    case K::kDecoderArbitrary: return std::nullopt;
  }
  // Reached when the argument holds a value that matches no case, such as one cast from an
  // integer.
  return std::nullopt;
}

}  // namespace webrtc
