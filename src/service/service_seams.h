// What the service object calls of subsystems that live outside it: the
// per-service process globals (which own the service environment), the media
// engine, the audio session manager, the per-connection parameter stores and
// the connection class. Each is an interface with a replaceable provider, so
// that the real subsystems plug in unchanged and tests install doubles.
//
// Threading: providers are installed before the service is created and left
// alone while it lives; every call arrives on the main queue unless stated.
#ifndef ZP_SERVICE_SERVICE_SEAMS_H
#define ZP_SERVICE_SERVICE_SEAMS_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/audio_session_config.h"
#include "zorva/zorva_refptr.h"

namespace zorva::ap {
class ServiceEnvironment;
struct ZorvaServiceConfigEx;
}  // namespace zorva::ap

namespace zorva::base {
class EventBus;
}  // namespace zorva::base

namespace zorva::commons {
class IDiagSvr;
}  // namespace zorva::commons

namespace zorva::rtc {
class IEngineCallContext;
class IMediaEngineManager;
class IRtcConnection;
class RtcEventReportDispatcher;
}  // namespace zorva::rtc

namespace zorva::service {

class IAudioState;

// The audio switches and option values of the media engine's start record
// (not the engine's AudioOptions record, onto whose layer 90 they are mapped).
// Option values are keyed by the option name (the configuration key without
// "che.audio."); keys that set one option share its name.
struct AudioStartOptions {
  bool enableAudioDevice = true;
  bool enableAudioProcessor = true;
  // Takes the configuration's further u32 setting before the keys are read.
  std::optional<int64_t> reservedSetting;
  std::map<std::string, int64_t> values;
};

struct MediaEngineStartRecord {
  uint32_t engineType = 0;
  bool enableVideo = false;
  int32_t minBitrateBps = 0;
  int32_t startBitrateBps = 300000;
  int32_t maxBitrateBps = 22800000;
  AudioStartOptions audio;
  std::string peripheralPolicy;
};

// The audio session's optional fields: the process-wide record's type.
using AudioSessionConfiguration = commons::AudioSessionConfiguration;

class IAudioSessionManager {
 public:
  virtual ~IAudioSessionManager() = default;
  virtual int setPreset(int scenario) = 0;
  virtual int setConfiguration(const AudioSessionConfiguration& config) = 0;
  // -2 for a null out.
  virtual int getConfiguration(AudioSessionConfiguration* out) = 0;
};

// A channel connection as the service's factories and registry see it.
class IServiceConnection : public RefCountInterface {
 public:
  virtual uint32_t getConnId() const = 0;
  // The configuration flag the connection stored.
  virtual bool enableAudioRecordingOrPlayout() const = 0;
  // The connection's call context; null while it has none. Main queue.
  virtual rtc::IEngineCallContext* getCallContext() { return nullptr; }
  // The same object as the application sees it; null for a connection that
  // is not one of the engine's channel connections. Any thread.
  virtual rtc::IRtcConnection* rtcConnection() { return nullptr; }
};

// The fields of the connection configuration the service reads.
struct ConnectionConfiguration {
  bool autoSubscribeAudio = false;
  bool autoSubscribeVideo = false;
  bool enableAudioRecordingOrPlayout = false;
  int32_t maxSendBitrate = 0;
  int32_t minPort = 0;
  int32_t maxPort = 0;
  int32_t clientRoleType = 0;
  // Extended form only.
  int32_t clientType = 0;
  std::optional<int32_t> connectionId;
  std::vector<std::string> vosList;
  // As the application's connection configuration gives them.
  int32_t channelProfile = 1;
  bool localUserFlag = false;
  uint8_t audioRecvType = 0;
  uint8_t videoRecvType = 0;
  bool callFlag = false;
  bool clientTypeFlag = false;
};

class ServiceGlobals {
 public:
  virtual ~ServiceGlobals() = default;
  // Builds the per-service objects, among them a fresh service environment
  // made the process's one. False when that fails.
  virtual bool initService() = 0;
  // Removes what initService built, the environment included. Safe to call
  // when nothing was built.
  virtual void cleanupService() = 0;
  // True when the environment reports ready.
  virtual bool environmentReady() = 0;
  // The media engine manager (rtc::IMediaEngineManager, declared with the
  // process globals that own it), or null.
  virtual rtc::IMediaEngineManager* mediaEngine() = 0;
  // Null while the environment has none.
  virtual IAudioSessionManager* audioSessionManager() = 0;
  // Runs fn with every per-connection parameter store handle; each store
  // stays open while fn runs.
  virtual void forEachConnectionStore(const std::function<void(int64_t handle)>& fn) = 0;
  // A new connection with no reference taken, or null when connections
  // cannot be made in this process.
  virtual IServiceConnection* createConnection(uint32_t id, const ConnectionConfiguration& config,
                                               const ap::ZorvaServiceConfigEx& serviceConfig) = 0;
  // The process's diagnostics service (borrowed), or null. Any thread.
  virtual commons::IDiagSvr* diagSvr();
  // The process's event bus (borrowed), or null. Any thread.
  virtual base::EventBus* eventBus();
  // Where engine events are reported (borrowed), or null while the service
  // has none.
  virtual rtc::RtcEventReportDispatcher* eventReportDispatcher();
  // Starts the process's metering collector, once the environment is ready.
  // Nothing by default.
  virtual void startMeteringCollector() {}
};

// The connection class of the default globals: makes a connection with no
// reference taken, or null. Installed by the connection subsystem; none:
// the default globals make no connection. Any thread.
using ConnectionFactory = IServiceConnection* (*)(uint32_t id, const ConnectionConfiguration& config,
                                                  const ap::ZorvaServiceConfigEx& serviceConfig);
void setConnectionFactory(ConnectionFactory factory);

// Walks the connections' parameter stores for the default globals, so that
// the service's parameters reach every connection. Installed by the
// connection subsystem; none: the default globals have no stores. Any
// thread.
using ConnectionStoreWalker = void (*)(const std::function<void(int64_t handle)>& fn);
void setConnectionStoreWalker(ConnectionStoreWalker walker);

// Run each time a service starts initialising, before its globals start:
// the library installs there the classes the subsystems above the service
// build (the connection class, the media factory). None: nothing is
// installed and the service makes no connection. Any thread.
using ServiceStartHook = void (*)();
void setServiceStartHook(ServiceStartHook hook);
// The installed hook, when there is one.
void runServiceStartHook();

// The default globals: the process's rtc::RtcGlobals (its service
// environment, event engine and media engine manager); no audio session
// manager, no connection stores and no connection class until their
// subsystems install themselves.
ServiceGlobals& defaultServiceGlobals();
// The installed globals (the default ones until replaced). `globals` null
// restores the default; the caller keeps its object alive while installed.
ServiceGlobals& serviceGlobals();
void setServiceGlobals(ServiceGlobals* globals);

// The media engine's real-time clock in ms; empty while the engine has none.
using EngineClock = std::function<int64_t()>;
void setEngineRealTimeClock(EngineClock clock);
EngineClock engineRealTimeClock();

}  // namespace zorva::service

#endif  // ZP_SERVICE_SERVICE_SEAMS_H
