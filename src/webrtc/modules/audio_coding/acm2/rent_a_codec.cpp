/*
 * Keeps a fixed table of codecs, checks caller settings against it and builds encoders. A setting
 * goes through validateCodecSetting to a row index, and that index is the key to the channel limit
 * and the jitter-buffer decoder number. CreateEncoder works from the setting itself, not from an
 * index, so its callers validate first. rentEncoderStack then consumes the speech encoder held in
 * the parameters and, where the rate and channel count allow, wraps it for comfort noise.
 */
#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"

#include <array>
#include <cstring>
#include <string>

#include "webrtc/modules/audio_coding/codecs/cng/audio_encoder_cng.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/string_utils.h"
#include "webrtc/voice_engine/rent_a_codec.h"

namespace webrtc {
namespace acm2 {

namespace {

// One database entry: the setting to match against, and the limits that a caller's own setting is
// checked with.
struct CodecRow {
  CodecSetting setting;
  std::array<int, 6> packet_sizes;  // allowed sizes, 0 ends the list
  size_t max_channels;
  int decoder_id;
};

// Sizes are in samples, so the time they cover depends on the clock rate: 80 to 320 at 8000 Hz is
// 10 to 40 ms.
constexpr std::array<int, 6> kRacL16Narrow = {80, 160, 240, 320, 0, 0};
constexpr std::array<int, 6> kRacL16Wide = {160, 320, 480, 640, 0, 0};
// At 32000 Hz these are 10 and 20 ms.
constexpr std::array<int, 6> kRacL16Super = {320, 640, 0, 0, 0, 0};
// From 10 ms (80 samples) to 60 ms (480 samples) at 8000 Hz.
constexpr std::array<int, 6> kRacG711 = {80, 160, 240, 320, 400, 480};
constexpr std::array<int, 6> kRacG722 = {160, 320, 480, 640, 800, 960};

// A row's position is its public index, and lookups return the first match, so moving rows changes
// both. Mono and stereo forms have separate rows because each has its own decoder number: PCMU is
// row 6 with decoder 0 in mono and row 8 with decoder 2 in stereo.
const std::array<CodecRow, RentACodec::kNumCodecs> kRacDatabase = {{
    {{107, "L16", 8000, 80, 1, 128000}, kRacL16Narrow, 2, 7},
    {{108, "L16", 16000, 160, 1, 256000}, kRacL16Wide, 2, 8},
    {{109, "L16", 32000, 320, 1, 512000}, kRacL16Super, 2, 9},
    {{111, "L16", 8000, 80, 2, 128000}, kRacL16Narrow, 2, 11},
    {{112, "L16", 16000, 160, 2, 256000}, kRacL16Wide, 2, 12},
    {{113, "L16", 32000, 320, 2, 512000}, kRacL16Super, 2, 13},
    {{0, "PCMU", 8000, 160, 1, 64000}, kRacG711, 2, 0},
    {{8, "PCMA", 8000, 160, 1, 64000}, kRacG711, 2, 1},
    {{110, "PCMU", 8000, 160, 2, 64000}, kRacG711, 2, 2},
    {{118, "PCMA", 8000, 160, 2, 64000}, kRacG711, 2, 3},
    {{9, "G722", 16000, 320, 1, 64000}, kRacG722, 2, 16},
    {{119, "G722", 16000, 320, 2, 64000}, kRacG722, 2, 17},
    {{13, "CN", 8000, 240, 1, 0}, {240, 0, 0, 0, 0, 0}, 1, 23},
    {{98, "CN", 16000, 480, 1, 0}, {480, 0, 0, 0, 0, 0}, 1, 24},
    {{99, "CN", 32000, 960, 1, 0}, {960, 0, 0, 0, 0, 0}, 1, 25},
    {{106, "telephone-event", 8000, 240, 1, 0}, {240, 0, 0, 0, 0, 0}, 1, 19},
    {{114, "telephone-event", 16000, 240, 1, 0}, {240, 0, 0, 0, 0, 0}, 1, 20},
    {{115, "telephone-event", 32000, 240, 1, 0}, {240, 0, 0, 0, 0, 0}, 1, 21},
    {{116, "telephone-event", 48000, 240, 1, 0}, {240, 0, 0, 0, 0, 0}, 1, 22},
}};

// A name field as text: up to the first NUL, at most 32 characters.
std::string_view racName(const CodecSetting& setting) {
  // The view points into the setting, which must outlive it.
  return std::string_view(setting.plname, strnlen(setting.plname, sizeof(setting.plname)));
}

bool racNameIs(std::string_view a, std::string_view b) {
  return rtc::equalsIgnoreCase(a.data(), a.size(), b.data(), b.size());
}

bool racValidIndex(int index) { return index >= 0 && index < RentACodec::kNumCodecs; }

}  // namespace

RentACodec::StackParameters::StackParameters() = default;
RentACodec::StackParameters::~StackParameters() = default;

// A bad index is a fatal check here, while the optional-returning lookups below answer it with an
// empty value.
const CodecSetting& RentACodec::codecSetting(int index) {
  RTC_CHECK(racValidIndex(index));
  return kRacDatabase[static_cast<size_t>(index)].setting;
}

// With a clock rate of -1 the table order decides: "L16" with one channel gives row 0, the 8000 Hz
// one, and with two channels row 3.
int RentACodec::codecIndexFor(const char* name, int clockrate_hz, size_t channels) {
  const std::string_view wanted(name, strnlen(name, sizeof(CodecSetting::plname)));
  for (size_t i = 0; i < kRacDatabase.size(); ++i) {
    const CodecSetting& row = kRacDatabase[i].setting;
    if (!racNameIs(racName(row), wanted)) continue;
    if (clockrate_hz != -1 && row.plfreq != clockrate_hz) continue;
    const bool channels_match = racNameIs(wanted, "opus") ? (channels == 1 || channels == 2)
                                                          : row.channels == channels;
    if (channels_match) return static_cast<int>(i);
  }
  return -1;
}

// The caller's payload type need only be in range and may differ from the row's. For example PCMU,
// 8000 Hz, mono, 160 samples, 64000 bit/s and type 100 gives index 6; the same setting with a rate
// of 32000 gives kErrorRate.
int RentACodec::validateCodecSetting(const CodecSetting& setting) {
  // The name may fill its field without a terminator: compare a bounded copy.
  char name[sizeof(setting.plname) + 1] = {};
  // The array is zeroed and one byte longer than the field, so the copy ends in a NUL even for a
  // 32-character name.
  std::memcpy(name, setting.plname, racName(setting).size());
  const int index = codecIndexFor(name, setting.plfreq, setting.channels);
  if (index < 0) return kErrorUnknownCodec;
  if (setting.pltype < 0 || setting.pltype >= 128) return kErrorPayloadType;
  const CodecRow& row = kRacDatabase[static_cast<size_t>(index)];
  if (racNameIs(racName(row.setting), "CN")) return index;
  bool size_ok = false;
  // The size > 0 test keeps the zeros that fill up the list from counting as allowed sizes.
  for (int size : row.packet_sizes) size_ok = size_ok || (size > 0 && size == setting.pacsize);
  if (!size_ok || setting.pacsize <= 0) return kErrorPacketSize;
  if (setting.rate != row.setting.rate) return kErrorRate;
  return index;
}

// Folds the different refusal codes, all negative, into one empty result; call
// validateCodecSetting where the reason matters.
std::optional<int> RentACodec::codecIndexFromSetting(const CodecSetting& setting) {
  const int index = validateCodecSetting(setting);
  if (!racValidIndex(index)) return std::nullopt;
  return index;
}

std::optional<bool> RentACodec::isSupportedNumChannels(int index, size_t channels) {
  if (!racValidIndex(index)) return std::nullopt;
  // Only the upper limit is compared, so 0 channels also yields true; registerEncoder has ruled
  // that out before it asks.
  return channels <= kRacDatabase[static_cast<size_t>(index)].max_channels;
}

std::optional<int> RentACodec::neteqDecoderFromCodecIndex(int index, size_t /*channels*/) {
  if (!racValidIndex(index)) return std::nullopt;
  return kRacDatabase[static_cast<size_t>(index)].decoder_id;
}

// The range test comes before the cast, so only numbers up to the last decoder reach the format
// lookup.
std::optional<SdpAudioFormat> RentACodec::decoderFormatForDecoderId(int decoder_id) {
  if (decoder_id < 0 || decoder_id > static_cast<int>(NetEqDecoder::kDecoderOpus_2ch)) {
    return std::nullopt;
  }
  return RentACodecFormatFromName(static_cast<NetEqDecoder>(decoder_id));
}

std::unique_ptr<AudioEncoder> RentACodec::CreateEncoder(const CodecSetting& setting) {
  const std::string_view name = racName(setting);
  if (racNameIs(name, "pcmu") || racNameIs(name, "pcma")) {
    AudioEncoderPcm::Config config;
    // G.711 runs at 8000 Hz, which is 8 samples per millisecond: 160 samples make a 20 ms frame.
    config.frame_size_ms = setting.pacsize / 8;
    config.num_channels = setting.channels;
    config.payload_type = setting.pltype;
    if (racNameIs(name, "pcmu")) return std::make_unique<AudioEncoderPcmU>(config);
    return std::make_unique<AudioEncoderPcmA>(config);
  }
  if (racNameIs(name, "l16")) {
    return std::make_unique<AudioEncoderPcm16B>(AudioEncoderPcm16B::ConfigFromCodecDescription(
        setting.pltype, setting.plfreq, setting.pacsize, setting.channels));
  }
  RTC_LOG(Error, "CreateEncoder", ": ", "Could not create encoder of type ", std::string(name));
  return nullptr;
}

// Each call uses up the speech encoder, so a second call returns null until
// CreateSpeechEncoderIfNecessary has made another. The flags in param end up showing what the
// stack really does, not what was asked for.
std::unique_ptr<AudioEncoder> RentACodec::rentEncoderStack(StackParameters* param) {
  if (!param->speech_encoder) return nullptr;
  if (param->use_codec_fec) {
    if (!param->speech_encoder->SetFec(true)) param->use_codec_fec = false;
  } else {
    // Switched off explicitly, because the encoder may be an external one that still has FEC on
    // from earlier use.
    param->speech_encoder->SetFec(false);
  }
  // The encoder's sample rate picks the comfort-noise type: with the default types a 16000 Hz L16
  // encoder gets 98. A rate without an entry turns use_cng off and the plain encoder is returned.
  const auto cng = param->cng_payload_types.find(param->speech_encoder->SampleRateHz());
  param->use_cng = param->use_cng && cng != param->cng_payload_types.end() &&
                   param->speech_encoder->NumChannels() == 1;
  // The wrapper feeds the speech encoder from now on: nothing it buffered
  // before may end up in the wrapper's packets.
  if (param->use_cng) param->speech_encoder->Reset();
  std::unique_ptr<AudioEncoder> stack = std::move(param->speech_encoder);
  if (!param->use_cng) return stack;
  AudioEncoderCng::Config config;
  // Read before the move below, which leaves stack empty.
  config.num_channels = stack->NumChannels();
  config.payload_type = cng->second;
  config.speech_encoder = std::move(stack);
  config.vad_mode = param->vad_mode;
  config.sid_frame_interval_ms = 100;
  config.num_cng_coefficients = 8;
  return std::make_unique<AudioEncoderCng>(std::move(config));
}

}  // namespace acm2
}  // namespace webrtc
