// The service configuration record an application hands to the service's
// initialisation, and its extension. Texts are borrowed C strings (null: not
// given) that only need to live for the call.
//
// The audio switches: enableAudioDevice asks for an internal sound device,
// which this library does not have, so an initialisation with it set fails
// with -3; set it to false to run the audio engine without a device (the
// application then pulls playback with pullPlaybackAudioPcmData).
// enableAudioProcessor false runs the light engine, without audio state.
//
// Plain values: no thread affinity.
#ifndef ZORVA_ZORVA_SERVICE_CONFIG_H
#define ZORVA_ZORVA_SERVICE_CONFIG_H

#include <cstdint>

namespace zorva {
class IServiceEventObserver;
}  // namespace zorva

namespace zorva::ap {

struct ZorvaLogConfig {
  // Log file or directory; null: the data directory.
  const char* filePath = nullptr;
  uint32_t fileSizeInKB = 2048;
  // Level bits: 1 info, 2 warning, 4 error, 8 critical.
  uint32_t level = 1;
};

// A setting that may be absent.
struct ZorvaOptionalInt {
  bool present = false;
  int32_t value = 0;
};

struct ZorvaServiceConfiguration {
  bool enableAudioProcessor = true;
  bool enableAudioDevice = true;
  bool enableVideo = false;
  // Application context; logged only.
  void* context = nullptr;
  const char* appId = nullptr;
  // Area mask selecting the predefined server lists; all bits: every area.
  uint32_t areaCode = 0xFFFFFFFFu;
  // Kept in the environment's copy; no meaning here.
  uint32_t reservedSetting1 = 1;
  // The second identity text; refreshed by ServiceEnvironment::updateConfig.
  const char* identityText = nullptr;
  // Copied into the media engine's start options.
  uint32_t reservedSetting2 = 0;
  ZorvaLogConfig logConfig;
  bool useStringUid = false;
  // Observer added to the service's event hub (not owned; the application
  // keeps it alive until the service is released).
  IServiceEventObserver* serviceObserver = nullptr;
  ZorvaOptionalInt reservedOptional;
  bool reservedFlag = false;
  // Restricts name resolution: no DNS cache, addresses checked through
  // their check domains.
  bool domainLimit = false;
};

struct ZorvaBitrateConstraints {
  int32_t min_bitrate_bps = 0;
  int32_t start_bitrate_bps = 300000;
  int32_t max_bitrate_bps = 22800000;
};

struct ZorvaServiceConfigEx : ZorvaServiceConfiguration {
  uint32_t engineType = 0;
  // Null: up to 256 bytes of /proc/version, or "Linux".
  const char* osDescription = nullptr;
  // Null: the machine name of uname.
  const char* deviceType = nullptr;
  // Null: "Linux/" and the kernel release.
  const char* osVersion = nullptr;
  // Null: the current directory.
  const char* workingDirectory = nullptr;
  // Null: a writable directory; also the log directory without a log path.
  const char* dataDirectory = nullptr;
  // The environment points it at an empty text of its own.
  const char* sixthText = nullptr;
  // The environment sets it to -1 when it takes the configuration.
  uint32_t reservedSetting3 = 0;
  ZorvaBitrateConstraints bitrateConstraints;
  // Allows the environment's remote-configuration requests.
  bool enableRemoteConfig = true;
};

}  // namespace zorva::ap

#endif  // ZORVA_ZORVA_SERVICE_CONFIG_H
