// The parameter object of one call: a ParameterAccessor bound to the
// connection's own parameter store, with typed setters for the values the
// connection's API changes most and a cached copy of some of them. Every write
// lands in the store as a JSON document at priority 50; the connection watches
// some keys and calls the call context when they change.
//
// Lifetime: reference counted through the accessor. The call context holds a
// reference of its own for its whole life, so an application releasing its
// last reference never deletes the object under the call context; when the
// call context goes it detaches itself, and the calls that need it answer -7.
//
// Threading: the engine's main queue; the reference count is atomic.
#ifndef ZP_RTC_CALL_CALL_PARAMETER_H
#define ZP_RTC_CALL_CALL_PARAMETER_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/config/parameter_accessor.h"
#include "zorva/rtc_connection.h"

namespace zorva::rtc {

struct ParameterVfsId;

// "/uw/pyx/config/conn" immediately followed by the decimal connection id.
std::string connConfigPath(uint32_t connectionId);

// Process-wide map from a connection's store path to its shared store id.
// Guarded by its own mutex.
class ParameterVfsIdManager {
 public:
  static ParameterVfsIdManager& instance();
  void add(const std::string& path, std::shared_ptr<ParameterVfsId> id);
  void remove(const std::string& path);
  // The id of connection `connectionId`'s store, or empty when unknown.
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t connectionId);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<ParameterVfsId>>> ids_;
};

// An owned copy of the application's EncryptionConfig, for the posted task
// that applies it.
struct EncryptionSettings {
  EncryptionSettings() = default;
  explicit EncryptionSettings(const EncryptionConfig& config);
  int32_t encryptionMode = 0;  // 1 to 8
  std::string encryptionKey;   // a secret: never logged
  std::array<uint8_t, 32> encryptionKdfSalt{};  // a secret: never logged
  bool datastreamEncryptionEnabled = false;
};

// The encryption mode name of a mode number, null outside 1 to 8.
const char* encryptionModeName(int32_t mode);

// LastmileProbeConfig and EncryptionConfig: zorva/rtc_connection.h.

// What the parameter object needs of its call context.
class CallParameterHost {
 public:
  virtual ~CallParameterHost() = default;
  virtual uint32_t parameterConnectionId() const = 0;
  virtual int32_t channelProfile() const = 0;
  // 0, -2 (unknown name) or -5 (during a call).
  virtual int setEncryptionMode(const std::string& name) = 0;
  virtual int setDataStreamEncryption(bool enabled) = 0;
  virtual int setEncryptionMasterKey(const std::string& key) = 0;
};

// The owner side: applies and reads JSON documents on the connection's store.
class CallParameterOwner : public commons::IParameterOwner {
 public:
  // -2 for a null text, one that does not parse or is not an object; else
  // the store's result, writing only keys the store already holds.
  virtual int setParameters(const char* json, int priority) = 0;
  // -2 for a null or empty key text; else the store's result.
  virtual int getParameters(const char* keys, commons::JsonValue& out) = 0;

  // IParameterOwner
  int applyParameters(const char* json, int priority) override {
    return setParameters(json, priority);
  }
  int readParameters(const char* keys_json, commons::JsonValue& out) override {
    return getParameters(keys_json, out);
  }
};

class Call_Parameter : public CallParameterOwner, public commons::ParameterAccessor {
 public:
  // Takes the store of the host's connection from ParameterVfsIdManager (an
  // unknown one is logged and leaves every write refused) and reads the
  // cached members from it. Start with a reference count of 0.
  explicit Call_Parameter(CallParameterHost& host);

  // CallParameterOwner
  int setParameters(const char* json, int priority) override;
  int getParameters(const char* keys, commons::JsonValue& out) override;

  // Typed setters: each stores its member (where there is one), then writes
  // through the accessor at priority 50. 0 or the accessor's code.
  int setChannelProfile(int profile);
  int setClientRole(int role);
  int setClientType(int type);
  int setAudienceLatencyLevel(int level);
  int setAudioEnabled(bool enabled);
  int setVideoEnabled(bool enabled);
  int setAudioMuteMe(bool mute);
  int setVideoMuteMe(bool mute);
  int setRemoteDefaultVideoStreamType(int type);
  int setAudioPaused(bool paused);
  // Writes ["address:port"]; -2 for a null address.
  int setVosList(const char* address, uint16_t port);
  int startLastmileProbeTest(const LastmileProbeConfig& config);
  int stopLastmileProbeTest();
  // -4 mode outside 1 to 8; -2 an empty key, or modes 7 and 8 without a
  // non-zero salt byte; the call context's code from setEncryptionMode; -7
  // once the call context has gone; else 0.
  int setEncryption(bool enabled, const EncryptionSettings& config);

  // The call context is going: later calls that need it answer -7.
  void detachHost();

  int32_t channelProfile() const { return channelProfile_; }
  int32_t clientRole() const { return clientRole_; }
  int32_t clientType() const { return clientType_; }
  int32_t audienceLatencyLevel() const { return audienceLatencyLevel_; }
  int32_t videoProfile() const { return videoProfile_; }
  bool videoProfileFlag() const { return videoProfileFlag_; }
  bool audioMuteMe() const { return audioMuteMe_; }
  bool audioPaused() const { return audioPaused_; }
  bool audioEnabled() const { return audioEnabled_; }
  bool videoEnabled() const { return videoEnabled_; }
  bool videoMuteMe() const { return videoMuteMe_; }
  const std::vector<uint8_t>& kdfSalt() const { return kdfSalt_; }
  int64_t storeHandle() const;

 protected:
  ~Call_Parameter() override;

 private:
  CallParameterHost* host_;
  int32_t channelProfile_ = 0;
  int32_t clientRole_ = 0;
  int32_t clientType_ = 0;
  int32_t audienceLatencyLevel_ = 0;
  int32_t videoProfile_ = 0;
  bool videoProfileFlag_ = false;
  bool audioMuteMe_ = false;
  bool audioPaused_ = false;
  bool audioEnabled_ = true;
  bool videoEnabled_ = true;
  bool videoMuteMe_ = false;
  std::vector<uint8_t> kdfSalt_;
  std::shared_ptr<ParameterVfsId> parameterStore_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_PARAMETER_H
