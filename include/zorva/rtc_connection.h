// A channel connection of the engine as applications see it: made by the
// service object, handed out counted, driven from any thread.
//
// Codes: 0 success, -1 a task cannot be posted or bound, -2 invalid
// argument, -4 not supported, -7 not initialised.
//
// Thread: every operation may be called from any thread; the work runs on
// the engine's main queue.
#ifndef ZORVA_RTC_CONNECTION_H
#define ZORVA_RTC_CONNECTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorva/local_user.h"
#include "zorva/rtc_connection_observer.h"
#include "zorva/rtc_network_observer.h"
#include "zorva/rtc_user_info.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_refptr.h"
#include "zorva/zorva_service_config.h"

// An asynchronous result the caller may wait on (0: none).
typedef int64_t xpal_ref_t;

namespace zorva::rtc {

// How a connection starts. Defaults as listed.
struct RtcConnectionConfiguration {
  bool autoSubscribeAudio = true;
  bool autoSubscribeVideo = true;
  bool enableAudioRecordingOrPlayout = true;
  int32_t maxSendBitrate = -1;
  // A port range is applied only when both are above 0.
  int32_t minPort = 0;
  int32_t maxPort = 0;
  int32_t clientRoleType = 2;
  int32_t channelProfile = 1;
  // Remote tracks hand packets (audioRecvType != 0) or frames (this) to receivers.
  bool localUserFlag = false;
  uint8_t audioRecvType = 0;
  uint8_t videoRecvType = 0;
  // Copied into the call.
  bool callFlag = false;
  // Set: the call's client type is 66.
  bool clientTypeFlag = false;
};

struct RtcConnectionConfigurationEx : RtcConnectionConfiguration {
  RtcConnectionConfigurationEx() = default;
  // Takes every field of `base`; client type 0, no connection id, no list.
  explicit RtcConnectionConfigurationEx(const RtcConnectionConfiguration& base)
      : RtcConnectionConfiguration(base) {}
  // Not 0: the call's client type.
  int32_t clientType = 0;
  // Present: the service uses it in place of the next connection id.
  std::optional<int32_t> connectionId;
  bool reservedFlag = false;
  // Media servers to use, "host:port" texts.
  std::vector<std::string> vosList;
};

// How `connect` joins a channel. The texts are read before connect returns.
struct TConnectSettings {
  const char* token = nullptr;      // may be null or empty: the App ID is used
  const char* channelId = nullptr;  // 1 to 64 characters of the channel set
  const char* userId = nullptr;     // a user account, or a decimal uid
  // Used when present and positive; else the engine clock at the request.
  std::optional<int64_t> joinStartTime;
};

// What startLastmileProbeTest measures: each direction it probes and the
// bitrate (bits per second) the application expects there. Copied whole.
struct LastmileProbeConfig {
  bool probeUplink = false;
  bool probeDownlink = false;
  uint32_t expectedUplinkBitrate = 0;
  uint32_t expectedDownlinkBitrate = 0;
};

// How enableEncryption encrypts the next join's media. The key text and the
// salt are copied before the call returns and never logged.
struct EncryptionConfig {
  // 1 to 8: "aes-128-xts", "aes-128-ecb", "aes-256-xts", "sm4-128-ecb",
  // "aes-128-gcm", "aes-256-gcm", "aes-128-gcm-2", "aes-256-gcm-2".
  int32_t encryptionMode = 0;
  // Required when enabling; null counts as empty.
  const char* encryptionKey = nullptr;
  // Modes 7 and 8 need a salt that is not all zero.
  uint8_t encryptionKdfSalt[32] = {};
  bool datastreamEncryptionEnabled = false;
};

// The operations keep their slot order (after the three counting slots and
// the destructor pair): extensions and applications are built against it.
class IRtcConnection : public RefCountInterface {
 public:
  // Each checks its arguments on the main queue: the result of the checks
  // (0, -2, -3, -7, -17, -102, -121, -134) completes `ref` when it is above
  // 0. Returns 0 when queued, else the posting error (-1 for a reference
  // that cannot be bound).
  virtual int connect(const char* token, const char* channelId, const char* userId,
                      xpal_ref_t ref) = 0;
  virtual int connect(const TConnectSettings& settings, xpal_ref_t ref) = 0;
  // 0 queued (`ref` gets 0); -1 otherwise.
  virtual int disconnect(xpal_ref_t ref) = 0;
  // Probes the path to a probe server before a join; the quality grade and
  // the result reach the service's event handler. -1 when not queued, else
  // 0; `ref` gets 0, -8 unless the connection is disconnected, or the
  // refusal of the call's parameters for a configuration they cannot
  // probe with.
  virtual int startLastmileProbeTest(const LastmileProbeConfig& config, xpal_ref_t ref) = 0;
  // -1 when not queued, else 0; `ref` gets 0 once the call's probe stopped.
  virtual int stopLastmileProbeTest(xpal_ref_t ref) = 0;
  // -2 for a null token; -1 when not queued; else 0, and `ref` gets 0, -113
  // (not in a channel) or -110 (a token of another App ID).
  virtual int renewToken(const char* token, xpal_ref_t ref) = 0;
  // The connection's current information, read on the main queue (waits).
  // When that cannot be done: id -1, state 1, empty texts.
  virtual ConnectionInfo getConnectionInfo() = 0;
  // The connection's one local user, read on the main queue (waits). It
  // lives as long as the connection and is not counted: do not use it after
  // the connection's last release. Null when the task cannot be run.
  virtual ILocalUser* getLocalUser() = 0;
  // Waits on the main queue. -8 when not connected, -1 when the task cannot
  // be run, -113 without a peer book; else 0, and `users` holds the remote
  // users (left alone when there are none).
  virtual int getRemoteUsers(UserList& users) = 0;
  // -8 when not connected, -2 for a null id, -3 without a context, -113
  // without a peer book, -121 for a user the peer book does not hold; else
  // 0 with the user's flags.
  virtual int getUserInfo(const char* userId, zorva::UserInfo& info) = 0;
  // -2 for null; -1 when not queued; else 0, and `ref` gets 0. A second
  // registration keeps the first deleter.
  virtual int registerObserver(IRtcConnectionObserver* observer,
                               void (*deleter)(IRtcConnectionObserver*), xpal_ref_t ref) = 0;
  // Waits on the main queue: 0; -2 for null, -1 when the task cannot be run.
  virtual int unregisterObserver(IRtcConnectionObserver* observer) = 0;
  // -2 for null; -1 when not queued; else 0, and `ref` gets the number of
  // network observers. A second registration keeps the first deleter.
  virtual int registerNetworkObserver(INetworkObserver* observer,
                                      void (*deleter)(INetworkObserver*), xpal_ref_t ref) = 0;
  // Waits on the main queue: the number of observers left; -2 for null, -1
  // when the task cannot be run. The observer's deleter runs.
  virtual int unregisterNetworkObserver(INetworkObserver* observer) = 0;
  // The id the service gave the connection.
  virtual uint32_t getConnId() = 0;
  // The connection's transport statistics (durations from the join).
  virtual TransportStats getTransportStats() = 0;
  // The parameter object of the connection's call (keys apply to this
  // connection only), read on the main queue (waits); null without a call.
  // No reference is taken for the caller: do not release it, and do not use
  // it after the connection's last release.
  virtual IParameterAccessor* getZorvaParameter() = 0;
  // Waits on the main queue. 0 with the new stream id; -2 for a null
  // `streamId`, -4 for reliable without ordered, -116 when the connection
  // already has its five streams, -1 when the task cannot be run.
  virtual int createDataStream(int* streamId, bool reliable, bool ordered, bool sync) = 0;
  // -2 for null data or length 0, -114 over 1024 bytes, -1 when not queued;
  // else 0, and `ref` gets 0 or: -2 an unknown stream, -115 over 30720
  // bytes per second on the connection, -12 over 60 messages per second on
  // the stream, -7 no call, -9 audience, -113 not in a call, or the send's
  // own code. The data is copied before the call returns.
  virtual int sendStreamMessage(int streamId, const char* data, size_t length,
                                xpal_ref_t ref) = 0;
  // Switches media encryption on or off for the next join. -1 when not
  // queued, else 0; `ref` gets 0, -7 without a call, -8 unless the
  // connection is disconnected, -4 for a mode outside 1 to 8, -2 for an
  // empty key or (modes 7 and 8) an all-zero salt.
  virtual int enableEncryption(bool enabled, const EncryptionConfig& config, xpal_ref_t ref) = 0;
  // Null texts count as empty. -1 when not queued, else 0; `ref` gets 0, or
  // -7 without a context. Outside a call the newest 100 reports are kept
  // for the next join.
  virtual int sendCustomReportMessage(const char* id, const char* category, const char* event,
                                      const char* label, int value, xpal_ref_t ref) = 0;
  // -2 for a null argument or an account the call has no uid for; else 0
  // with the uid and the account (cut to 255 characters).
  virtual int getUserInfoByUserAccount(const char* userAccount, rtc::UserInfo* info) = 0;
  // -2 for a null `info` or a uid the call has no account for; else 0.
  virtual int getUserInfoByUid(uint32_t uid, rtc::UserInfo* info) = 0;

 protected:
  ~IRtcConnection() override = default;
};

// The connection's further operations, after IRtcConnection's, in their
// order.
class IRtcConnectionEx : public IRtcConnection {
 public:
  // Runs the direct form on the main queue and waits: its result, or -1
  // when the task cannot be run.
  virtual int initialize(const ap::ZorvaServiceConfiguration& serviceConfig,
                         const RtcConnectionConfiguration& config) = 0;
  // The direct form, on the calling thread (the main queue): converts the
  // configuration and calls initializeEx. -2 for a null argument.
  virtual int initialize(const ap::ZorvaServiceConfiguration* serviceConfig,
                         const RtcConnectionConfiguration* config) = 0;
  // Main queue. Always 0; only the first call does any work.
  virtual int initializeEx(const ap::ZorvaServiceConfiguration& serviceConfig,
                           const RtcConnectionConfigurationEx& config) = 0;
  virtual int getUserRole() = 0;
  // True while connected; any thread.
  virtual bool isConnected() = 0;
  // The congestion-control type.
  virtual int getCcType() = 0;
  // Set: the connection's engine events are no longer forwarded.
  virtual void setEventHandlerFlag(bool stop) = 0;
  virtual bool isPacedSenderEnabled() = 0;

 protected:
  ~IRtcConnectionEx() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_RTC_CONNECTION_H
