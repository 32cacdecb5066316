// The protocol modules the messaging context owns (message manager, lock
// manager, metadata manager) and the application interfaces built on them
// (lock, storage, history), together with the host object through which they
// reach the context and its session.
//
// Thread: built and destroyed on the main queue, with the context. The
// application interfaces may be called on any thread; they hop to the main
// queue themselves. isLoggedIn() may be read from any thread.
#ifndef ZP_PYX_CORE_PYX_CONTEXT_MODULES_H
#define ZP_PYX_CORE_PYX_CONTEXT_MODULES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/signal.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/lock/lock_ports.h"
#include "pyx/message/message_history.h"
#include "pyx/message/message_sender.h"
#include "pyx/storage/metadata_manager.h"
#include "pyx/storage/storage_impl.h"

namespace zorva::pyx {

class IPyxLock;
class IPyxPresence;
class IPyxStorage;
class PyxContext;
class PyxLockImpl;
class PyxLockManager;
class PyxPresenceImpl;
class PyxPresenceManager;

class PyxContextModules final : public IPyxMessageHost,
                                public IPyxLockHost,
                                public IPyxMetadataHost,
                                public IPyxStorageHost,
                                public IPyxHistoryHost,
                                public IPyxPacketSender,
                                public base::SignalReceiver {
 public:
  // `context` must outlive this object; its notifier, request tracker,
  // encryptor and configuration directory must already exist.
  // `presenceTimeout`: seconds, clamped by the presence manager.
  explicit PyxContextModules(PyxContext& context, uint32_t presenceTimeout = 0);
  ~PyxContextModules() override;
  PyxContextModules(const PyxContextModules&) = delete;
  PyxContextModules& operator=(const PyxContextModules&) = delete;

  // Registers metadata, lock, message, presence manager and presence
  // interface modules, in that order,
  // with a new session. The modules must outlive `session` (they do: the client deletes
  // its session before the context).
  void registerWith(IPyxSession& session);
  // The context's session was attached (true) or detached.
  void setLoggedIn(bool loggedIn) { loggedIn_.store(loggedIn); }

  PyxMessageManager& messageManager() { return *messageManager_; }
  PyxLockManager& lockManager() { return *lockManager_; }
  PyxMetadataManager& metadataManager() { return *metadataManager_; }
  PyxPresenceManager& presenceManager() { return *presenceManager_; }
  IPyxPresence* presence();
  IPyxLock* lock();
  IPyxStorage* storage();
  PyxStorageImpl& storageImpl() { return *storageImpl_; }
  PyxHistoryImpl& history() { return *history_; }

  // ---- shared by several hosts ----
  std::string localUserId() const override;
  uint64_t instanceId() const override;
  uint64_t getServerTime() override;
  int64_t readParamInt64(const char* key) override;
  PyxEventNotifier& notifier() override;
  void sendPacket(const PyxPacket& packet) override;

  // ---- IPyxMessageHost ----
  bool isSessionAttached() const override;
  bool isHistoryEnabled() const override;
  PyxRequestTracker& requestTracker() override;
  bool isChannelJoined(const std::string& channel) override;
  int32_t encryptionMode() const override;
  PyxMessageEncryptor& encryptor() override;
  int64_t messageParameterHandle() const override;
  // The modules' reports go out on the context's signals.
  void onMessageSent(const PyxMessage& message) override;
  void onPublishResultSignal(const PyxMessageKey& key, int32_t code,
                             const std::string& target) override;
  report::pyx::PyxMessageCounter* messageCounter() override;

  // ---- IPyxLockHost ----
  bool isLockEnabled() const override;
  void onLockReleaseReport(const LockOperationReport& report) override;
  void onLockAcquireReport(const LockOperationReport& report) override;
  void onLockUpdateReport(const LockUpdateReport& report) override;
  void onLockRevokeReport(const LockRevokeReport& report) override;

  // ---- IPyxStorageHost ----
  bool isLoggedIn() const override { return loggedIn_.load(); }
  bool isStorageEnabled() const override;
  bool isStorageUserSubscribeEnabled() const override;
  int64_t metadataLengthLimit() override;

  // ---- IPyxMetadataHost ----
  void onStorageOperationReport(const PyxStorageOperationReport& report) override;
  void onStorageSubscribeReport(const PyxStorageSubscribeReport& report) override;

  // ---- IPyxHistoryHost ----
  uint32_t historyCountLimit() override;
  int32_t getHistoryMessages(const PyxHistoryQuery& query) override;

 private:
  class LockModule;
  class MetadataModule;

  PyxContext& context_;
  std::atomic<bool> loggedIn_{false};
  // Destroyed in reverse: the interfaces before the managers they call.
  std::unique_ptr<PyxMessageManager> messageManager_;
  std::unique_ptr<PyxLockManager> lockManager_;
  std::unique_ptr<PyxMetadataManager> metadataManager_;
  std::unique_ptr<LockModule> lockModule_;
  std::unique_ptr<MetadataModule> metadataModule_;
  std::unique_ptr<PyxLockImpl> lockImpl_;
  std::unique_ptr<PyxStorageImpl> storageImpl_;
  std::unique_ptr<PyxHistoryImpl> history_;
  std::unique_ptr<PyxPresenceManager> presenceManager_;
  std::unique_ptr<PyxPresenceImpl> presenceImpl_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_CONTEXT_MODULES_H
