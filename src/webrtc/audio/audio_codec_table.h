// The engine's vocabulary of audio codecs: fixed tables that tie RTP payload
// types to codec names, rates, channel counts, default bitrates, frame
// steps and encoder delays, and the lookups the rest of the engine chooses
// payload types and formats with. The tables are built once, before first
// use, and never change, so every lookup may run on any thread without a
// lock.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_CODEC_TABLE_H
#define ZP_WEBRTC_AUDIO_AUDIO_CODEC_TABLE_H

#include <map>
#include <utility>

#include "webrtc/api/audio_codecs/sdp_audio_format.h"

namespace webrtc {

// The codec numbering of externally encoded frames.
enum AudioCodecType : int {
  kAudioCodecOpus = 1,
  kAudioCodecPcma = 3,
  kAudioCodecPcmu = 4,
  kAudioCodecG722 = 5,
  kAudioCodecAacLc = 8,
  kAudioCodecHeAac = 9,
  kAudioCodecJc1 = 10,
  kAudioCodecHeAacV2 = 11,
  kAudioCodecLpcnet = 12,
};

// The payload types the engine sends and receives (24 of them).
bool isSupportedAudioPayloadType(int payload_type);

// The payload type of the first codec-type row matching all three values;
// -1 when none does. The rates are those encoded-frame sources report
// (AACLC1 at 44100 Hz, G722 at 16000 Hz).
int payloadTypeForCodecType(int codec_type, int sample_rate_hz, size_t channels);

// The format of (payload type, audio profile); failing that, the payload
// type's first format; failing that, null. The format lives for the
// program's life.
const SdpAudioFormat* audioFormatForPayloadType(int payload_type, int audio_profile);

// The send payload type an audio profile selects; with audio profile 0 the
// profile (0 or 1) decides. -1 for a number the table does not list.
int payloadTypeForProfile(int profile, int audio_profile);

// The default bitrate of an audio profile's codec in bits per second; 0 for
// an unlisted audio profile.
unsigned defaultBitrateForAudioProfile(int audio_profile);

// RTP timestamp units per codec frame; 0 when the payload type has no fixed
// step. Frame k of a multi-frame packet is stamped packet + k x step.
unsigned samplesPerFrameForPayloadType(int payload_type);

// Milliseconds the payload type's encoder holds audio before it sends; 20
// when not listed.
int encoderDelayMsForPayloadType(int payload_type);

// Payload type -> the format a receive stream decodes it with.
const std::map<int, SdpAudioFormat>& decoderFormatMap();

// The Opus payload type and format that replace a payload type the send
// stream cannot keep; null when there is no replacement.
const std::pair<int, SdpAudioFormat>* opusReplacementFor(int payload_type);

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_CODEC_TABLE_H
