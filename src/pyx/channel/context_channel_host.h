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

// The context's channel manager with its host: made in place of a test's
// channel manager when none is installed.
std::unique_ptr<IPyxChannelManager> makeContextChannelManager(PyxContext& context);

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_CONTEXT_CHANNEL_HOST_H
