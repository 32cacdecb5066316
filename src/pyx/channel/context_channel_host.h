// The channel host of a messaging context: its login and link state,
// switches and parameters, tracker and session, the notifier and the
// context's channel signals, and the presence, lock and channel-metadata
// modules. The modules are reached per call: the context makes the channel
// manager before them and destroys it first.
//
// Thread: main queue only.
#ifndef ZP_PYX_CHANNEL_CONTEXT_CHANNEL_HOST_H
#define ZP_PYX_CHANNEL_CONTEXT_CHANNEL_HOST_H

#include <cstdint>
#include <memory>
#include <string>

#include "pyx/channel/channel_host.h"
#include "pyx/channel/stream_channel_host.h"
#include "pyx/core/pyx_context_ports.h"

namespace zorva::pyx {

class PyxContext;

class PyxContextChannelHost final : public IPyxChannelHost {
 public:
  // `context` must outlive the host.
  explicit PyxContextChannelHost(PyxContext& context) : context_(context) {}

  // ---- IPyxChannelHost ----
  bool isLoggedIn() const override;
  bool isLinkConnected() const override;
  bool isStorageEnabled() const override;
  bool isChannelStorageEnabled() const override;
  bool isLockEnabled() const override;
  bool isSyncDecoupled() override;
  bool isPresenceReady() override;
  int64_t readParamInt64(const char* key) override;
  uint64_t newRequestId() override;
  PyxRequestTracker& requestTracker() override;
  void sendPacket(const PyxPacket& packet) override;
  void onSubscribeResult(const std::string& channel, int32_t code, uint64_t requestId) override;
  void onSubscribeStarted(const std::string& channel, uint64_t requestId,
                          uint32_t flags) override;
  void onJoinResult(const std::string& channel, uint64_t seq, uint32_t serverCode,
                    int32_t result) override;
  void onChannelLeft(const std::string& channel, uint32_t code) override;
  void attendPresence(const std::string& channel, AttendCompletion completion, bool beQuiet,
                      bool withPresence) override;
  void absentPresence(const std::string& channel) override;
  void subscribePresence(const std::string& channel) override;
  void unsubscribePresence(const std::string& channel) override;
  void setLocksSubscribed(const std::string& channel, bool subscribed) override;
  void setChannelMetadataSubscribed(const std::string& channel, bool subscribed) override;

 private:
  PyxContext& context_;
};

// The stream-channel host of a messaging context: its identity, switches,
// parameters and link state machine, the presence, lock and metadata
// modules for channels of type 2, and the service's connections and data
// channels.
class PyxContextStreamChannelHost final : public IPyxStreamChannelHost {
 public:
  // `context` must outlive the host.
  explicit PyxContextStreamChannelHost(PyxContext& context);

  // ---- IPyxTopicHost ----
  PyxEventNotifier& notifier() override;
  PyxMessageEncryptor* encryptor() override;
  int64_t serverTimeMs() override;
  const std::string& userId() override { return userId_; }

  // ---- IPyxStreamChannelHost ----
  const std::string& appId() override { return appId_; }
  int32_t privateServiceType() override;
  PyxLinkStateMachine& linkStateMachine() override;
  bool isSyncDecoupled() override;
  bool isPresenceReady() override;
  bool isStorageEnabled() override;
  bool isChannelStorageEnabled() override;
  bool isLockEnabled() override;
  bool isMultipath() override;
  int64_t readParamInt64(const char* key) override;
  std::pair<std::string, int32_t> readParamTextNumber(const char* key) override;
  std::pair<std::string, std::string> readParamTextPair(const char* key) override;
  std::string readRemoteConfig(const char* key) override;
  int setParameters(const std::string& json) override;
  void attendPresence(const std::string& channel, AttendCompletion completion, bool beQuiet,
                      bool withPresence) override;
  void absentPresence(const std::string& channel, bool clearData) override;
  void subscribePresence(const std::string& channel) override;
  void unsubscribePresence(const std::string& channel) override;
  void setLocksSubscribed(const std::string& channel, bool subscribed) override;
  void setChannelMetadataSubscribed(const std::string& channel, bool subscribed) override;
  std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration& config) override;
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override;

 private:
  PyxContext& context_;
  // Copies of the context's fixed texts.
  const std::string appId_;
  const std::string userId_;
};

// The context's channel manager with its host: made in place of a test's
// channel manager when none is installed.
std::unique_ptr<IPyxChannelManager> makeContextChannelManager(PyxContext& context);

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_CONTEXT_CHANNEL_HOST_H
