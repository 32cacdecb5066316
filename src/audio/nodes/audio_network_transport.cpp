/*
 * Keeps the settings of each audio send stream in a slot and turns them into running voice-engine
 * streams. setCall supplies the call and audio state, without which createSendStream returns an
 * error. Creation merges a partial update into the slot, chooses a codec, builds the full
 * configuration and has the call make the stream. applyConfigUpdate then either adjusts the live
 * stream or replaces it with one that continues its timeline. The call owns the streams and is
 * held weakly here, so work that needs it locks it first. Each running stream also has a
 * statistics source, registered after creation and removed before destruction.
 */
#include "audio/nodes/audio_network_transport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "audio/audio_state.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "commons/stats/stats_source_registry.h"
#include "commons/config/config_store.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/call/call.h"
#include "webrtc/modules/audio_coding/codecs/audio_encoder_factory.h"
#include "webrtc/rtc_base/helpers.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr const char* kBitrateLevelKey = "che.audio.bitrate_level";
constexpr const char* kNtpTimeOffsetKey = "rtc.video.ntp_time_offset";
// Keys into a slot's dtx values: 0 is rewritten from the table on every merge, 50 is written when
// an update carries dtx, and 90 when the remote bitrate level is configured.
constexpr int kDtxLayerDefault = 0;
constexpr int kDtxLayerApplication = 50;
constexpr int kDtxLayerRemote = 90;
constexpr int32_t kLowestMinBitrate = 6000;
constexpr int64_t kDefaultMinBitrateCap = 16000;

// Rows: audio profiles 0..6; columns: scenarios 0..8; one table per
// channel profile.
constexpr bool kDefaultDtx[2][7][9] = {
    {
        {1, 1, 1, 1, 1, 1, 1, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1, 1},
        {0, 0, 0, 0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
    },
    {
        {0, 0, 0, 0, 0, 1, 0, 0, 0},
        {1, 1, 1, 1, 1, 1, 1, 1, 1},
        {0, 0, 0, 0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
    },
};

// The smallest of 10, 20, 40 and 60 ms not below the request; 0 stays 0
// and anything above 60 (or below 0) gives 0.
int32_t roundFrameSize(int32_t requested) {
  if (requested <= 0) return 0;
  for (int32_t size : {10, 20, 40, 60}) {
    if (size >= requested) return size;
  }
  return 0;
}

// An unset field means "no change", which is what lets callers send updates that hold only a few
// settings.
template <typename T>
void storeIfChanged(T& stored, const std::optional<T>& value) {
  if (value && *value != stored) stored = *value;
}

void addParameter(webrtc::SdpAudioFormat& format, const char* key, const std::string& value) {
  format.parameters.emplace(key, value);  // a present key keeps its first value
}

}  // namespace

AudioNetworkTransport::AudioNetworkTransport(std::shared_ptr<AudioOptionsManager> options)
    : options_(std::move(options)), createdAtMs_(xpal_time_ms()) {}

AudioNetworkTransport::~AudioNetworkTransport() {
  released_ = true;
  // The locked pointer is held through the loop, so the call cannot go away between two streams.
  const std::shared_ptr<webrtc::Call> call = call_.lock();
  for (Slot& slot : slots_) {
    if (slot.stream == nullptr) continue;
    if (call) {
      stopStream(slot, *call);
    } else {
      // The call took its streams with it.
      forgetStreamSource(slot);
      slot.stream = nullptr;
    }
  }
}

int AudioNetworkTransport::setCall(const CallHandles& handles) {
  // A refused call leaves the state and call set earlier in place.
  if (!handles.state || handles.call.expired()) return -2;
  state_ = handles.state;
  call_ = handles.call;
  return 0;
}

// Values out of range are skipped without an error and the old ones stay. The limits on scenario,
// channel profile and audio profile are also what keeps the lookup in kDefaultDtx inside its 2 x 7
// x 9 bounds.
void AudioNetworkTransport::mergeConfig(Slot& slot, const AudioSendStreamConfigUpdate& u) {
  if (u.scenario && *u.scenario >= 0 && *u.scenario <= 8) slot.scenario = *u.scenario;
  if (u.channelProfile && (*u.channelProfile == 0 || *u.channelProfile == 1)) {
    slot.channelProfile = *u.channelProfile;
  }
  if (u.audioProfile && *u.audioProfile >= 0 && *u.audioProfile <= 6) {
    slot.audioProfile = *u.audioProfile;
  }
  storeIfChanged(slot.customPayloadType, u.customPayloadType);
  storeIfChanged(slot.customBitrate, u.customBitrate);
  // Stored already rounded, so a request of 25 is kept as 40 and one of 80 as 0. Comparisons with
  // the stored value must round the new request too.
  if (u.frameSize) slot.frameSize = roundFrameSize(*u.frameSize);
  storeIfChanged(slot.bandwidth, u.bandwidth);
  storeIfChanged(slot.minBitrate, u.minBitrate);
  storeIfChanged(slot.inbandFec, u.inbandFec);
  storeIfChanged(slot.padFecOffset, u.padFecOffset);
  storeIfChanged(slot.padFecBitrate, u.padFecBitrate);
  storeIfChanged(slot.padFecCount, u.padFecCount);
  storeIfChanged(slot.padFecAdaptive, u.padFecAdaptive);
  storeIfChanged(slot.ccType, u.ccType);
  storeIfChanged(slot.rsfecStatus, u.rsfecStatus);
  if (u.dtx) slot.dtx[kDtxLayerApplication] = *u.dtx;
  storeIfChanged(slot.uplinkMaxFecFrame, u.uplinkMaxFecFrame);
  storeIfChanged(slot.rsfecPair, u.rsfecPair);
  storeIfChanged(slot.fecPair, u.fecPair);
  if (u.fecStrategy && *u.fecStrategy > 0) slot.fecStrategy = *u.fecStrategy;
  storeIfChanged(slot.bitrateMode, u.bitrateMode);
  storeIfChanged(slot.smoothMode, u.smoothMode);
  storeIfChanged(slot.transport, u.transport);
  storeIfChanged(slot.encodedTransport, u.encodedTransport);
  if (u.targetCodec) slot.targetCodec = *u.targetCodec;

  // Read again on every merge. Any level other than 0 stores true, and 0 stores false; when the
  // key is absent, a value stored by an earlier merge remains.
  if (const std::optional<int> level = commons::getConfigInt(kBitrateLevelKey)) {
    base::log(base::kLogInfo, "%s: TDS value found for che.audio.bitrate_level: %d", kTag, *level);
    slot.dtx[kDtxLayerRemote] = *level != 0;
  }
  // Must follow the profile and scenario assignments above, which are its indices. With channel
  // profile 0 and audio profile 2, scenario 5 gives 1 and scenario 4 gives 0.
  slot.dtx[kDtxLayerDefault] =
      kDefaultDtx[slot.channelProfile][slot.audioProfile][slot.scenario];
  storeIfChanged(slot.maxTransportBitrate, u.maxTransportBitrate);
}

// Tries the target codec first, then a supported custom payload type, then the type for the
// profiles. The slot's codec fields are written only at the end, so a failure leaves the previous
// choice intact.
bool AudioNetworkTransport::chooseCodec(Slot& slot) {
  int payload_type = -1;
  const webrtc::SdpAudioFormat* format = nullptr;
  if (slot.targetCodec) {
    payload_type = slot.targetCodec->payloadType;
    format = &slot.targetCodec->format;
  } else {
    if (slot.customPayloadType != kNoPayloadType) {
      base::log(base::kLogInfo, "%s: Use custom audio payload type %d", kTag, slot.customPayloadType);
      // An unsupported custom type is not an error: payload_type stays negative and the profile's
      // own type is used below.
      if (webrtc::isSupportedAudioPayloadType(slot.customPayloadType)) {
        payload_type = slot.customPayloadType;
      }
    }
    if (payload_type < 0) {
      payload_type = webrtc::payloadTypeForProfile(slot.channelProfile, slot.audioProfile);
      if (payload_type < 0) {
        base::log(base::kLogError, "%s: Cannot find payload type for profile %d, audio profile %d",
                  kTag, slot.channelProfile, slot.audioProfile);
        return false;
      }
    }
    format = webrtc::audioFormatForPayloadType(payload_type, slot.audioProfile);
    if (format == nullptr) {
      base::log(base::kLogError,
                "%s: Cannot find audio codec format for audio profile:%d payload type:%d", kTag,
                slot.audioProfile, payload_type);
      return false;
    }
  }
  slot.payloadType = payload_type;
  slot.format = *format;
  // A custom bitrate of 0 means none was set, and the bitrate of the codec format applies.
  slot.targetBitrate = slot.customBitrate != 0 ? slot.customBitrate
                                               : static_cast<int64_t>(format->bitrate);
  return true;
}

// Builds the complete configuration from the slot alone; only the codec choice can fail, and `out`
// is then untouched. The codec, payload type and target bitrate chosen on the way are stored in
// the slot.
bool AudioNetworkTransport::buildConfig(Slot& slot, webrtc::AudioSendStream::Config* out) {
  if (!chooseCodec(slot)) return false;
  webrtc::AudioSendStream::Config config(slot.transport, slot.encodedTransport);
  if (state_) {
    config.encoder_factory = state_->encoder_factory();
    config.audio_state = state_->internal_audio_state();
  }
  config.rtp.ssrc = slot.ssrc;
  // A working copy: parameters added below must not pile up in the slot's format from one build to
  // the next.
  webrtc::SdpAudioFormat format = slot.format;

  const int64_t target = slot.targetBitrate;
  config.max_bitrate_bps = static_cast<int>(target);
  // With a target of 48000 and no minimum requested, this gives 16000; a requested 8000 is taken
  // as it is, while 5000 is below the floor and counts as no request. Bitrate mode or smooth mode
  // then replaces the result with 6000.
  int64_t minimum = slot.minBitrate >= kLowestMinBitrate ? slot.minBitrate
                                                         : std::min(target, kDefaultMinBitrateCap);
  if (slot.bitrateMode > 0 || slot.smoothMode) minimum = kLowestMinBitrate;
  // A minimum above the maximum stops the voice engine's range check; keep
  // the range ordered as a later update does.
  config.min_bitrate_bps = static_cast<int>(std::min(minimum, target));

  config.fec_controller_factory =
      std::make_shared<webrtc::AudioFecControllerFactory>(slot.ccType == 3, slot.uplinkMaxFecFrame);
  config.enable_dtx = slot.effectiveDtx();
  config.rsfec_enabled = slot.rsfecStatus ? 1 : 0;
  config.rsfec_strategy = slot.fecStrategy;
  config.plain_fec_n = slot.fecPair.first;
  config.plain_fec_k = slot.fecPair.second;
  config.rsfec_n = slot.rsfecPair.first;
  config.rsfec_k = slot.rsfecPair.second;
  config.allocation_cap_bps = slot.maxTransportBitrate;

  // Order decides precedence, since the first value of a key wins: the format's own parameters
  // come before the slot's, and the slot's before the options manager's. With a slot frame size of
  // 40 and acm_ptime 20, ptime stays 40; acm_ptime counts only when the slot holds 0 and the
  // format has no ptime.
  if (slot.frameSize != 0) addParameter(format, "ptime", std::to_string(slot.frameSize));
  if (slot.inbandFec) addParameter(format, "inbandfec", "1");
  if (slot.bandwidth > 0) addParameter(format, "bandwidth", std::to_string(slot.bandwidth));
  // The four padding parameters go in together or not at all. A count or adaptive setting has no
  // effect until both offset and bitrate are above 0.
  if (slot.padFecOffset > 0 && slot.padFecBitrate > 0) {
    addParameter(format, "fec_offset", std::to_string(slot.padFecOffset));
    addParameter(format, "pad_fec_bitrate", std::to_string(slot.padFecBitrate));
    addParameter(format, "pad_fec_num", std::to_string(slot.padFecCount));
    addParameter(format, "pad_fec_adaptive", std::to_string(slot.padFecAdaptive));
  }
  if (const std::optional<int> offset = commons::getConfigInt(kNtpTimeOffsetKey)) {
    config.ntp_time_offset_ms = *offset;
  }
  if (options_) {
    const AudioOptions o = options_->getAudioOptions();
    if (o.acm_ptime && *o.acm_ptime != 0) addParameter(format, "ptime", std::to_string(*o.acm_ptime));
    // A case-sensitive prefix test: any format name beginning with OPUS qualifies, and a
    // lower-case one does not.
    if (o.acm_hw_encode_opus && format.name.rfind("OPUS", 0) == 0) {
      addParameter(format, "hw_accelerate", std::to_string(*o.acm_hw_encode_opus ? 1 : 0));
    }
    // An unset option adds no key, but one set to 0 or false is still passed on, unlike acm_ptime
    // above, where 0 counts as unset.
    const auto add = [&format](const char* key, const auto& value) {
      if (!value) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) {
        addParameter(format, key, *value ? "1" : "0");
      } else {
        addParameter(format, key, std::to_string(*value));
      }
    };
    add("opus_only_celt", o.acm_opus_celt_only);
    add("opus_max_encoded_bytes", o.acm_opus_max_encoded_bytes);
    add("opus_enable_volume_based_bitrate_reduction",
        o.acm_opus_enable_volume_based_bitrate_reduction);
    add("opus_voice_threshold", o.acm_opus_voice_threshold);
    add("opus_voice_up_coef", o.acm_opus_voice_up_coef);
    add("opus_voice_down_coef", o.acm_opus_voice_down_coef);
    add("opus_voice_hold_window_ms", o.acm_opus_voice_hold_window_ms);
    add("opus_silence_bitrate", o.acm_opus_silence_bitrate);
  }
  // Comes after the last addParameter because the codec spec takes its own copy of the format.
  config.send_codec_spec.emplace(slot.payloadType, format);
  *out = config;
  return true;
}

void AudioNetworkTransport::stopStream(Slot& slot, webrtc::Call& call) {
  if (slot.stream == nullptr) return;
  webrtc::AudioSendStream* stream = slot.stream;
  // The statistics source goes first, while the stream still exists, so the collector cannot reach
  // a stream the call has destroyed. The slot's settings stay, ready for the next creation.
  forgetStreamSource(slot);
  slot.stream = nullptr;
  stream->Stop();
  call.DestroyAudioSendStream(stream);
  base::log(base::kLogInfo, "%s: Send stream %p stopped", kTag, static_cast<void*>(stream));
}

int AudioNetworkTransport::createSendStream(const AudioSendStreamConfigUpdate& update, int index) {
  return createStream(update, index, std::nullopt);
}

// Needs a running stream in the slot. It reads the configuration that stream was made with, not
// the slot's settings, which may have moved on.
AudioNetworkTransport::Continuation AudioNetworkTransport::continuationOf(const Slot& slot) {
  Continuation c;
  c.ssrc = slot.ssrc;
  const webrtc::AudioSendStream::Config& config = slot.stream->GetConfig();
  if (!config.send_codec_spec) return c;
  const webrtc::SdpAudioFormat& format = config.send_codec_spec->format;
  // Without a packet length of its own the encoder packs 20 ms.
  int ptime = 20;
  if (auto it = format.parameters.find("ptime"); it != format.parameters.end()) {
    ptime = std::max(0, std::atoi(it->second.c_str()));
  }
  // One packet's length in clock ticks: 20 ms at 48000 Hz gives 960. The product is taken in 64
  // bits so that a large ptime cannot overflow it, and a negative clock rate counts as 0.
  c.timestampStep = static_cast<uint32_t>(static_cast<int64_t>(ptime) * std::max(0, format.clockrate_hz) / 1000);
  return c;
}

// Returns -2 for a bad index, -3 when the state, call or both transports are missing, and -1 when
// no codec, encoder or stream can be had. `from` is set only for a rebuild.
int AudioNetworkTransport::createStream(const AudioSendStreamConfigUpdate& update, int index,
                                        const std::optional<Continuation>& from) {
  if (!validIndex(index)) return -2;
  Slot& slot = slots_[static_cast<size_t>(index)];
  // Merged before the checks because the transports themselves may arrive in this update. The
  // settings stay in the slot even if creation then fails, so a later call need not repeat them.
  mergeConfig(slot, update);
  const std::shared_ptr<webrtc::Call> call = call_.lock();
  if (!state_ || !call) return -3;
  if (slot.transport == nullptr && slot.encodedTransport == nullptr) {
    base::log(base::kLogWarning, "%s: Create audio send stream failed: invalid audio transport", kTag);
    return -3;
  }
  // A slot runs at most one stream. From here on a failure leaves the slot with none, because the
  // old one is already gone.
  stopStream(slot, *call);

  // A fresh 16-bit SSRC, never 0 (which means "unset") and never the one
  // the slot used last.
  uint32_t ssrc = 0;
  do {
    // The mask can turn a non-zero id into 0, as with 0x30000, so the loop condition has to test
    // for 0 itself.
    ssrc = ::rtc::CreateRandomNonZeroId() & 0xFFFF;
  } while (ssrc == 0 || ssrc == slot.ssrc);
  // Put back when no codec or encoder is found, so that the slot does not report an SSRC under
  // which nothing was ever created.
  const uint32_t previous = slot.ssrc;
  slot.ssrc = ssrc;

  webrtc::AudioSendStream::Config config(nullptr, nullptr);
  if (!buildConfig(slot, &config)) {
    slot.ssrc = previous;
    return -1;
  }
  // A stream whose encoder cannot be made would run and send nothing: for
  // the caller that is no codec at all, so that it can switch codecs or
  // report the failure instead of waiting for packets that never come.
  if (config.send_codec_spec && config.encoder_factory &&
      !config.encoder_factory->QueryAudioEncoder(config.send_codec_spec->format)) {
    base::log(base::kLogWarning, "%s: Can not create send stream: no encoder for payload type %d (%s)", kTag,
              slot.payloadType, slot.format.name.c_str());
    slot.ssrc = previous;
    return -1;
  }
  // The link from the old SSRC to the new one is given to the call before the new stream is made.
  // An ordinary createSendStream passes no continuation and skips this.
  if (from) call->ContinueAudioSendStream(from->ssrc, ssrc, from->timestampStep);
  webrtc::AudioSendStream* stream = call->CreateAudioSendStream(config);
  if (stream == nullptr) {
    base::log(base::kLogWarning, "%s: Can not create send stream", kTag);
    return -1;
  }
  slot.stream = stream;
  // The source holds this object and the index, not the stream, and reads through the slot. It is
  // therefore registered only once slot.stream is set.
  slot.source = std::make_unique<SendStreamSource>(*this, index);
  stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.addAudioSendStream(slot.source.get()); });
  // A loss rate given earlier, even before any stream existed, is carried over to each new stream
  // before it starts.
  if (slot.packetLossRate) stream->SetPacketLossRate(*slot.packetLossRate);
  stream->Start();
  base::log(base::kLogInfo, "%s: Send stream %p started ssrc %u", kTag, static_cast<void*>(stream),
            slot.ssrc);
  return 0;
}

void AudioNetworkTransport::forgetStreamSource(Slot& slot) {
  if (!slot.source) return;
  // Unregistering must come before the reset, as the registry holds only a raw pointer to the
  // source.
  stats::withStatsSourceRegistry(
      [&](stats::IStatsSourceRegistry& r) { r.removeAudioSendStream(slot.source.get()); });
  slot.source.reset();
}

// Returns 0 also when the slot has no stream, so stopping twice does no harm.
int AudioNetworkTransport::stopSendStream(int index) {
  if (!validIndex(index)) return -2;
  const std::shared_ptr<webrtc::Call> call = call_.lock();
  if (!state_ || !call) return -3;
  stopStream(slots_[static_cast<size_t>(index)], *call);
  return 0;
}

// The update is compared with the slot's old values, so mergeConfig must come last on this path;
// merged first, nearly every comparison would find no change and the live stream would not be
// told. Without a stream the update is only stored, for the next createSendStream.
int AudioNetworkTransport::applyConfigUpdate(const AudioSendStreamConfigUpdate& u, int index) {
  if (!validIndex(index)) return -2;
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (slot.stream != nullptr) {
    // These four settings shape the codec or its packets and need a new stream. The request is
    // rounded as in the merge: asking for 30 when 40 is stored changes nothing. An audio profile
    // out of range is ignored here too.
    const bool new_stream =
        (u.frameSize && roundFrameSize(*u.frameSize) != slot.frameSize) ||
        (u.audioProfile && *u.audioProfile >= 0 && *u.audioProfile <= 6 &&
         *u.audioProfile != slot.audioProfile) ||
        (u.targetCodec && (!slot.targetCodec || !(*u.targetCodec == *slot.targetCodec))) ||
        (u.customPayloadType && *u.customPayloadType != slot.customPayloadType);
    if (new_stream) {
      // Listeners on the multipath edge follow the sending user, not the
      // SSRC, with one timeline: the rebuilt stream goes on from where
      // this one stops rather than from a random base.
      const Continuation from = continuationOf(slot);
      if (const std::shared_ptr<webrtc::Call> call = call_.lock()) stopStream(slot, *call);
      return createStream(u, index, from);
    }
    webrtc::AudioSendStream& stream = *slot.stream;
    // Status and strategy travel in one call, so the half that the update leaves out is filled
    // from the slot. The else branch prevents a second call when both change.
    if (u.rsfecStatus && *u.rsfecStatus != slot.rsfecStatus) {
      stream.SetRsFecStrategy(*u.rsfecStatus, u.fecStrategy.value_or(slot.fecStrategy));
    } else if (u.fecStrategy && *u.fecStrategy > 0 && *u.fecStrategy != slot.fecStrategy) {
      stream.SetRsFecStrategy(u.rsfecStatus.value_or(slot.rsfecStatus), *u.fecStrategy);
    }
    if (u.rsfecPair && *u.rsfecPair != slot.rsfecPair) {
      stream.SetRsFecLevel(u.rsfecPair->first, u.rsfecPair->second);
    }
    if (u.fecPair && *u.fecPair != slot.fecPair) {
      stream.SetPlainFecLevel(u.fecPair->first, u.fecPair->second);
    }
    if (u.customBitrate && *u.customBitrate != slot.customBitrate) {
      webrtc::AudioSendStream::Config config = stream.GetConfig();
      if (config.max_bitrate_bps == *u.customBitrate) {
        base::log(base::kLogWarning, "%s: Target bitrate is equal to the current bitrate:%d", kTag,
                  *u.customBitrate);
      } else {
        config.max_bitrate_bps = *u.customBitrate;
        // Keeps the range ordered: with a minimum of 16000, a new bitrate of 12000 pulls the
        // minimum down to 12000, while 64000 leaves it at 16000.
        config.min_bitrate_bps = std::min(config.min_bitrate_bps, *u.customBitrate);
        stream.Reconfigure(config);
      }
    }
    // Compared with the value in force rather than the one last requested, so asking for what
    // already applies does not reconfigure the stream.
    if (u.dtx && *u.dtx != slot.effectiveDtx()) {
      webrtc::AudioSendStream::Config config = stream.GetConfig();
      config.enable_dtx = *u.dtx;
      stream.Reconfigure(config);
    }
  }
  mergeConfig(slot, u);
  return 0;
}

int AudioNetworkTransport::getSendConfig(int index, AudioSendConfigReading* out) {
  if (!validIndex(index)) return -2;
  // A null `out` just tests the index.
  if (out == nullptr) return 0;
  const Slot& slot = slots_[static_cast<size_t>(index)];
  AudioSendConfigReading r;
  r.scenario = slot.scenario;
  r.channelProfile = slot.channelProfile;
  r.audioProfile = slot.audioProfile;
  r.customPayloadType = slot.customPayloadType;
  r.frameSize = slot.frameSize;
  r.ccType = slot.ccType;
  r.payloadType = slot.payloadType;
  r.ssrc = slot.ssrc;
  r.customBitrate = slot.customBitrate;
  r.dtx = slot.effectiveDtx();
  // Without a stream the target, minimum and maximum bitrates keep the reading's defaults; the
  // remaining fields come from the slot and are filled either way.
  if (slot.stream != nullptr) {
    r.targetBitrateKbps = slot.stream->GetStats().target_bitrate_kbps;
    const webrtc::AudioSendStream::Config& config = slot.stream->GetConfig();
    r.minBitrate = config.min_bitrate_bps;
    r.maxBitrate = config.max_bitrate_bps;
  }
  *out = r;
  return 0;
}

bool AudioNetworkTransport::fetchSendStreamStats(int index, webrtc::AudioSendStream::Stats* out) {
  if (!validIndex(index) || out == nullptr) return false;
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (slot.stream == nullptr) return false;
  webrtc::AudioSendStream::Stats stats = slot.stream->GetStats();
  // Cuts long codec names to 49 characters, in the cached copy as well as in the caller's.
  if (stats.codec_name.size() > 49) stats.codec_name.resize(49);
  // Kept for getSendStreamStats, which returns this record and does not ask the stream.
  slot.stats = stats;
  *out = stats;
  return true;
}

webrtc::AudioSendStream::Stats AudioNetworkTransport::getSendStreamStats(int index) {
  if (!validIndex(index)) return {};
  const Slot& slot = slots_[static_cast<size_t>(index)];
  // A slot whose stream was stopped gives an empty record, even if older statistics are still
  // stored.
  return slot.stream != nullptr ? slot.stats : webrtc::AudioSendStream::Stats{};
}

stats::AudioNetworkTransportReading AudioNetworkTransport::readAudioNetworkTransportState() {
  // Reports the first slot only, whichever slots are in use.
  const Slot& slot = slots_[0];
  stats::AudioNetworkTransportReading r;
  r.channel_profile = slot.channelProfile;
  r.audio_profile = slot.audioProfile;
  r.audio_scenario = slot.scenario;
  return r;
}

stats::AudioSendStreamReading AudioNetworkTransport::sendStreamReadingOf(const webrtc::AudioSendStream::Stats& s) {
  stats::AudioSendStreamReading r;
  r.local_ssrc = s.local_ssrc;
  r.bytes_sent = s.bytes_sent;
  r.packets_sent = s.packets_sent;
  r.packets_lost = s.packets_lost;
  r.fraction_lost = s.fraction_lost;
  r.ext_seqnum = s.ext_seqnum;
  r.jitter_ms = s.jitter_ms;
  r.rtt_ms = s.rtt_ms;
  r.audio_level = s.audio_level;
  r.total_input_energy = s.total_input_energy;
  r.total_input_duration = s.total_input_duration;
  r.typing_noise_detected = s.typing_noise_detected;
  if (s.codec_payload_type) r.codec_payload_type = static_cast<int32_t>(*s.codec_payload_type);
  r.codec_name = s.codec_name;
  r.audio_target_bitrate_kbps = s.target_bitrate_kbps;
  r.further_value = s.packet_duration_ms;
  r.further_flag = s.dtx_enabled;
  const webrtc::AudioEncoder::AdaptationStats& a = s.ana_statistics;
  // The position in this list is the index in adaptor_actions, so reordering it changes what a
  // reader of the record sees. Actions without a value leave their entry at its default.
  const std::optional<uint32_t> actions[6] = {a.bitrate_actions,        a.channel_actions,
                                              a.dtx_actions,            a.fec_actions,
                                              a.frame_length_increases, a.frame_length_decreases};
  for (size_t i = 0; i < 6; ++i) {
    if (actions[i]) r.adaptor_actions[i] = static_cast<int32_t>(*actions[i]);
  }
  // A fraction, carried as a percentage (NaN as none).
  if (a.uplink_packet_loss_fraction && !std::isnan(*a.uplink_packet_loss_fraction)) {
    // The fraction is limited to 0..1 and the percentage truncated: 0.125 gives 12, and 1.7 gives
    // 100. NaN has to be excluded beforehand, since clamp lets it through and its conversion to an
    // integer is undefined.
    r.uplink_packet_loss = static_cast<int32_t>(std::clamp(*a.uplink_packet_loss_fraction, 0.0f, 1.0f) * 100.0f);
  }
  return r;
}

// The stream is read only while the call that owns it lives; after the
// call took it, the last record fetched stands.
stats::AudioSendStreamReading AudioNetworkTransport::SendStreamSource::readAudioSendStreamStats() {
  webrtc::AudioSendStream::Stats stats;
  // The expiry test must stay first: it keeps the fetch from touching a stream that went away with
  // its call.
  if (owner_.call_.expired() || !owner_.fetchSendStreamStats(index_, &stats)) {
    stats = owner_.getSendStreamStats(index_);
  }
  return sendStreamReadingOf(stats);
}

int AudioNetworkTransport::onLossReport(int index, const webrtc::AudioFecReport& report) {
  if (!validIndex(index)) return -2;
  webrtc::AudioSendStream* stream = slots_[static_cast<size_t>(index)].stream;
  // A report that finds no stream is dropped, not kept for the next one.
  if (stream == nullptr) return -3;
  stream->OnLossReport(report);
  return 0;
}

int AudioNetworkTransport::onReceiverReport(int index, const webrtc::AudioFecReport& report) {
  if (!validIndex(index)) return -2;
  webrtc::AudioSendStream* stream = slots_[static_cast<size_t>(index)].stream;
  if (stream == nullptr) return -3;
  stream->OnReceiverReport(report);
  return 0;
}

int AudioNetworkTransport::onNetworkStats(int index, int dl_loss, int dl_jitter_ms, int dl_rtt_ms,
                                          int net_loss, int con_loss) {
  if (!validIndex(index)) return -2;
  webrtc::AudioSendStream* stream = slots_[static_cast<size_t>(index)].stream;
  if (stream == nullptr) return -3;
  stream->OnNetworkStats(dl_loss, dl_jitter_ms, dl_rtt_ms, net_loss, con_loss);
  return 0;
}

int AudioNetworkTransport::setPacketLossRate(int index, int percent) {
  if (!validIndex(index)) return -2;
  Slot& slot = slots_[static_cast<size_t>(index)];
  // Stored before the stream is looked up, so with -3 the value is not lost: createStream applies
  // it to the next stream.
  slot.packetLossRate = percent;
  webrtc::AudioSendStream* stream = slot.stream;
  if (stream == nullptr) return -3;
  stream->SetPacketLossRate(percent);
  return 0;
}

webrtc::AudioSendStream* AudioNetworkTransport::streamForTest(int index) {
  return validIndex(index) ? slots_[static_cast<size_t>(index)].stream : nullptr;
}

bool AudioNetworkTransport::buildConfigForTest(int index, webrtc::AudioSendStream::Config* out) {
  if (!validIndex(index) || out == nullptr) return false;
  // Makes no stream, but still updates the slot's payload type, format and target bitrate through
  // the codec choice.
  return buildConfig(slots_[static_cast<size_t>(index)], out);
}

}  // namespace zorva::audio
