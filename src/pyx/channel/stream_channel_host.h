// What a stream channel and the channel manager's stream-channel half need
// of the messaging context: identity and switches, parameters and remote
// configuration, the link state machine, the presence, lock and
// channel-metadata enlistment of stream channels (channel type 2), the
// engine connections and data channels of the service, and (through
// IPyxTopicHost) what its topics need. An interface so that tests drive
// stream channels with a double.
//
// Thread: main queue only, for every member.
#ifndef ZP_PYX_CHANNEL_STREAM_CHANNEL_HOST_H
#define ZP_PYX_CHANNEL_STREAM_CHANNEL_HOST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pyx/channel/topic_manager.h"

namespace zorva::service {
class IStreamConnection;
struct ConnectionConfiguration;
}  // namespace zorva::service

namespace zorva::pyx {

class PyxLinkStateMachine;
class PyxStreamChannel;

class IPyxStreamChannelHost : public IPyxTopicHost {
 public:
  // ---- identity and state ----
  // The client's configured app id.
  virtual const std::string& appId() = 0;
  // 0 without a private configuration; 2: stream channels only.
  virtual int32_t privateServiceType() = 0;
  // Lives as long as the host.
  virtual PyxLinkStateMachine& linkStateMachine() = 0;
  virtual bool isSyncDecoupled() = 0;
  // The presence manager is logged in to the sync service.
  virtual bool isPresenceReady() = 0;
  virtual bool isStorageEnabled() = 0;
  virtual bool isChannelStorageEnabled() = 0;
  virtual bool isLockEnabled() = 0;
  // The session configuration asks for multipath transport.
  virtual bool isMultipath() = 0;

  // ---- parameters ----
  // The context parameter's number; 0 when absent or not a number.
  virtual int64_t readParamInt64(const char* key) = 0;
  // A parameter stored as [text, number]; ("", 0) when absent.
  virtual std::pair<std::string, int32_t> readParamTextNumber(const char* key) = 0;
  // A parameter stored as [text, text]; ("", "") when absent.
  virtual std::pair<std::string, std::string> readParamTextPair(const char* key) = 0;
  // The remote configuration's value text of the key; "" when absent.
  virtual std::string readRemoteConfig(const char* key) = 0;
  // Applies a JSON object to the context's parameters: 0, or non-zero when
  // refused.
  virtual int setParameters(const std::string& json) = 0;

  // ---- presence, locks, channel metadata of a stream channel ----
  using AttendCompletion = std::function<void(bool ready)>;
  // The completion may come during the call or later (also after the
  // channel is gone: it must hold the channel weakly).
  virtual void attendPresence(const std::string& channel, AttendCompletion completion,
                              bool beQuiet, bool withPresence) = 0;
  virtual void absentPresence(const std::string& channel, bool clearData) = 0;
  virtual void subscribePresence(const std::string& channel) = 0;
  virtual void unsubscribePresence(const std::string& channel) = 0;
  virtual void setLocksSubscribed(const std::string& channel, bool subscribed) = 0;
  virtual void setChannelMetadataSubscribed(const std::string& channel, bool subscribed) = 0;

  // ---- the engine ----
  // A new connection from the service; null when none can be made.
  virtual std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration& config) = 0;
  // A new unpublished data channel; null when none can be made.
  virtual zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) = 0;
};

// What a stream channel asks of the manager that owns it.
class IPyxStreamChannelRegistry {
 public:
  virtual ~IPyxStreamChannelRegistry() = default;
  // True when `name` is not joined and the joined stream channels are at
  // their limit.
  virtual bool isStreamChannelOverLimit(const std::string& name) = 0;
  virtual void registerJoinedStreamChannel(PyxStreamChannel* channel) = 0;
  virtual void unregisterJoinedStreamChannel(PyxStreamChannel* channel) = 0;
  // Destroys the channel (during the call).
  virtual void releaseStreamChannel(PyxStreamChannel* channel) = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_STREAM_CHANNEL_HOST_H
