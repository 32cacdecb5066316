// The hub of one messaging client: it owns every messaging module (events
// notifier, configuration directory, request tracker, session configuration,
// link state machine, encryptor, log uploader, channel and message modules),
// holds the identity and token of the client, and points at the session
// while one is attached.
//
// Modules reached through the interfaces of pyx_context_ports.h may be
// stand-ins until they exist: without a service environment the session
// answers every login as not ready, and the channel manager keeps
// message-channel joins locally, without asking the service. Either way each
// request still gets its one answer.
//
// Thread: built, used and destroyed on the main queue. current() may be read
// from any thread (the pointer is atomic); what it points to only on the
// main queue.
#ifndef ZP_PYX_CORE_PYX_CONTEXT_H
#define ZP_PYX_CORE_PYX_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pyx/core/link_state_machine.h"
#include "pyx/core/log_uploader.h"
#include "pyx/core/pyx_signals.h"
#include "zorva/pyx_config.h"

namespace commons {
class packet;
}
namespace zorva::ap {
class AccessPointManager;
}

namespace zorva::pyx {

class IPyxChannelManager;
class IPyxMessageSender;
class IPyxServiceBinding;
class IPyxSession;
class IPyxStorage;
class IPyxLock;
class IPyxPresence;
class IPyxHistory;
class PyxContextModules;
class PyxEventNotifier;
class PyxHistoryImpl;
class PyxMessageEncryptor;
class PyxReporter;
class PyxRequestTracker;
class PyxSessionConfig;

// The version texts of the messaging client.
const char* getSdkVersionString();
const char* getBuildNumberString();

// Prefix of each context's configuration directory.
inline constexpr char kPyxContextConfigPrefix[] = "/uw/pyx/config/PyxContext-";

class PyxContext final : public IPyxLinkStateHost, public IPyxLogUploadHost {
 public:
  // `service` must outlive the context. The configuration is copied (texts
  // included); its event handler must outlive the context.
  PyxContext(IPyxServiceBinding& service, const PyxConfig& config);
  ~PyxContext() override;
  PyxContext(const PyxContext&) = delete;
  PyxContext& operator=(const PyxContext&) = delete;

  // The context made last and not yet destroyed; null when none.
  static PyxContext* current();

  // 0; -10005 for a token shorter than 32 characters; -10016 for a token of
  // another app. Null or "" while no token is set selects the app id.
  int updateToken(const char* token);
  // The token in use, or the app id when none is set.
  std::string effectiveAppId() const;
  // An empty ticket changes nothing.
  void setTicket(const std::string& ticket);
  const std::string& getTicket() const { return ticket_; }
  // Non-null: links ready. Null: links down and the token cleared.
  void attachSession(IPyxSession* session);
  IPyxSession* session() const { return session_; }
  // True from login to logout: a session is attached, whether or not one of
  // its links is up right now.
  bool isLoggedIn() const { return linksReady_; }
  // Registers the owned protocol modules with a session the client made.
  void registerSessionModules(IPyxSession& session);
  // The modules' packets out on the attached session's ready links; nothing
  // without a session or a ready link.
  void sendSessionPacket(const ::commons::packet& packet);
  // True while a session is attached and at least one of its links is ready.
  bool hasReadyLink() const;
  // 0 without a session.
  int64_t getServerTimeMs();
  // 0, or -10014 for text that is not JSON, an empty object, or an object
  // whose last member is not a registered key (earlier members are kept).
  int setParameters(const std::string& json);
  void setLogFilter(uint32_t filter);
  void setStorageSwitches(bool storage, bool channelSubscribe, bool userSubscribe);
  void setLockSwitch(bool enabled) { lockEnabled_ = enabled; }
  void setHistorySwitch(bool enabled) { historyEnabled_ = enabled; }
  void setLoginWithConfig(bool value) { loginWithConfig_ = value; }
  bool isStorageEnabled() const { return !loginWithConfig_ || storageEnabled_; }
  bool isStorageChannelSubscribeEnabled() const {
    return !loginWithConfig_ || storageChannelSubscribeEnabled_;
  }
  bool isStorageUserSubscribeEnabled() const {
    return !loginWithConfig_ || storageUserSubscribeEnabled_;
  }
  bool isLockEnabled() const { return !loginWithConfig_ || lockEnabled_; }
  bool isHistoryEnabled() const { return !loginWithConfig_ || historyEnabled_; }
  // Draws a new instance id, uniform in [2^32, 2^64-1].
  void renewInstanceId();
  uint64_t instanceId() const { return instanceId_; }
  // The vendor id an edge answer carried; 0 until one did.
  uint32_t vid() const { return vid_; }
  void setVid(uint32_t vid) { vid_ = vid; }
  void setProxyConfig(const PyxProxyConfig& proxy);
  void setPrivateConfig(const PyxPrivateConfig& config);

  // ---- accessors ----
  const std::string& token() const { return token_; }
  int32_t privateServiceType() const { return serviceType_; }
  int32_t proxyType() const { return proxyType_; }
  int32_t encryptionMode() const { return encryptionMode_; }
  int32_t areaCode() const { return areaCode_; }
  int64_t configHandle() const override { return configHandle_; }
  PyxEventNotifier& notifier() { return *notifier_; }
  PyxLinkStateMachine& linkStateMachine() { return *linkStateMachine_; }
  PyxRequestTracker& requestTracker() { return *requestTracker_; }
  PyxSessionConfig& sessionConfig() { return *sessionConfig_; }
  PyxMessageEncryptor& encryptor() { return *encryptor_; }
  PyxLogUploader& logUploader() { return *logUploader_; }
  IPyxChannelManager* channelManager() { return channelManager_.get(); }
  // The message manager, or the sender a test installed in its place.
  IPyxMessageSender& messageSender();
  IPyxServiceBinding& service() { return service_; }
  // The access-point stack of this client's sessions; null without a
  // service environment that can make access-point transports.
  ap::AccessPointManager* apManager() { return apManager_.get(); }
  PyxContextModules& modules() { return *modules_; }
  // The event reporter; null only while the context is being destroyed.
  PyxReporter* reporter() { return reporter_.get(); }
  PyxHistoryImpl& historyReader();
  IPyxStorage* getStorage();
  IPyxLock* getLock();
  IPyxHistory* getHistory();
  // The presence interface; owned by the context.
  IPyxPresence* getPresence();

  // Removes the configured event handler from the notifier: nothing queued
  // for it reaches it afterwards. Any thread; from inside one of its own
  // callbacks too, where it does not wait for that callback to end.
  void detachEventHandler();

  // The context's signal bank; main queue.
  PyxContextSignals& signals() { return *signals_; }

  // ---- IPyxLinkStateHost ----
  PyxEventNotifier* eventNotifier() override { return notifier_.get(); }
  uint64_t getServerTime() override;
  std::vector<std::string> messageChannelNames() override;
  void emitLinkStateChange(const PyxLinkStateChange& change) override;

  // ---- IPyxLogUploadHost ----
  std::string appId() const override { return appId_; }
  std::string userId() const override { return userId_; }
  std::string installId() const override;
  uint32_t vendorId() const override { return vid_; }

 private:
  void makeApManager();

  // Made first and destroyed last: every module may emit until it is gone.
  std::unique_ptr<PyxContextSignals> signals_;

  // Fixed after construction.
  IPyxServiceBinding& service_;
  const std::string appId_;
  const std::string userId_;
  const int32_t encryptionMode_;
  const int32_t areaCode_;
  IPyxEventHandler* const eventHandler_;
  std::string configPath_;
  int64_t configHandle_ = 0;

  // Main queue only.
  std::string token_;
  std::string ticket_;
  uint64_t instanceId_ = 0;
  uint32_t vid_ = 0;
  int32_t proxyType_ = 0;
  int32_t serviceType_ = 0;
  bool linksReady_ = false;
  // Switched on the main queue by the login answer, read on the
  // application's threads by the storage, lock and history calls.
  std::atomic<bool> loginWithConfig_{true};
  std::atomic<bool> storageEnabled_{false};
  std::atomic<bool> storageChannelSubscribeEnabled_{false};
  std::atomic<bool> storageUserSubscribeEnabled_{false};
  std::atomic<bool> lockEnabled_{false};
  std::atomic<bool> historyEnabled_{false};
  IPyxSession* session_ = nullptr;

  std::unique_ptr<ap::AccessPointManager> apManager_;
  // Owned modules, in construction order.
  std::unique_ptr<IPyxChannelManager> channelManager_;
  std::unique_ptr<PyxEventNotifier> notifier_;
  std::unique_ptr<IPyxMessageSender> messageSender_;
  std::unique_ptr<PyxLogUploader> logUploader_;
  std::unique_ptr<PyxMessageEncryptor> encryptor_;
  std::unique_ptr<PyxRequestTracker> requestTracker_;
  std::unique_ptr<PyxSessionConfig> sessionConfig_;
  std::unique_ptr<PyxLinkStateMachine> linkStateMachine_;
  // Hears the signals of every module below; gone first.
  std::unique_ptr<PyxReporter> reporter_;
  // Made last: the modules borrow the notifier, tracker and encryptor.
  std::unique_ptr<PyxContextModules> modules_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_CONTEXT_H
