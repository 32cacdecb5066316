// What a channel connection tells the application: the records handed to its
// observers and the observer interface itself.
//
// Rules of every callback:
// - texts are NUL-terminated and never null; an absent text is "";
// - every pointer (texts, arrays, records) points into memory the library
//   owns and is valid only until the callback returns: copy what you keep;
// - callbacks run on the engine's main queue, one at a time, while the
//   connection's observer set is locked for reading: an observer must not
//   register or unregister observers of the same connection from inside a
//   callback (that would wait for itself). Releasing the connection from a
//   callback is allowed.
#ifndef ZORVA_RTC_CONNECTION_OBSERVER_H
#define ZORVA_RTC_CONNECTION_OBSERVER_H

#include <cstdint>

#include "zorva/zorva_string.h"

namespace zorva::rtc {

// Numeric id of a user in a channel.
using uid_t = uint32_t;
// Text id of a user (its user account, or its uid printed in decimal).
using user_id_t = const char*;

enum CONNECTION_STATE_TYPE : int32_t {
  kConnectionStateDisconnected = 1,
  kConnectionStateConnecting = 2,
  kConnectionStateConnected = 3,
  kConnectionStateReconnecting = 4,
  kConnectionStateFailed = 5,
};

// A connection at one moment. The texts are string handles the record owns
// and releases; an absent one is an empty handle.
struct ConnectionInfo {
  int32_t id = -1;  // the connection id; -1 when unset
  util::AString channelId;
  int32_t state = kConnectionStateDisconnected;
  util::AString localUserId;
  int32_t localUid = 0;
  int32_t proxyType = 0;    // 0 no proxy, 3 the local access point's proxy
  util::AString joinedVos;  // the media server joined, "host:port"
};

// One direction of a last-mile probe.
struct LastmileLinkReport {
  uint32_t lossRatePercent = 0;  // 0..100
  uint32_t jitterMs = 0;         // 95th percentile
  uint32_t bandwidthBps = 0;     // 0 when the direction was not probed
};

// The end of a last-mile probe. `state`: 1 every requested phase finished,
// 2 a bandwidth phase timed out or was refused, 3 the test failed.
struct LastmileProbeResult {
  uint32_t state = 0;
  LastmileLinkReport uplink;
  LastmileLinkReport downlink;
  uint32_t rttMs = 0;  // mean round trip
};

struct ClientRoleOptions {
  int32_t audienceLatencyLevel = 0;
};

// One speaker of an audio volume indication.
struct AudioVolumeInfo {
  uid_t uid = 0;
  uint32_t volume = 0;
  uint32_t vad = 0;
  double voicePitch = 0;
  // The speaker's user id, where the local user's observer is told it; valid
  // during the callback only. Null elsewhere.
  const char* userId = nullptr;
};

// Statistics of the call on one connection.
struct RtcStats {
  uint32_t connectionId = 0;
  uint32_t duration = 0;  // seconds in the channel
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
  uint32_t txAudioBytes = 0;
  uint32_t txVideoBytes = 0;
  uint32_t rxAudioBytes = 0;
  uint32_t rxVideoBytes = 0;
  uint16_t txKBitRate = 0;
  uint16_t rxKBitRate = 0;
  uint16_t rxAudioKBitRate = 0;
  uint16_t txAudioKBitRate = 0;
  uint16_t rxVideoKBitRate = 0;
  uint16_t txVideoKBitRate = 0;
  uint16_t lastmileDelay = 0;  // ms
  // Users in the call, the local user included while it is in the channel.
  uint32_t userCount = 0;
  uint32_t gatewayRtt = 0;  // ms
  uint32_t txPacketLossRate = 0;
  uint32_t rxPacketLossRate = 0;
  uint32_t connectTimeMs = 0;
  double cpuAppUsage = 0;
  double cpuTotalUsage = 0;
  uint32_t memoryAppUsageRatio = 0;
  uint32_t memoryTotalUsageRatio = 0;
  uint32_t memoryAppUsageInKbytes = 0;
  uint32_t firstAudioPacketDuration = 0;
  uint32_t firstVideoPacketDuration = 0;
};

// One of the two records of event 14061.
struct EngineEvent14061Info {
  uint16_t first = 0;
  uint16_t second = 0;
  uint16_t third = 0;
};

// The application's observer of one connection. Every callback has an empty
// default; override what you need. Slot order is part of the binary
// interface.
class IRtcConnectionObserver {
 public:
  virtual ~IRtcConnectionObserver() = default;

  virtual void onConnected(const ConnectionInfo& /*info*/, int /*reason*/) {}
  virtual void onDisconnected(const ConnectionInfo& /*info*/, int /*reason*/) {}
  virtual void onConnecting(const ConnectionInfo& /*info*/, int /*reason*/) {}
  virtual void onReconnecting(const ConnectionInfo& /*info*/, int /*reason*/) {}
  virtual void onReconnected(const ConnectionInfo& /*info*/, int /*reason*/) {}
  virtual void onConnectionLost(const ConnectionInfo& /*info*/) {}
  virtual void onLastmileQuality(int /*quality*/) {}
  virtual void onLastmileProbeResult(const LastmileProbeResult& /*result*/) {}
  virtual void onTokenPrivilegeWillExpire(const char* /*token*/) {}
  virtual void onTokenPrivilegeDidExpire() {}
  virtual void onConnectionFailure(const ConnectionInfo& /*info*/, int /*reason*/) {}
  virtual void onUserJoined(user_id_t /*userId*/) {}
  virtual void onUserLeft(user_id_t /*userId*/, int /*reason*/) {}
  virtual void onCallStatistics(const RtcStats& /*stats*/) {}
  virtual void onChangeRoleSuccess(int /*oldRole*/, int /*newRole*/,
                                   const ClientRoleOptions& /*options*/) {}
  virtual void onChangeRoleFailure(int /*reason*/, int /*currentRole*/) {}
  virtual void onQosUpdated(user_id_t /*userId*/, uint32_t /*uplink*/, uint32_t /*downlink*/) {}
  virtual void onNetworkTypeChanged(int /*type*/) {}
  virtual void onContentInspectResult(int /*result*/) {}
  virtual void onEngineEvent14062(user_id_t /*userId*/, const char* /*text*/, uint32_t /*a*/,
                                  uint32_t /*b*/, uint32_t /*c*/) {}
  virtual void onError(int /*code*/, const char* /*message*/) {}
  virtual void onChannelMediaRelayStateChanged(int /*state*/, int /*code*/) {}
  virtual void onLocalUserRegistered(uid_t /*uid*/, const char* /*userAccount*/) {}
  virtual void onEngineEvent14035(uint32_t /*value*/, const char* /*text*/) {}
  virtual void onDataStreamReport(user_id_t /*userId*/, int /*streamId*/, uint32_t /*a*/,
                                  uint32_t /*b*/, uint32_t /*c*/) {}
  virtual void onEncryptionError(int /*type*/) {}
  virtual void onEngineEvent14055(const char* /*text*/, bool /*flag*/, uint32_t /*value*/) {}
  virtual void onEngineEvent14068(uint32_t /*value*/) {}
  virtual void onEngineEvent14060(uint32_t /*a*/, uint32_t /*b*/, const char* /*text*/) {}
  virtual void onEngineEvent14061(const EngineEvent14061Info& /*first*/,
                                  const EngineEvent14061Info& /*second*/) {}
};

}  // namespace zorva::rtc

#endif  // ZORVA_RTC_CONNECTION_OBSERVER_H
