#include "pyx/channel/context_channel_host.h"

#include <utility>

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "pyx/channel/channel_manager.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_signals.h"
#include "pyx/link/session_config.h"
#include "pyx/lock/lock_manager.h"
#include "pyx/presence/presence_manager.h"
#include "pyx/storage/storage_impl.h"
#include "pyx/core/pyx_service_binding.h"
#include "service/stream_connection.h"

namespace zorva::pyx {
namespace {

// Message channels are presence, lock and metadata channels of type 1,
// stream channels of type 2.
constexpr int32_t kMessageChannelType = 1;
constexpr int32_t kStreamChannelType = 2;
// Any type of remote configuration value.
constexpr int kAnyConfigType = 5;
// The messaging link's connected state.
constexpr uint8_t kLinkConnected = 2;

// Owns the host its manager borrows; the manager goes first.
class ContextChannelManager final : public IPyxChannelManager {
 public:
  explicit ContextChannelManager(PyxContext& context)
      : host_(std::make_unique<PyxContextChannelHost>(context)),
        streamHost_(std::make_unique<PyxContextStreamChannelHost>(context)),
        manager_(std::make_unique<PyxChannelManager>(*host_, streamHost_.get())) {}
  ~ContextChannelManager() override { manager_.reset(); }

  int subscribe(const std::string& channel, const PyxSubscribeOptions& options,
                uint64_t requestId) override {
    return manager_->subscribe(channel, options, requestId);
  }
  int unsubscribe(const std::string& channel) override { return manager_->unsubscribe(channel); }
  IStreamChannel* createStreamChannel(const std::string& channel) override {
    return manager_->createStreamChannel(channel);
  }
  std::vector<std::string> messageChannelNames() override {
    return manager_->messageChannelNames();
  }
  void onLoggedOut() override { manager_->onLoggedOut(); }
  IPyxModule* module() override { return manager_.get(); }


 private:
  std::unique_ptr<PyxContextChannelHost> host_;
  std::unique_ptr<PyxContextStreamChannelHost> streamHost_;
  std::unique_ptr<PyxChannelManager> manager_;
};

}  // namespace

std::unique_ptr<IPyxChannelManager> makeContextChannelManager(PyxContext& context) {
  return std::make_unique<ContextChannelManager>(context);
}

bool PyxContextChannelHost::isLoggedIn() const { return context_.isLoggedIn(); }

bool PyxContextChannelHost::isLinkConnected() const {
  return context_.linkStateMachine().getServiceState() == kLinkConnected;
}

bool PyxContextChannelHost::isStorageEnabled() const { return context_.isStorageEnabled(); }

bool PyxContextChannelHost::isChannelStorageEnabled() const {
  return context_.isStorageChannelSubscribeEnabled();
}

bool PyxContextChannelHost::isLockEnabled() const { return context_.isLockEnabled(); }

bool PyxContextChannelHost::isSyncDecoupled() { return context_.sessionConfig().isSyncDecoupled(); }

bool PyxContextChannelHost::isPresenceReady() {
  return context_.modules().presenceManager().syncState() == 1;
}

int64_t PyxContextChannelHost::readParamInt64(const char* key) {
  return commons::readParamInt64(key != nullptr ? key : "", context_.configHandle());
}

uint64_t PyxContextChannelHost::newRequestId() { return nextRequestId(); }

PyxRequestTracker& PyxContextChannelHost::requestTracker() { return context_.requestTracker(); }

void PyxContextChannelHost::sendPacket(const PyxPacket& packet) {
  context_.sendSessionPacket(packet);
}

void PyxContextChannelHost::onSubscribeResult(const std::string& channel, int32_t code,
                                              uint64_t requestId) {
  context_.notifier().onSubscribeResult(channel, code, requestId);
}

void PyxContextChannelHost::onSubscribeStarted(const std::string& channel, uint64_t requestId,
                                               uint32_t flags) {
  context_.signals().channelSubscribeStarted.emit(channel, requestId, flags, 0);
}

void PyxContextChannelHost::onJoinResult(const std::string& channel, uint64_t seq,
                                         uint32_t serverCode, int32_t result) {
  context_.signals().channelJoinResult.emit(channel, seq, serverCode, result);
}

void PyxContextChannelHost::onChannelLeft(const std::string& channel, uint32_t code) {
  context_.signals().channelLeft.emit(channel, code);
}

void PyxContextChannelHost::attendPresence(const std::string& channel,
                                           AttendCompletion completion, bool beQuiet,
                                           bool withPresence) {
  context_.modules().presenceManager().attendChannel(channel, kMessageChannelType,
                                                     std::move(completion), beQuiet, withPresence);
}

void PyxContextChannelHost::absentPresence(const std::string& channel) {
  context_.modules().presenceManager().absentChannel(channel, kMessageChannelType, true);
}

void PyxContextChannelHost::subscribePresence(const std::string& channel) {
  context_.modules().presenceManager().subscribeChannel(channel, kMessageChannelType);
}

void PyxContextChannelHost::unsubscribePresence(const std::string& channel) {
  context_.modules().presenceManager().unsubscribeChannel(channel, kMessageChannelType);
}

void PyxContextChannelHost::setLocksSubscribed(const std::string& channel, bool subscribed) {
  PyxLockManager& locks = context_.modules().lockManager();
  if (subscribed) {
    locks.subscribeLocks(channel, kMessageChannelType);
  } else {
    locks.unsubscribeLocks(channel, kMessageChannelType);
  }
}

void PyxContextChannelHost::setChannelMetadataSubscribed(const std::string& channel,
                                                         bool subscribed) {
  PyxStorageImpl& storage = context_.modules().storageImpl();
  if (subscribed) {
    storage.subscribeChannelMetadata(channel, kMessageChannelType);
  } else {
    storage.unsubscribeChannelMetadata(channel, kMessageChannelType);
  }
}

// ---- PyxContextStreamChannelHost ----

PyxContextStreamChannelHost::PyxContextStreamChannelHost(PyxContext& context)
    : context_(context), appId_(context.appId()), userId_(context.userId()) {}

PyxEventNotifier& PyxContextStreamChannelHost::notifier() { return context_.notifier(); }

PyxMessageEncryptor* PyxContextStreamChannelHost::encryptor() {
  return context_.encryptionMode() != 0 ? &context_.encryptor() : nullptr;
}

int64_t PyxContextStreamChannelHost::serverTimeMs() { return context_.getServerTimeMs(); }

int32_t PyxContextStreamChannelHost::privateServiceType() {
  return context_.privateServiceType();
}

PyxLinkStateMachine& PyxContextStreamChannelHost::linkStateMachine() {
  return context_.linkStateMachine();
}

bool PyxContextStreamChannelHost::isSyncDecoupled() {
  return context_.sessionConfig().isSyncDecoupled();
}

bool PyxContextStreamChannelHost::isPresenceReady() {
  return context_.modules().presenceManager().syncState() == 1;
}

bool PyxContextStreamChannelHost::isStorageEnabled() { return context_.isStorageEnabled(); }

bool PyxContextStreamChannelHost::isChannelStorageEnabled() {
  return context_.isStorageChannelSubscribeEnabled();
}

bool PyxContextStreamChannelHost::isLockEnabled() { return context_.isLockEnabled(); }

bool PyxContextStreamChannelHost::isMultipath() { return context_.sessionConfig().multipath(); }

int64_t PyxContextStreamChannelHost::readParamInt64(const char* key) {
  return commons::readParamInt64(key != nullptr ? key : "", context_.configHandle());
}

std::pair<std::string, int32_t> PyxContextStreamChannelHost::readParamTextNumber(
    const char* key) {
  const commons::HostPort value =
      commons::readParamStringNumberPair(key != nullptr ? key : "", context_.configHandle());
  return {value.host, static_cast<int32_t>(value.port)};
}

std::pair<std::string, std::string> PyxContextStreamChannelHost::readParamTextPair(
    const char* key) {
  return commons::readParamStringPair(key != nullptr ? key : "", context_.configHandle());
}

std::string PyxContextStreamChannelHost::readRemoteConfig(const char* key) {
  return commons::readConfigValue(key != nullptr ? key : "", kAnyConfigType);
}

int PyxContextStreamChannelHost::setParameters(const std::string& json) {
  return context_.setParameters(json);
}

void PyxContextStreamChannelHost::attendPresence(const std::string& channel,
                                                 AttendCompletion completion, bool beQuiet,
                                                 bool withPresence) {
  context_.modules().presenceManager().attendChannel(channel, kStreamChannelType,
                                                     std::move(completion), beQuiet, withPresence);
}

void PyxContextStreamChannelHost::absentPresence(const std::string& channel, bool clearData) {
  context_.modules().presenceManager().absentChannel(channel, kStreamChannelType, clearData);
}

void PyxContextStreamChannelHost::subscribePresence(const std::string& channel) {
  context_.modules().presenceManager().subscribeChannel(channel, kStreamChannelType);
}

void PyxContextStreamChannelHost::unsubscribePresence(const std::string& channel) {
  context_.modules().presenceManager().unsubscribeChannel(channel, kStreamChannelType);
}

void PyxContextStreamChannelHost::setLocksSubscribed(const std::string& channel,
                                                     bool subscribed) {
  PyxLockManager& locks = context_.modules().lockManager();
  if (subscribed) {
    locks.subscribeLocks(channel, kStreamChannelType);
  } else {
    locks.unsubscribeLocks(channel, kStreamChannelType);
  }
}

void PyxContextStreamChannelHost::setChannelMetadataSubscribed(const std::string& channel,
                                                               bool subscribed) {
  PyxStorageImpl& storage = context_.modules().storageImpl();
  if (subscribed) {
    storage.subscribeChannelMetadata(channel, kStreamChannelType);
  } else {
    storage.unsubscribeChannelMetadata(channel, kStreamChannelType);
  }
}

std::unique_ptr<service::IStreamConnection> PyxContextStreamChannelHost::createStreamConnection(
    const service::ConnectionConfiguration& config) {
  return context_.service().createStreamConnection(config);
}

zorva_refptr<rtc::ILocalDataChannel> PyxContextStreamChannelHost::createLocalDataChannel(
    const rtc::DataChannelConfig& config) {
  return context_.service().createLocalDataChannel(config);
}

}  // namespace zorva::pyx
