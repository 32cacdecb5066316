/*
 * Answers codec questions from constant tables by linear search or map lookup. An audio profile
 * leads to a payload type, the payload type to a format, and the format to a default bitrate. Two
 * tables describe rates differently: the codec-type rows hold source sample rates, while the
 * profile formats hold RTP clock rates, so G722 is 16000 in one and 8000 in the other. Pointers
 * and references handed out point into function-local statics that are not modified after they are
 * built.
 */
#include "webrtc/audio/audio_codec_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace webrtc {

namespace {

struct CodecTypeRow {
  int payload_type;
  const char* name;
  int codec_type;
  int sample_rate_hz;
  size_t channels;
};

// Searched in order: the first match wins.
constexpr std::array<CodecTypeRow, 20> kCodecTypeRows = {{
    {120, "OPUS", kAudioCodecOpus, 16000, 1},
    {121, "OPUSSWB", kAudioCodecOpus, 32000, 1},
    {122, "OPUSFB", kAudioCodecOpus, 48000, 1},
    {122, "OPUSFB", kAudioCodecOpus, 48000, 2},
    {77, "HWAAC", kAudioCodecAacLc, 32000, 1},
    {75, "AACLC", kAudioCodecAacLc, 48000, 1},
    {74, "AACLC_2ch", kAudioCodecAacLc, 48000, 2},
    {69, "AACLC2", kAudioCodecAacLc, 16000, 1},
    {68, "AACLC2_2ch", kAudioCodecAacLc, 16000, 2},
    {79, "HEAAC", kAudioCodecHeAac, 32000, 1},
    {78, "HEAAC_2ch", kAudioCodecHeAac, 48000, 2},
    {73, "HEAAC2_2ch", kAudioCodecHeAacV2, 48000, 2},
    {72, "HEAAC2", kAudioCodecHeAacV2, 48000, 1},
    {71, "AACLC1", kAudioCodecAacLc, 44100, 1},
    {70, "AACLC1_2ch", kAudioCodecAacLc, 44100, 2},
    {80, "JC1", kAudioCodecJc1, 16000, 1},
    {0, "PCMU", kAudioCodecPcmu, 8000, 1},
    {8, "PCMA", kAudioCodecPcma, 8000, 1},
    {9, "G722", kAudioCodecG722, 16000, 1},
    {90, "LPCNET", kAudioCodecLpcnet, 32000, 1},
}};

// One format choice, keyed by payload type and audio profile together. A payload type may have
// several rows, and the order of its rows matters because the first is the fallback.
struct ProfileFormat {
  int payload_type;
  int audio_profile;
  SdpAudioFormat format;
};

// Searched in order. Clock rates here are RTP clock rates.
const std::vector<ProfileFormat>& profileFormats() {
  // The language runs this initialiser once, even when threads race to the first call. The vector
  // does not grow afterwards, so the addresses of its rows stay valid for
  // audioFormatForPayloadType to return.
  static const std::vector<ProfileFormat> rows = [] {
    std::vector<ProfileFormat> r;
    auto add = [&r](int pt, int profile, const char* name, int rate, size_t ch, uint64_t bps) {
      r.push_back(ProfileFormat{pt, profile, SdpAudioFormat(name, rate, ch, bps)});
    };
    add(82, 0, "QARN", 16000, 1, 9600);
    add(85, 0, "VIXO", 32000, 1, 18000);
    add(83, 0, "SILKWB", 16000, 1, 18000);
    add(120, 0, "OPUS", 16000, 1, 16000);
    add(121, 0, "OPUSSWB", 32000, 1, 25000);
    add(122, 0, "OPUSFB", 48000, 1, 64000);
    // Payload type 122 has rows for audio profiles 0, 2, 3, 4 and 5, which differ in channels and
    // bitrate.
    add(122, 2, "OPUSFB", 48000, 1, 64000);
    add(122, 3, "OPUSFB", 48000, 2, 80000);
    add(122, 4, "OPUSFB", 48000, 1, 96000);
    add(122, 5, "OPUSFB", 48000, 2, 128000);
    add(75, 0, "AACLC", 48000, 1, 96000);
    add(74, 0, "AACLC_2ch", 48000, 2, 192000);
    add(71, 0, "AACLC1", 48000, 1, 96000);
    add(69, 0, "AACLC2", 16000, 1, 32000);
    add(68, 0, "AACLC2_2ch", 16000, 2, 64000);
    add(70, 0, "AACLC1_2ch", 48000, 2, 128000);
    add(77, 0, "HWAAC", 32000, 1, 32000);
    add(79, 0, "HEAAC", 32000, 1, 24000);
    add(78, 0, "HEAAC_2ch", 48000, 2, 192000);
    add(73, 0, "HEAAC2_2ch", 48000, 2, 64000);
    add(72, 0, "HEAAC2", 48000, 1, 48000);
    // Comfort noise has a payload type for each clock rate and no bitrate of its own.
    add(13, 0, "CN", 8000, 1, 0);
    add(98, 0, "CN", 16000, 1, 0);
    add(99, 0, "CN", 32000, 1, 0);
    add(100, 0, "CN", 48000, 1, 0);
    add(80, 0, "JC1", 16000, 1, 18000);
    add(0, 0, "PCMU", 8000, 1, 64000);
    add(8, 0, "PCMA", 8000, 1, 64000);
    add(9, 0, "G722", 8000, 1, 64000);
    add(90, 0, "LPCNET", 32000, 1, 3200);
    return r;
  }();
  return rows;
}

// Payload types 70 and 71 are not listed, although the format, frame step and replacement tables
// have entries for them. The array size must follow the list: a larger size would pad it with
// zeros, and 0 is PCMU.
constexpr std::array<int, 24> kSupportedPayloadTypes = {
    0, 8, 9, 13, 68, 69, 72, 73, 74, 75, 77, 78, 79, 80, 82, 83, 85, 90, 98, 99, 100, 120, 121, 122};

}  // namespace

bool isSupportedAudioPayloadType(int payload_type) {
  return std::find(kSupportedPayloadTypes.begin(), kSupportedPayloadTypes.end(), payload_type) !=
         kSupportedPayloadTypes.end();
}

// Codec type, rate and channels must all match exactly; no nearest rate is tried. AAC-LC at 44100
// Hz with 2 channels gives 70, while Opus at 8000 Hz gives -1.
int payloadTypeForCodecType(int codec_type, int sample_rate_hz, size_t channels) {
  for (const CodecTypeRow& row : kCodecTypeRows) {
    if (row.codec_type == codec_type && row.sample_rate_hz == sample_rate_hz &&
        row.channels == channels) {
      return row.payload_type;
    }
  }
  return -1;
}

// Remembers the first row of the payload type while looking for the exact pair. For (85, 1) no row
// has profile 1, so the 85 row with profile 0 is returned.
const SdpAudioFormat* audioFormatForPayloadType(int payload_type, int audio_profile) {
  const ProfileFormat* first_of_type = nullptr;
  for (const ProfileFormat& row : profileFormats()) {
    if (row.payload_type != payload_type) continue;
    if (row.audio_profile == audio_profile) return &row.format;
    if (first_of_type == nullptr) first_of_type = &row;
  }
  return first_of_type != nullptr ? &first_of_type->format : nullptr;
}

// The profile argument matters only when audio_profile is 0; the other cases ignore it.
int payloadTypeForProfile(int profile, int audio_profile) {
  switch (audio_profile) {
    case 0:
      if (profile == 0) return 85;
      if (profile == 1) return 122;
      return -1;
    case 1: return 85;
    case 2:
    case 3:
    case 4:
    case 5: return 122;
    default: return -1;
  }
}

// Passes profile 1, so audio profile 0 resolves to 122 and 64000 bps. Audio profile 1 resolves to
// 85 and falls back to its only row, 18000; audio profile 3 gives 80000.
unsigned defaultBitrateForAudioProfile(int audio_profile) {
  const int payload_type = payloadTypeForProfile(1, audio_profile);
  if (payload_type == -1) return 0;
  const SdpAudioFormat* format = audioFormatForPayloadType(payload_type, audio_profile);
  return format != nullptr ? static_cast<unsigned>(format->bitrate) : 0;
}

// Steps count RTP clock units rather than samples of the source. G722 advances 160 units at its
// 8000 Hz RTP clock, which is 20 ms. Payload types 120 and 121 have no entry and return 0.
unsigned samplesPerFrameForPayloadType(int payload_type) {
  static const std::map<int, unsigned> steps = {
      {82, 320}, {83, 320}, {85, 640},  {122, 960}, {77, 960}, {71, 960},
      {70, 960}, {75, 960}, {74, 960},  {79, 1920}, {78, 1920}, {0, 160},
      {8, 160},  {80, 640}, {9, 160},   {90, 1280}, {69, 960}, {68, 960},
  };
  const auto it = steps.find(payload_type);
  return it != steps.end() ? it->second : 0;
}

int encoderDelayMsForPayloadType(int payload_type) {
  static const std::map<int, int> delays = {
      {120, 20}, {121, 20}, {122, 20}, {79, 400}, {78, 220}, {73, 160},
      {72, 160}, {77, 160}, {75, 120}, {74, 120}, {80, 60},
  };
  const auto it = delays.find(payload_type);
  return it != delays.end() ? it->second : 20;
}

const std::map<int, SdpAudioFormat>& decoderFormatMap() {
  static const std::map<int, SdpAudioFormat> formats = [] {
    std::map<int, SdpAudioFormat> m;
    for (const ProfileFormat& row : profileFormats()) {
      // Only the rows with audio profile 0 enter, which gives one format per payload type. The
      // mono 122 row enters too, so the later override must assign; a plain emplace would leave it
      // in place.
      if (row.audio_profile == 0) m.emplace(row.payload_type, row.format);
    }
    // The full-band payload type is decoded with its stereo format.
    m.insert_or_assign(122, SdpAudioFormat("OPUSFB", 48000, 2, uint64_t{80000}));
    return m;
  }();
  return formats;
}

// The replacement carries its own bitrate, which need not equal the default of the profile table:
// 79 and 77 move to 122 at 32000 bps. The Opus payload types themselves have no entry and return
// null.
const std::pair<int, SdpAudioFormat>* opusReplacementFor(int payload_type) {
  static const std::map<int, std::pair<int, SdpAudioFormat>> replacements = [] {
    std::map<int, std::pair<int, SdpAudioFormat>> m;
    const SdpAudioFormat wide("OPUS", 16000, 1, uint64_t{16000});
    const SdpAudioFormat full32("OPUSFB", 48000, 1, uint64_t{32000});
    const SdpAudioFormat full64("OPUSFB", 48000, 1, uint64_t{64000});
    const SdpAudioFormat stereo80("OPUSFB", 48000, 2, uint64_t{80000});
    const SdpAudioFormat full96("OPUSFB", 48000, 1, uint64_t{96000});
    const SdpAudioFormat stereo128("OPUSFB", 48000, 2, uint64_t{128000});
    for (int pt : {82, 85, 83, 80, 90}) m.emplace(pt, std::make_pair(120, wide));
    for (int pt : {79, 77}) m.emplace(pt, std::make_pair(122, full32));
    for (int pt : {72, 0, 8, 9}) m.emplace(pt, std::make_pair(122, full64));
    m.emplace(78, std::make_pair(122, stereo80));
    for (int pt : {75, 71}) m.emplace(pt, std::make_pair(122, full96));
    // The two-channel types 74 and 70, like 78 above, move to a stereo format, so the channel
    // count is kept.
    for (int pt : {74, 70}) m.emplace(pt, std::make_pair(122, stereo128));
    return m;
  }();
  const auto it = replacements.find(payload_type);
  return it != replacements.end() ? &it->second : nullptr;
}

}  // namespace webrtc
