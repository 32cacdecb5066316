/*
 * Maps RTP payload types to codec descriptions and hands out the decoders behind them.
 * Registration stores only a DecoderInfo; an owned decoder is made when GetDecoder,
 * GetActiveDecoder or SampleRateHz first asks for it, and SetActiveDecoder drops it when another
 * speech type takes over. The active speech and comfort-noise types are kept as map keys, with -1
 * for none, so code that removes entries must also clear them. Comfort noise uses one separate
 * object for whichever type is active.
 */
#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"

#include <strings.h>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq_shared {

namespace {

// The whole name is compared without regard to case, so "cn" and "CN" both give comfort noise; an
// unknown name counts as speech.
DecoderInfo::Subtype decoderSubtypeFromName(const std::string& name) {
  if (strcasecmp(name.c_str(), "CN") == 0) return DecoderInfo::Subtype::kComfortNoise;
  if (strcasecmp(name.c_str(), "telephone-event") == 0) return DecoderInfo::Subtype::kDtmf;
  if (strcasecmp(name.c_str(), "red") == 0) return DecoderInfo::Subtype::kRed;
  return DecoderInfo::Subtype::kNormal;
}

}  // namespace

DecoderInfo::DecoderInfo(const SdpAudioFormat& audio_format,
                         std::optional<AudioCodecPairId> codec_pair_id,
                         AudioDecoderFactory* factory, const std::string& codec_name)
    : name_(codec_name.empty() ? audio_format.name : codec_name),
      audio_format_(audio_format),
      codec_pair_id_(codec_pair_id),
      factory_(factory),
      external_decoder_(nullptr),
      subtype_(decoderSubtypeFromName(audio_format.name)) {
  if (subtype_ == Subtype::kComfortNoise) cng_decoder_rate_hz_ = audio_format.clockrate_hz;
}

// The subtype is fixed rather than derived from the format's name, because GetDecoder returns null
// for the other subtypes and would hide the supplied decoder.
DecoderInfo::DecoderInfo(const SdpAudioFormat& audio_format, AudioDecoder* external_decoder,
                         const std::string& codec_name)
    : name_(codec_name),
      audio_format_(audio_format),
      factory_(nullptr),
      external_decoder_(external_decoder),
      subtype_(Subtype::kNormal) {}

DecoderInfo::DecoderInfo(DecoderInfo&&) noexcept = default;
DecoderInfo::~DecoderInfo() = default;

bool DecoderInfo::CanGetDecoder() const {
  if (subtype_ != Subtype::kNormal) return true;
  if (decoder_ || external_decoder_) return true;
  return factory_ != nullptr && factory_->IsSupportedDecoder(audio_format_);
}

// Const, yet it may fill the mutable decoder_. When the factory returns null nothing is
// remembered, so the next call tries again.
AudioDecoder* DecoderInfo::GetDecoder() const {
  if (subtype_ != Subtype::kNormal) return nullptr;
  if (external_decoder_) return external_decoder_;
  if (!decoder_ && factory_) decoder_ = factory_->MakeAudioDecoder(audio_format_, codec_pair_id_);
  return decoder_.get();
}

// Asking for the rate of a speech type can create its decoder. Comfort noise and RED get null from
// GetDecoder and fall through to the stored rates.
int DecoderInfo::SampleRateHz() const {
  if (IsDtmf()) return audio_format_.clockrate_hz;
  if (const AudioDecoder* decoder = GetDecoder()) return decoder->SampleRateHz();
  if (cng_decoder_rate_hz_) return *cng_decoder_rate_hz_;
  return audio_format_.clockrate_hz;
}

DecoderDatabaseBase::DecoderDatabaseBase(std::shared_ptr<AudioDecoderFactory> decoder_factory,
                                         std::optional<AudioCodecPairId> codec_pair_id)
    : decoder_factory_(std::move(decoder_factory)), codec_pair_id_(codec_pair_id) {}

DecoderDatabaseBase::~DecoderDatabaseBase() = default;

void DecoderDatabaseBase::Reset() {
  decoders_.clear();
  active_decoder_type_ = -1;
  active_cng_decoder_type_ = -1;
}

// A type whose format changed is removed and then added again, so it appears in the result and
// starts without a decoder. Types that are merely new are not reported.
std::vector<int> DecoderDatabaseBase::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  std::vector<int> changed;
  for (const auto& [type, info] : decoders_) {
    auto it = codecs.find(type);
    if (it == codecs.end() || it->second != info.GetFormat()) changed.push_back(type);
  }
  // Removal waits until the loop over decoders_ has ended, since erasing the current entry there
  // would invalidate the iterator.
  for (int type : changed) Remove(static_cast<uint8_t>(type));
  for (const auto& [type, format] : codecs) {
    // What is still registered at this point has an equal format and keeps its entry, including a
    // decoder already made.
    if (type < 0 || type > 127 || decoders_.count(static_cast<uint8_t>(type)) > 0) continue;
    decoders_.emplace(static_cast<uint8_t>(type),
                      DecoderInfo(format, codec_pair_id_, decoder_factory_.get()));
  }
  return changed;
}

int DecoderDatabaseBase::RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  if (rtp_payload_type < 0 || rtp_payload_type > 127) return kInvalidRtpPayloadType;
  return Insert(static_cast<uint8_t>(rtp_payload_type),
                DecoderInfo(audio_format, codec_pair_id_, decoder_factory_.get()));
}

// emplace never overwrites: an existing entry stays as it is and the new description is discarded.
int DecoderDatabaseBase::Insert(uint8_t rtp_payload_type, DecoderInfo&& info) {
  const bool inserted = decoders_.emplace(rtp_payload_type, std::move(info)).second;
  return inserted ? kOK : kDecoderExists;
}

int DecoderDatabaseBase::Remove(uint8_t rtp_payload_type) {
  if (decoders_.erase(rtp_payload_type) == 0) return kDecoderNotFound;
  if (active_decoder_type_ == rtp_payload_type) active_decoder_type_ = -1;
  if (active_cng_decoder_type_ == rtp_payload_type) active_cng_decoder_type_ = -1;
  return kOK;
}

void DecoderDatabaseBase::RemoveAll() {
  decoders_.clear();
  active_decoder_type_ = -1;
  active_cng_decoder_type_ = -1;
}

// The pointer refers into the map. Adding other types leaves it valid, but removing this type
// makes it dangle.
const DecoderInfo* DecoderDatabaseBase::GetDecoderInfo(uint8_t rtp_payload_type) const {
  auto it = decoders_.find(rtp_payload_type);
  return it == decoders_.end() ? nullptr : &it->second;
}

// Selecting the active type again reports no change and keeps its decoder state. Going from type
// 111 to 0 reports a change and drops the decoder of 111, so a later return to 111 starts with a
// fresh one.
int DecoderDatabaseBase::SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder) {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  if (info == nullptr) return kDecoderNotFound;
  RTC_CHECK(!info->IsComfortNoise());
  bool changed = false;
  if (active_decoder_type_ < 0) {
    changed = true;
  } else if (active_decoder_type_ != rtp_payload_type) {
    changed = true;
    const DecoderInfo* old_info = GetDecoderInfo(static_cast<uint8_t>(active_decoder_type_));
    // Frees only a factory-made decoder; an application-supplied one is untouched and keeps its
    // state.
    if (old_info) old_info->DropDecoder();
  }
  if (new_decoder) *new_decoder = changed;
  active_decoder_type_ = rtp_payload_type;
  return kOK;
}

AudioDecoder* DecoderDatabaseBase::GetActiveDecoder() const {
  if (active_decoder_type_ < 0) return nullptr;
  return GetDecoder(static_cast<uint8_t>(active_decoder_type_));
}

int DecoderDatabaseBase::SetActiveCngDecoder(uint8_t rtp_payload_type) {
  if (GetDecoderInfo(rtp_payload_type) == nullptr) return kDecoderNotFound;
  if (active_cng_decoder_type_ >= 0 && active_cng_decoder_type_ != rtp_payload_type) {
    // The next GetActiveCngDecoder then builds a new object, so noise parameters of the old type
    // do not carry over.
    active_cng_decoder_.reset();
  }
  active_cng_decoder_type_ = rtp_payload_type;
  return kOK;
}

ComfortNoiseDecoder* DecoderDatabaseBase::GetActiveCngDecoder() const {
  if (active_cng_decoder_type_ < 0) return nullptr;
  if (!active_cng_decoder_) active_cng_decoder_ = std::make_unique<ComfortNoiseDecoder>();
  return active_cng_decoder_.get();
}

AudioDecoder* DecoderDatabaseBase::GetDecoder(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info ? info->GetDecoder() : nullptr;
}

bool DecoderDatabaseBase::IsComfortNoise(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsComfortNoise();
}

bool DecoderDatabaseBase::IsDtmf(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsDtmf();
}

bool DecoderDatabaseBase::IsRed(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsRed();
}

// Stops at the first unknown type; an empty list gives kOK.
int DecoderDatabaseBase::CheckPayloadTypes(const PacketList& packet_list) const {
  for (const Packet& packet : packet_list) {
    if (GetDecoderInfo(packet.payload_type) == nullptr) {
      RTC_LOG(Warning, "CheckPayloadTypes: unknown RTP payload type ",
              static_cast<int>(packet.payload_type));
      return kDecoderNotFound;
    }
  }
  return kOK;
}

}  // namespace webrtc::neteq_shared
