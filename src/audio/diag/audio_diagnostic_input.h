// What the audio diagnostics read of one statistics snapshot: the records of
// every connection as the collector hands them over, and the part of one
// connection that a diagnostic tick judges. Values are the collector's and
// are not trusted: counts and signs may be anything.
#ifndef ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_INPUT_H
#define ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_INPUT_H

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace zorva::audio {

struct DiagConnectionStats {
  uint64_t connectionKey = 0;
  int32_t audioSendKbps = 0;
  int32_t audioReceiveKbps = 0;
};

// The device side of a connection's audio.
struct DiagAudioTransportStats {
  std::set<uint64_t> connectionKeys;
  int32_t recordFrequency = 0;  // kHz
  int32_t nearInSignalLevel = 0;
  int32_t nearOutSignalLevel = 0;
  int32_t recordSignalVolume = 0;
  bool powerSaving = false;
  bool recording = false;
  int32_t playbackFrequency = 0;  // kHz
  int32_t farInSignalLevel = 0;
  int32_t playoutSignalVolume = 0;
};

struct DiagDeviceState {
  uint32_t speakerWord = 0;
  bool admOccupied = false;
  bool recordStartedInBackground = false;
  bool recordOccupied = false;
  bool admInBackground = false;
};

// Network quality: 0 best, above 2 poor.
struct DiagCallStats {
  uint64_t connectionKey = 0;
  int32_t uplinkQuality = 0;
  int32_t downlinkQuality = 0;
};

// Which streams of the snapshot belong to a connection.
struct DiagBuilderStats {
  uint64_t connectionKey = 0;
  std::vector<uint32_t> remoteStreams;
  std::vector<uint32_t> localStreams;
};

struct DiagRemoteAudioStats {
  uint32_t stream = 0;
  uint32_t uid = 0;
  int32_t audioLossRate = 0;  // percent
  int32_t playoutVolume = 0;
};

struct DiagRemoteAudioLevel {
  uint32_t stream = 0;
  uint32_t uid = 0;
  int32_t farInSignalLevel = 0;
};

struct DiagLocalSendStream {
  uint32_t stream = 0;
  int32_t sendKbps = 0;
  bool dtxEnabled = false;
};

// One snapshot of the statistics collector, every connection's records.
struct AudioDiagnosticSnapshot {
  std::vector<DiagConnectionStats> connections;
  std::vector<DiagAudioTransportStats> audioTransports;
  std::vector<DiagDeviceState> deviceStates;
  std::vector<DiagCallStats> calls;
  std::vector<DiagBuilderStats> builders;
  std::vector<DiagRemoteAudioStats> remoteAudio;
  std::vector<DiagRemoteAudioLevel> remoteLevels;
  std::vector<DiagLocalSendStream> localSendStreams;
  // Set when the snapshot was taken because this user went offline.
  std::optional<uint32_t> offlineUid;
};

// One connection's part of a snapshot. Lists 1 to 5 are expected to hold
// exactly one record each; a module refuses an input where they do not.
struct AudioDiagnosticInput {
  std::vector<DiagConnectionStats> connection;
  std::vector<DiagAudioTransportStats> audioTransport;
  std::vector<DiagDeviceState> deviceState;
  std::vector<DiagCallStats> call;
  std::vector<DiagBuilderStats> builder;
  std::vector<DiagRemoteAudioStats> remoteAudio;
  std::vector<DiagRemoteAudioLevel> remoteLevels;
  std::vector<DiagLocalSendStream> localSendStreams;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_INPUT_H
