#include "pyx/core/pyx_context_modules.h"

#include <algorithm>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_reporter.h"
#include "pyx/core/pyx_signals.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_packet.h"
#include "pyx/lock/lock_impl.h"
#include "pyx/lock/lock_manager.h"
#include "pyx/presence/presence_impl.h"
#include "pyx/presence/presence_manager.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {
namespace {

// A key of the global configuration layer wins over the context's own value.
int32_t readGlobalFirst(const commons::ConfigKey<int>& key, int64_t handle) {
  if (auto global = commons::getConfigInt32(key.key())) return *global;
  return key.read(handle);
}

}  // namespace

// The lock manager as a session module: it sends through the context's
// packet sender while a session runs.
class PyxContextModules::LockModule final : public IPyxModule {
 public:
  LockModule(PyxLockManager& manager, IPyxPacketSender& sender)
      : manager_(manager), sender_(sender) {}
  void onSessionStart() override { manager_.onSessionStart(&sender_); }
  void onSessionStop(uint8_t& flags) override { manager_.onSessionStop(flags); }
  bool onPacket(::commons::unpacker& packet, uint16_t serviceId, uint16_t uri, int,
                const std::string&) override {
    return serviceId == kPyxService && manager_.onPacket(packet, uri);
  }

 private:
  PyxLockManager& manager_;
  IPyxPacketSender& sender_;
};

class PyxContextModules::MetadataModule final : public IPyxModule {
 public:
  MetadataModule(PyxMetadataManager& manager, IPyxPacketSender& sender)
      : manager_(manager), sender_(sender) {}
  void onSessionStart() override { manager_.onSessionStart(&sender_); }
  void onSessionStop(uint8_t&) override { manager_.onSessionStop(); }
  bool onPacket(::commons::unpacker& packet, uint16_t serviceId, uint16_t uri, int linkIndex,
                const std::string&) override {
    return serviceId == kPyxService && manager_.onPacket(packet, uri, linkIndex);
  }

 private:
  PyxMetadataManager& manager_;
  IPyxPacketSender& sender_;
};

PyxContextModules::PyxContextModules(PyxContext& context, uint32_t presenceTimeout)
    : context_(context) {
  messageManager_ = std::make_unique<PyxMessageManager>(
      *this, PyxMessageSettings::fromConfig(context_.configHandle()));
  lockManager_ =
      std::make_unique<PyxLockManager>(*this, context_.notifier(), context_.requestTracker());
  metadataManager_ = std::make_unique<PyxMetadataManager>(*this, context_.notifier(),
                                                          context_.requestTracker(), *lockManager_);
  lockModule_ = std::make_unique<LockModule>(*lockManager_, *this);
  metadataModule_ = std::make_unique<MetadataModule>(*metadataManager_, *this);
  lockImpl_ = std::make_unique<PyxLockImpl>(*this, *lockManager_, context_.notifier());
  storageImpl_ =
      std::make_unique<PyxStorageImpl>(*this, metadataManager_.get(), context_.notifier());
  history_ = std::make_unique<PyxHistoryImpl>(*this, PyxQpsLimiter::instance());
  presenceManager_ = std::make_unique<PyxPresenceManager>(context_, presenceTimeout);
  presenceImpl_ = std::make_unique<PyxPresenceImpl>(context_);
  // The presence manager's creates and queries go out on the context's
  // signals, where the event reporter hears them.
  presenceManager_->setAttendObserver([this](const PresenceAttendRecord& attend) {
    context_.signals().presenceSnapshot.emit(
        PyxPresenceSnapshotEvent{attend.channelName, attend.channelType, attend.elapsedMs});
  });
  presenceManager_->setOperationObserver([this](const PresenceOpRecord& op) {
    PyxPresenceOperationEvent event;
    event.target = op.channel;
    event.subtarget = op.userId;
    event.requestTs = op.startMs;
    event.replyTs = op.endMs;
    event.eventType = op.opName;
    event.code = op.errorCode;
    event.seq = static_cast<int64_t>(op.requestId);
    context_.signals().presenceOperation.emit(event);
  });
  // A server rejection (kick-out, token expiry) aborts the links and stops
  // every request's timeout: what the metadata and lock modules still wait
  // for is answered here, once, instead of never.
  context_.signals().linkState.connect(this, [this](const PyxLinkStateChange& change) {
    if (!change.channel.empty() ||
        change.state != static_cast<int32_t>(PyxLinkState::FAILED) ||
        change.operation != static_cast<int32_t>(PyxLinkOperation::SERVER_REJECT)) {
      return;
    }
    metadataManager_->answerPending(kPyxErrNotLoggedIn);
    lockManager_->answerPending(kPyxErrNotLoggedIn);
  });
  // Messages still waiting for their acknowledgement go out again once the
  // session is connected anew.
  context_.signals().connectionState.connect(
      this, [this](int32_t previous, int32_t state, int32_t unused, int32_t reason) {
        messageManager_->onConnectionStateChanged(previous, state, unused, reason);
      });
}

PyxContextModules::~PyxContextModules() {
  disconnectAllSignals();
  presenceImpl_.reset();
  presenceManager_.reset();
  history_.reset();
  storageImpl_.reset();
  lockImpl_.reset();
  metadataModule_.reset();
  lockModule_.reset();
  metadataManager_.reset();
  lockManager_.reset();
  messageManager_.reset();
}

void PyxContextModules::registerWith(IPyxSession& session) {
  session.registerModule(metadataModule_.get());
  session.registerModule(lockModule_.get());
  session.registerModule(messageManager_.get());
  session.registerModule(presenceManager_.get());
  session.registerModule(presenceImpl_.get());
}

IPyxPresence* PyxContextModules::presence() { return presenceImpl_.get(); }

IPyxLock* PyxContextModules::lock() { return lockImpl_.get(); }
IPyxStorage* PyxContextModules::storage() { return storageImpl_.get(); }

std::string PyxContextModules::localUserId() const { return context_.userId(); }
uint64_t PyxContextModules::instanceId() const { return context_.instanceId(); }
uint64_t PyxContextModules::getServerTime() { return context_.getServerTime(); }

int64_t PyxContextModules::readParamInt64(const char* key) {
  return commons::readParamInt64(key ? key : "", context_.configHandle());
}

PyxEventNotifier& PyxContextModules::notifier() { return context_.notifier(); }
void PyxContextModules::sendPacket(const PyxPacket& packet) { context_.sendSessionPacket(packet); }

report::pyx::PyxMessageCounter* PyxContextModules::messageCounter() {
  PyxReporter* reporter = context_.reporter();
  return reporter ? &reporter->messageCounter() : nullptr;
}

bool PyxContextModules::isSessionAttached() const { return context_.hasReadyLink(); }
bool PyxContextModules::isHistoryEnabled() const { return context_.isHistoryEnabled(); }
PyxRequestTracker& PyxContextModules::requestTracker() { return context_.requestTracker(); }

bool PyxContextModules::isChannelJoined(const std::string& channel) {
  // The channel manager lists the channels the service accepted and
  // presence completed.
  const std::vector<std::string> names = context_.messageChannelNames();
  return std::find(names.begin(), names.end(), channel) != names.end();
}

int32_t PyxContextModules::encryptionMode() const { return context_.encryptionMode(); }
PyxMessageEncryptor& PyxContextModules::encryptor() { return context_.encryptor(); }
int64_t PyxContextModules::messageParameterHandle() const { return context_.configHandle(); }
bool PyxContextModules::isLockEnabled() const { return context_.isLockEnabled(); }
bool PyxContextModules::isStorageEnabled() const { return context_.isStorageEnabled(); }
bool PyxContextModules::isStorageUserSubscribeEnabled() const {
  return context_.isStorageUserSubscribeEnabled();
}

int64_t PyxContextModules::metadataLengthLimit() {
  return readGlobalFirst(config::kMetadataLengthLimit, context_.configHandle());
}

uint32_t PyxContextModules::historyCountLimit() {
  const int32_t limit = readGlobalFirst(config::kHistoryMsgCountLimit, context_.configHandle());
  return limit > 0 ? static_cast<uint32_t>(limit) : 0;
}

int32_t PyxContextModules::getHistoryMessages(const PyxHistoryQuery& query) {
  return messageManager_->getHistoryMessages(query);
}

// ---- reports on the context's signals ----

void PyxContextModules::onMessageSent(const PyxMessage& message) {
  context_.signals().messageSent.emit(message);
}
void PyxContextModules::onPublishResultSignal(const PyxMessageKey& key, int32_t code,
                                              const std::string& target) {
  context_.signals().publishResult.emit(key, code, target);
}
void PyxContextModules::onLockReleaseReport(const LockOperationReport& report) {
  context_.signals().releaseLock.emit(report);
}
void PyxContextModules::onLockAcquireReport(const LockOperationReport& report) {
  context_.signals().acquireLock.emit(report);
}
void PyxContextModules::onLockUpdateReport(const LockUpdateReport& report) {
  context_.signals().updateLock.emit(report);
}
void PyxContextModules::onLockRevokeReport(const LockRevokeReport& report) {
  context_.signals().revokeLock.emit(report);
}
void PyxContextModules::onStorageOperationReport(const PyxStorageOperationReport& report) {
  context_.signals().storageOperation.emit(report);
}
void PyxContextModules::onStorageSubscribeReport(const PyxStorageSubscribeReport& report) {
  context_.signals().storageSubscribe.emit(report);
}

}  // namespace zorva::pyx
