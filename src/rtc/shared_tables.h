// Small constant tables several parts of the engine consult: the codec delay
// terms, the audio observation point names, the
// audio payload prefix, texts of the access-point exchange, the extra
// ramp-up phases of the last-mile probe and the audio diagnostic names.
//
// Everything here is constant from before the first call into the library
// until exit, needs no set-up and is read from any thread without a lock.
// (The process-wide locks and holders live with their users: the extension
// provider registry and control and the service lock in src/service.)
#ifndef ZP_RTC_SHARED_TABLES_H
#define ZP_RTC_SHARED_TABLES_H

#include <array>
#include <cstdint>
#include <span>

namespace zorva::rtc {

// ---- codec delays -------------------------------------------------------------

struct CodecDelay {
  int32_t payloadType;
  const char* codecName;
  int32_t delayTerm;  // ms
};

// Ascending by payload type.
std::span<const CodecDelay> codecDelays();
const CodecDelay* findCodecDelay(int32_t payload_type);
// The delay term a remote stream of this payload type adds to its delay
// estimate; 20 for a type without an entry.
int32_t codecDelayTerm(int32_t payload_type);
inline constexpr int32_t kDefaultCodecDelayTerm = 20;

// ---- audio observation points ------------------------------------------------------

inline constexpr char kObserveRecordOrigin[] = "record_origin";
inline constexpr char kObserveApm[] = "apm";
inline constexpr char kObservePreSendProc[] = "pre_send_proc";
inline constexpr char kObserveEnc[] = "enc";
inline constexpr char kObserveAtRecord[] = "at_record";
inline constexpr char kObserveAtwRecord[] = "atw_record";
inline constexpr char kObserveDec[] = "dec";
inline constexpr char kObservePlay[] = "play";
inline constexpr char kObserveRxMixer[] = "rx_mixer";
inline constexpr char kObservePlaybackMixer[] = "playback_mixer";
inline constexpr char kObservePcmSourcePlaybackMixer[] = "pcm_source_playback_mixer";
inline constexpr char kObservePrePlayProc[] = "pre_play_proc";
inline constexpr char kObserveAtPlayout[] = "at_playout";
inline constexpr char kObserveAtwPlayout[] = "atw_playout";

// All fourteen, from capture to playout.
std::span<const char* const> audioObservationPoints();

// ---- audio payload prefix ------------------------------------------------------------

// Copied per packet; the sender replaces the first byte.
inline constexpr std::array<uint8_t, 3> kAudioPayloadPrefixTemplate = {0xFE, 0x27, 0x10};

// ---- access-point exchange ----------------------------------------------------------

// Put into detail 26 of the access-point request.
inline constexpr char kAccessPointServiceLabel[] = "Pyx2";
// String members read from the access-point response's JSON.
inline constexpr char kAccessPointResponseMember100[] = "100";
inline constexpr char kAccessPointResponseMember101[] = "101";

// ---- last-mile probe ---------------------------------------------------------------

// The transmit options of one ramp-up phase of the uplink probe.
struct LastmilePhase {
  int32_t first;
  int32_t second;
};

// Appended after the controller's own phases when the configured probe limit
// (in kbit/s) times 1000 exceeds 5 000 000.
inline constexpr std::array<LastmilePhase, 4> kLastmileExtraPhases = {{
    {10, 13824},
    {10, 27648},
    {10, 55296},
    {10, 110592},
}};

// ---- audio diagnostics ---------------------------------------------------------------

// The names of the four parts of an audio diagnosis; null for a code without
// a name. Codes below 50 are general, 50 to 99 concern the uplink, from 100
// the downlink.
const char* audioDiagnosticTypeName(int32_t code);
const char* audioDiagnosticStateName(int32_t code);
const char* audioDiagnosticCategoryName(int32_t code);
const char* audioDiagnosticReasonName(int32_t code);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SHARED_TABLES_H
