// The codec database of the audio coding module: which send codecs a
// CodecSetting may register, the jitter-buffer decoder number of each, and
// the builder of the encoder stack the module encodes with. The database is
// fixed; its lookups need no lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_RENT_A_CODEC_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_RENT_A_CODEC_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"

namespace webrtc {

// A send or receive codec as the module's callers describe it; copied by
// value. `plname` need not hold a terminator: its text ends at the first
// NUL or after 32 characters.
struct CodecSetting {
  int pltype;          // RTP payload type
  char plname[32];     // codec name, case ignored
  int plfreq;          // clock rate in Hz
  int pacsize;         // packet size in samples
  size_t channels;
  int rate;            // bits per second
};
static_assert(sizeof(CodecSetting) == 64, "CodecSetting is a fixed 64-byte record");

namespace acm2 {

class RentACodec {
 public:
  static constexpr int kNumCodecs = 19;

  // validateCodecSetting's refusals.
  static constexpr int kErrorUnknownCodec = -10;
  static constexpr int kErrorPayloadType = -30;
  static constexpr int kErrorPacketSize = -40;
  static constexpr int kErrorRate = -50;

  // The send-side switches and the speech encoder the stack is built from;
  // held by the codec manager.
  struct StackParameters {
    StackParameters();
    ~StackParameters();
    std::unique_ptr<AudioEncoder> speech_encoder;
    bool use_codec_fec = false;
    bool use_red = false;
    bool use_cng = false;
    int vad_mode = 0;
    std::map<int, int> cng_payload_types;  // clock rate -> payload type
    std::map<int, int> red_payload_types;  // clock rate -> payload type
  };

  // The database row of an index (0 to 18).
  static const CodecSetting& codecSetting(int index);

  // The first row whose name equals `name` ignoring case, whose clock rate
  // equals `clockrate_hz` (any for -1) and whose channels equal `channels`
  // (1 or 2 both match "opus"); -1 when none does.
  static int codecIndexFor(const char* name, int clockrate_hz, size_t channels);

  // The row index of a setting, or kErrorUnknownCodec, kErrorPayloadType
  // (outside 0..127), kErrorPacketSize (not one of the row's sizes) or
  // kErrorRate (not the row's bitrate). "CN" rows skip the last two checks.
  static int validateCodecSetting(const CodecSetting& setting);
  static std::optional<int> codecIndexFromSetting(const CodecSetting& setting);

  // Empty for an index outside the database.
  static std::optional<bool> isSupportedNumChannels(int index, size_t channels);
  static std::optional<int> neteqDecoderFromCodecIndex(int index, size_t channels);
  // The format of a jitter-buffer decoder number; empty for the external
  // decoder number 27 and numbers outside 0..29.
  static std::optional<SdpAudioFormat> decoderFormatForDecoderId(int decoder_id);

  // The speech encoder of a setting: "pcmu", "pcma" (packet size / 8 ms)
  // and "l16" (packet size / (rate / 1000) ms; a remainder in either
  // division is a fatal check). Null, after an error line, for any other
  // name.
  static std::unique_ptr<AudioEncoder> CreateEncoder(const CodecSetting& setting);

  // Builds the stack from `param`'s speech encoder, which moves into the
  // stack; null when there is none. FEC and CNG flags the encoder cannot
  // honour are cleared in `param`.
  std::unique_ptr<AudioEncoder> rentEncoderStack(StackParameters* param);
};

}  // namespace acm2
}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_RENT_A_CODEC_H
