// The send side's codec choices for one audio coding module: it validates
// send-codec registrations and keeps the switches (codec FEC, RED, DTX/CNG,
// VAD mode) and the comfort-noise and RED payload types the encoder stack
// is built from. Used under the module's lock; no lock of its own.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_CODEC_MANAGER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_CODEC_MANAGER_H

#include <optional>

#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"

namespace webrtc {
namespace acm2 {

class CodecManager {
 public:
  // Every switch off, VAD mode 0, comfort-noise payload types from the
  // database's "CN" rows.
  CodecManager();
  ~CodecManager();

  // Refusals return false after an error line and change nothing. A "CN"
  // (or "RED") setting only records its payload type; any other becomes the
  // send codec and clears the external encoder.
  bool registerEncoder(const CodecSetting& setting);

  // Uses a caller-owned encoder in place of a send codec; null clears it.
  // The encoder must outlive its use by the stack.
  void registerExternalEncoder(AudioEncoder* encoder);

  // False for a mode outside 0..3, and for DTX while a speech encoder of
  // more than one channel exists.
  bool setVad(bool dtx, int vad_mode);
  // False when FEC is asked for while RED is on.
  bool setCodecFec(bool enable);

  // Makes the speech encoder when none is held: from the send codec, else
  // around the external encoder. False when none can be had.
  bool CreateSpeechEncoderIfNecessary();

  const std::optional<CodecSetting>& sendCodec() const { return send_codec_; }
  RentACodec::StackParameters* stackParams() { return &codec_stack_params_; }
  bool recreateEncoderForTest() const { return recreate_encoder_; }

 private:
  std::optional<CodecSetting> send_codec_;
  AudioEncoder* external_encoder_ = nullptr;  // caller-owned
  RentACodec::StackParameters codec_stack_params_;
  bool recreate_encoder_ = false;
};

}  // namespace acm2
}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_CODEC_MANAGER_H
