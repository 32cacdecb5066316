// The engine's service object: one per process, shared by every user,
// created by the exported factory and deleted by the last release, both as
// tasks on the main queue. It initialises the engine (configuration tree,
// log, the "ZorvaEvent" application queue, service environment, media
// engine), holds the service parameters and the connection registry, and
// makes connections. Log tag "[WQJ]".
//
// Threading: public operations may be called from any thread; they marshal
// their bodies onto the main queue and wait, except where stated. The
// connection registry is guarded by its own mutex; the flags are atomic;
// every other field is touched on the main queue only.
#ifndef ZP_SERVICE_ZORVA_SERVICE_IMPL_H
#define ZP_SERVICE_ZORVA_SERVICE_IMPL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "commons/config/parameter_accessor.h"
#include "service/service_seams.h"
#include "zorva/zorva_service.h"

namespace zorva::service {

inline constexpr char kSdkVersion[] = "2.2.2";
inline constexpr int kSdkBuildNumber = 409756;
inline constexpr char kEventQueueName[] = "ZorvaEvent";

// True for a user account text the connection code accepts: 1 to 64 bytes,
// not "null", every byte in the allowed set.
bool isValidUserAccount(const char* text);

// The log filter mask of a configured level, and the media engine severity
// of a filter mask.
uint32_t logLevelToFilter(uint32_t level);
int filterToMediaSeverity(uint32_t filter);

// Reads every "che.audio." key that is set into `options`.
void readAudioParameters(AudioOptions& options);

class ZorvaService final : public IZorvaService, private commons::IParameterOwner {
 public:
  // The service with one more user, or null (see createZorvaService).
  static ZorvaService* acquire();
  // Drops one user: 0 when it was the last and the service was deleted, -1
  // otherwise (also when there is no user).
  static int releaseService();
  // The service without touching the use count; null when absent.
  static ZorvaService* instance();
  // Users of the service in the process.
  static int useCountForTest();

  // ---- IZorvaService ----
  int initialize(const ap::ZorvaServiceConfiguration& config) override;
  int initializeEx(const ap::ZorvaServiceConfigEx& config) override;
  int release() override;
  int setLogFile(const char* path, unsigned int sizeKb, int64_t ares) override;
  int setLogFilter(unsigned int filter, int64_t ares) override;
  int setAudioDumpPath(const char* path) override;
  void setUseStringUid(bool enabled) override { useStringUid_.store(enabled); }
  bool getUseStringUid() override { return useStringUid_.load(); }

  // ---- initialisation for the messaging client ----
  int initializeForMessaging(const ap::ZorvaServiceConfiguration& config);
  void setInitializedForMessaging(bool flag) { initializedForMessaging_.store(flag); }
  bool initialized() const { return initialized_.load(); }
  // Main queue: the shared body of every initialisation entry.
  int initializeInternal(const ap::ZorvaServiceConfigEx& config);

  // ---- log ----
  int setLogFileInternal(const char* path, unsigned int sizeKb);
  int setLogFilterInternal(unsigned int filter);

  // ---- parameters ----
  // The parameter object with one more reference; null before
  // initialisation.
  commons::ParameterAccessor* getZorvaParameter();

  // ---- audio session (-7 before initialisation) ----
  int setAudioSessionPreset(int scenario, int64_t ares);
  int setAudioSessionConfiguration(const AudioSessionConfiguration& config, int64_t ares);
  int getAudioSessionConfiguration(AudioSessionConfiguration* out);
  int setAudioSessionPresetInternal(int scenario);
  int setAudioSessionConfigurationInternal(const AudioSessionConfiguration& config);
  int getAudioSessionConfigurationInternal(AudioSessionConfiguration* out);

  // ---- connections ----
  // Empty before initialisation or when no connection can be made.
  zorva_refptr<IServiceConnection> createRtcConnection(const ConnectionConfiguration& config);
  // On the caller's thread. An explicit id already registered is refused:
  // the result is empty and the registered connection is left alone.
  zorva_refptr<IServiceConnection> createRtcConnectionEx(const ConnectionConfiguration& config);
  // 0; -1 duplicate id; -2 null connection.
  int registerConnection(uint32_t id, IServiceConnection* connection);
  // Removes the entry only when it names `connection` (null: whatever it
  // names). 0 removed; -1 absent.
  int unregisterConnection(uint32_t id, const IServiceConnection* connection = nullptr);
  IServiceConnection* getConnectionById(uint32_t id);
  IServiceConnection* findConnectionByRecordingFlag(bool flag);
  // The id the next automatically numbered connection gets.
  static uint32_t nextConnectionIdForTest();

  int eventQueueId() const { return eventQueue_; }
  const std::string& instanceId() const { return instanceId_; }
  // The record the last media engine start was given.
  const MediaEngineStartRecord& lastMediaStartRecordForTest() const { return lastStartRecord_; }

 private:
  ZorvaService();
  ~ZorvaService() override;

  // Posts `body` as task `name` under the service and waits for its int;
  // `failure` when binding or posting fails or the task is skipped.
  int marshal(const char* name, std::function<int()> body, int failure);
  // The ares pattern: below 1 nobody waits; otherwise the caller's result is
  // bound to the service and completed with the body's result.
  int postWithAres(const char* name, int64_t ares, std::function<int()> body);
  int initializeMediaEngine(const ap::ZorvaServiceConfigEx& config);
  void undoInitialisation();

  // ---- IParameterOwner ----
  int applyParameters(const char* json, int priority) override;
  int readParameters(const char* keys_json, commons::JsonValue& out) override;

  // Fixed after construction.
  std::string instanceId_;
  base::XpalRefPtr<base::XpalRefObject> apiRef_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> initializedForRtc_{false};
  std::atomic<bool> initializedForMessaging_{false};
  std::atomic<bool> initializing_{false};
  std::atomic<bool> useStringUid_{false};
  bool treatStringUidAsIntUid_ = false;

  // Main queue only.
  commons::ParameterAccessor* parameterAccessor_ = nullptr;
  int eventQueue_ = 0;
  MediaEngineStartRecord lastStartRecord_;
  ap::ZorvaServiceConfigEx config_;

  // Guarded by registryMutex_.
  std::mutex registryMutex_;
  std::unordered_map<uint32_t, IServiceConnection*> registry_;
};

}  // namespace zorva::service

#endif  // ZP_SERVICE_ZORVA_SERVICE_IMPL_H
