#include "rtc/shared_tables.h"

#include <algorithm>

namespace zorva::rtc {

namespace {

constexpr CodecDelay kSharedCodecDelays[] = {
    {68, "AACLC2_2ch", 60}, {69, "AACLC2", 60},     {72, "HEAAC2", 160},   {73, "HEAAC2_2ch", 160},
    {74, "AACLC_2ch", 120}, {75, "AACLC", 160},     {77, "HWAAC", 160},    {78, "HEAAC_2ch", 220},
    {79, "HEAAC", 330},     {80, "JC1", 60},        {120, "OPUS", 20},     {121, "OPUSSWB", 20},
    {122, "OPUSFB", 20},
};

constexpr const char* kSharedObservationPoints[] = {
    kObserveRecordOrigin, kObserveApm,      kObservePreSendProc,   kObserveEnc,
    kObserveAtRecord,     kObserveAtwRecord, kObserveDec,          kObservePlay,
    kObserveRxMixer,      kObservePlaybackMixer, kObservePcmSourcePlaybackMixer,
    kObservePrePlayProc,  kObserveAtPlayout, kObserveAtwPlayout,
};

struct DiagnosticName {
  int32_t code;
  const char* name;
};

constexpr DiagnosticName kSharedDiagnosticTypes[] = {{0, "uplink"}, {1, "downlink"}};

constexpr DiagnosticName kSharedDiagnosticStates[] = {
    {0, "ok"}, {1, "quit"}, {50, "noSound"}, {100, "noSound"}};

constexpr DiagnosticName kSharedDiagnosticCategories[] = {
    {0, "noCategory"},
    {1, "supposed"},
    {50, "noRecordThread"},
    {51, "recordedDataAllZero"},
    {52, "processedDataAllZero"},
    {53, "invalidSendBitrate"},
    {100, "noPlaybackThread"},
    {101, "invalidReceiveBitrate"},
    {102, "decodedDataAllZero"},
    {103, "decodeError"},
};

constexpr DiagnosticName kSharedDiagnosticReasons[] = {
    {0, "noReason"},
    {1, "poorNetwork"},
    {2, "connectionLost"},
    {50, "microphoneMuted"},
    {51, "noRecordPermission"},
    {52, "noRecordSignalVolume"},
    {53, "muteLocal"},
    {54, "recordInterrupted"},
    {55, "psEnabled"},
    {56, "dtxEnabled"},
    {57, "admOccupied"},
    {58, "recordStartedInBackground"},
    {59, "recordOccupied"},
    {60, "admInBackground"},
    {100, "muteRemotes"},
    {101, "noPeers"},
    {102, "noPlayoutSignalVolume"},
    {103, "speakerMuted"},
    {104, "playoutInterrupted"},
    {105, "filteredOut"},
    {106, "peerConnectionLost"},
};

// Entry with `code` in a table sorted by code, or null.
template <typename T, size_t N, typename Key>
const T* sharedTableFind(const T (&table)[N], Key T::*field, Key code) {
  const T* end = table + N;
  const T* it = std::lower_bound(table, end, code,
                                 [field](const T& entry, Key c) { return entry.*field < c; });
  return it != end && (*it).*field == code ? it : nullptr;
}

template <size_t N>
const char* sharedDiagnosticName(const DiagnosticName (&table)[N], int32_t code) {
  const DiagnosticName* entry = sharedTableFind(table, &DiagnosticName::code, code);
  return entry != nullptr ? entry->name : nullptr;
}

template <typename T, size_t N, typename Key>
constexpr bool sharedTableSorted(const T (&table)[N], Key T::*field) {
  for (size_t i = 1; i < N; ++i) {
    if (!(table[i - 1].*field < table[i].*field)) return false;
  }
  return true;
}

static_assert(sharedTableSorted(kSharedCodecDelays, &CodecDelay::payloadType));
static_assert(sharedTableSorted(kSharedDiagnosticStates, &DiagnosticName::code));
static_assert(sharedTableSorted(kSharedDiagnosticCategories, &DiagnosticName::code));
static_assert(sharedTableSorted(kSharedDiagnosticReasons, &DiagnosticName::code));

}  // namespace

std::span<const CodecDelay> codecDelays() { return kSharedCodecDelays; }

const CodecDelay* findCodecDelay(int32_t payload_type) {
  return sharedTableFind(kSharedCodecDelays, &CodecDelay::payloadType, payload_type);
}

int32_t codecDelayTerm(int32_t payload_type) {
  const CodecDelay* entry = findCodecDelay(payload_type);
  return entry != nullptr ? entry->delayTerm : kDefaultCodecDelayTerm;
}

std::span<const char* const> audioObservationPoints() { return kSharedObservationPoints; }

const char* audioDiagnosticTypeName(int32_t code) {
  return sharedDiagnosticName(kSharedDiagnosticTypes, code);
}
const char* audioDiagnosticStateName(int32_t code) {
  return sharedDiagnosticName(kSharedDiagnosticStates, code);
}
const char* audioDiagnosticCategoryName(int32_t code) {
  return sharedDiagnosticName(kSharedDiagnosticCategories, code);
}
const char* audioDiagnosticReasonName(int32_t code) {
  return sharedDiagnosticName(kSharedDiagnosticReasons, code);
}

}  // namespace zorva::rtc
