// The jitter buffer's codec registry: payload type -> decoder description,
// with the decoders created on first use and the active speech and
// comfort-noise decoders. Both generations build on this class; generation
// 0 adds registration by decoder kind and application-supplied decoders.
// No lock: the owning jitter buffer guards it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECODER_DATABASE_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECODER_DATABASE_BASE_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

class DecoderInfo {
 public:
  enum class Subtype : uint8_t { kNormal = 0, kComfortNoise = 1, kDtmf = 2, kRed = 3 };

  // A description whose decoder `factory` makes on first use; `factory` must
  // outlive it. An empty `codec_name` takes the format's name.
  DecoderInfo(const SdpAudioFormat& audio_format, std::optional<AudioCodecPairId> codec_pair_id,
              AudioDecoderFactory* factory, const std::string& codec_name = std::string());
  // A description of an application-supplied decoder (not owned; it must
  // outlive the description). Always a speech decoder.
  DecoderInfo(const SdpAudioFormat& audio_format, AudioDecoder* external_decoder,
              const std::string& codec_name);
  DecoderInfo(DecoderInfo&&) noexcept;
  ~DecoderInfo();

  // Whether a decoder exists or can be made (comfort noise, DTMF and RED need
  // none).
  bool CanGetDecoder() const;
  // Null for comfort noise, DTMF and RED, and when the factory makes none.
  AudioDecoder* GetDecoder() const;
  // Deletes the owned decoder; the next GetDecoder makes a new one.
  void DropDecoder() const { decoder_.reset(); }
  // DTMF: the clock rate; else the decoder's rate, the comfort-noise rate, or
  // the clock rate when neither exists.
  int SampleRateHz() const;
  const SdpAudioFormat& GetFormat() const { return audio_format_; }
  const std::string& get_name() const { return name_; }
  bool IsComfortNoise() const { return subtype_ == Subtype::kComfortNoise; }
  bool IsDtmf() const { return subtype_ == Subtype::kDtmf; }
  bool IsRed() const { return subtype_ == Subtype::kRed; }

 private:
  std::string name_;
  SdpAudioFormat audio_format_;
  std::optional<AudioCodecPairId> codec_pair_id_;
  AudioDecoderFactory* factory_;                     // not owned, may be null
  mutable std::unique_ptr<AudioDecoder> decoder_;    // made on first use
  AudioDecoder* external_decoder_;                   // not owned, may be null
  std::optional<int> cng_decoder_rate_hz_;           // present for "CN"
  Subtype subtype_;
};

class DecoderDatabaseBase {
 public:
  enum DatabaseReturnCodes {
    kOK = 0,
    kInvalidRtpPayloadType = -1,
    kCodecNotSupported = -2,
    kInvalidSampleRate = -3,
    kDecoderExists = -4,
    kDecoderNotFound = -5,
    kInvalidPointer = -6,
  };

  DecoderDatabaseBase(std::shared_ptr<AudioDecoderFactory> decoder_factory,
                      std::optional<AudioCodecPairId> codec_pair_id);
  virtual ~DecoderDatabaseBase();
  DecoderDatabaseBase(const DecoderDatabaseBase&) = delete;
  DecoderDatabaseBase& operator=(const DecoderDatabaseBase&) = delete;

  virtual bool Empty() const { return decoders_.empty(); }
  virtual int Size() const { return static_cast<int>(decoders_.size()); }
  // Forgets every type; the comfort-noise decoder object stays.
  virtual void Reset();
  // Makes the registry match `codecs`: types missing from it or mapped to
  // another format are removed, new ones added. Types outside 0-127 in
  // `codecs` are skipped. Returns the removed types.
  virtual std::vector<int> SetCodecs(const std::map<int, SdpAudioFormat>& codecs);
  // kInvalidRtpPayloadType outside 0-127, kDecoderExists when registered.
  virtual int RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format);
  // kDecoderNotFound when not registered; an active type becomes inactive.
  virtual int Remove(uint8_t rtp_payload_type);
  virtual void RemoveAll();
  // Null when not registered.
  virtual const DecoderInfo* GetDecoderInfo(uint8_t rtp_payload_type) const;
  // kDecoderNotFound when not registered; a comfort-noise type is a fatal
  // check. `new_decoder` (optional) tells whether the active type changed;
  // the previous type's decoder is then dropped.
  virtual int SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder);
  virtual AudioDecoder* GetActiveDecoder() const;
  // kDecoderNotFound when not registered; switching types deletes the
  // comfort-noise decoder object.
  virtual int SetActiveCngDecoder(uint8_t rtp_payload_type);
  // Null without an active comfort-noise type; made on first request.
  virtual ComfortNoiseDecoder* GetActiveCngDecoder() const;

  AudioDecoder* GetDecoder(uint8_t rtp_payload_type) const;
  bool IsComfortNoise(uint8_t rtp_payload_type) const;
  bool IsDtmf(uint8_t rtp_payload_type) const;
  bool IsRed(uint8_t rtp_payload_type) const;
  // kDecoderNotFound, with a warning, when a packet's type is not
  // registered; else kOK.
  int CheckPayloadTypes(const PacketList& packet_list) const;

 protected:
  // kDecoderExists when the type is registered.
  int Insert(uint8_t rtp_payload_type, DecoderInfo&& info);
  AudioDecoderFactory* factory() const { return decoder_factory_.get(); }
  const std::optional<AudioCodecPairId>& codec_pair_id() const { return codec_pair_id_; }

 private:
  std::map<uint8_t, DecoderInfo> decoders_;
  int active_decoder_type_ = -1;
  int active_cng_decoder_type_ = -1;
  mutable std::unique_ptr<ComfortNoiseDecoder> active_cng_decoder_;
  const std::shared_ptr<AudioDecoderFactory> decoder_factory_;
  const std::optional<AudioCodecPairId> codec_pair_id_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECODER_DATABASE_BASE_H
