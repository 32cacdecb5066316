// The logged-in connection of one messaging client: asks the access points
// for edge servers (through its PyxSessionApExchange), lets its link
// controller log one or two link environments in, turns their results into
// the service's link state, the application's login result and
// connection-state events, sends the modules' packets over every logged-in
// link and offers the links' unhandled packets to the modules.
//
// Sending for the modules: sendPacket() puts a service-410 packet on every
// logged-in link environment (nothing when none is); isLinkReady() tells
// whether any is.
//
// Thread: main queue only. logout() blocks the main queue for 100 ms.
#ifndef ZP_PYX_LINK_PYX_SESSION_H
#define ZP_PYX_LINK_PYX_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "base/signal.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/link/link_controller.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/link_transport.h"
#include "pyx/link/session_ap_exchange.h"
#include "sync/sync_interfaces.h"

namespace transport {
class TransportFacility;
}

namespace zorva::ap {
class AccessPointManager;
class ApBase;
struct ApServerConfig;
class ServiceEnvironment;
}  // namespace zorva::ap

namespace zorva::commons {
class JsonValue;
}

namespace zorva::pyx {

class PyxContext;

// PyxConnectionState values.
inline constexpr int32_t kPyxConnDisconnected = 1;
inline constexpr int32_t kPyxConnConnecting = 2;
inline constexpr int32_t kPyxConnConnected = 3;
inline constexpr int32_t kPyxConnReconnecting = 4;
inline constexpr int32_t kPyxConnFailed = 5;

// What the session takes from the service environment. With `useGiven`
// false every member is taken from the process's service environment (its
// transport facility, and a client of the context's access-point stack);
// otherwise the members are used as given, nulls included. A null member
// leaves that part out: no environment, no network-change or local
// access-point follow-up, no server list, no remote-configuration fetch; no
// facility, no links; no manager, no server list and no local access-point
// client; no client, no access-point requests.
struct PyxSessionServices {
  ap::ServiceEnvironment* environment = nullptr;
  ::transport::TransportFacility* facility = nullptr;
  ap::AccessPointManager* apManager = nullptr;
  ap::ApClientPtr apClient;
  bool useGiven = false;
};

class PyxSession final : public base::SignalReceiver,
                         public IPyxSession,
                         public IPyxSessionApHost,
                         public IPyxLinkControllerHost,
                         public IPyxLinkEnvHost,
                         public IPyxLinkTransportContext {
 public:
  static constexpr uint32_t kWatchSyncMs = 5000;
  static constexpr uint32_t kLogoutPauseMs = 100;
  static constexpr int32_t kLoginSuperseded = -10023;
  static constexpr int32_t kSyncNotReady = -13001;

  // `context` must outlive the session. Answers `requestId` exactly once.
  PyxSession(PyxContext& context, uint64_t requestId, PyxSessionServices services = {});
  ~PyxSession() override;
  PyxSession(const PyxSession&) = delete;
  PyxSession& operator=(const PyxSession&) = delete;

  // ---- for the modules ----
  // Sends on every logged-in link environment, in index order; nothing when
  // none is logged in (callers rely on their own timeouts).
  void sendPacket(const ::commons::packet& packet);
  bool isLinkReady() const;
  uint64_t elapsedMs() override;
  uint64_t serverTime() const;
  void onSyncDatabaseStatus(bool ready) override;
  // Document-sync bytes through the sync link; -11027 when not sent.
  int sendSync(const uint8_t* data, size_t length);
  // The byte link of the document-sync client: its bytes go out through
  // the link environment holding the sync role; the session tells the
  // observer of the sync link's start (connect result 1), of its loss
  // (disconnected) and hands it every sync frame received.
  base::ISyncTransport* syncTransport() override { return &syncLink_; }
  base::ISyncTransportObserver* syncObserverForTest() const { return syncObserver_; }

  int32_t connectionStateValue() const { return connectionState_; }
  const std::string& sessionId() const { return sessionId_; }
  PyxLinkController* linkController() { return linkController_.get(); }
  PyxSessionApExchange& apExchange() { return *apExchange_; }
  bool watchSyncArmedForTest() const { return watchSyncTimer_ != nullptr; }
  bool syncReadyForTest() const { return syncReady_; }
  ap::ApBase* apBaseForTest() const { return apBase_.get(); }

  // ---- IPyxSession ----
  void registerModule(IPyxModule* module) override;
  void login() override;
  void relogin(uint64_t requestId) override;
  void renewToken(const std::string& token) override;
  void logout() override;
  int64_t getServerTime() override { return static_cast<int64_t>(serverTime()); }
  std::string reportSessionId() const override { return sessionId_; }
  int64_t reportElapsedMs() override { return static_cast<int64_t>(elapsedMs()); }

  // ---- IPyxLinkControllerHost ----
  void onLoginRegistrarSuccess() override;
  void onLoginRegistrarFailed(int32_t error) override;
  void onLinksReconnecting() override;
  void onLinksDisconnected(uint8_t operation, uint8_t reason) override;
  void onLinksSuspended() override;
  void onLinkAbort(uint32_t serverCode) override;
  void startSync() override;
  void notifySyncAbort() override;
  void refetchEdgeAddresses() override;
  bool isLoginStrategyAborted() override { return loginStrategyState_ == 3; }
  void abortLoginStrategy() override { loginStrategyState_ = 3; }
  bool isServiceConnected() override;

  // ---- IPyxLinkEnvHost ----
  IPyxLinkTransportContext& transportContext() override { return *this; }
  PyxSessionConfig& sessionConfig() override;
  int64_t parameterHandle() override;
  uint64_t instanceId() override;
  std::string userId() override;
  void setLoginWithConfig(bool value) override;
  void applyConsoleConfig(uint32_t occupancy, uint32_t interval, bool storage,
                          bool channelSubscribe, bool userSubscribe, bool lock,
                          bool history) override;
  int32_t connectionState() override { return connectionState_; }
  void updateServerTime(uint64_t serverTs) override;
  void onTicketWillExpire(const std::string& ticket) override;
  void onRenewTicketResult(int32_t code, uint64_t seq) override;
  bool dispatchPacket(::commons::unpacker& up, uint16_t service, uint16_t uri, uint8_t envIndex,
                      const std::string& source) override;
  void onRawData(const uint8_t* data, size_t length, uint8_t envIndex,
                 const ip::sockaddr_t& source) override;
  void onLinkEvent(const PyxLinkEvent& event) override;
  void onLoginTimeoutEvent(const PyxLinkEvent& event) override;
  void onLinkDown(uint8_t envIndex, const ip::sockaddr_t& address) override;
  void onKeepAliveTimeout(uint8_t envIndex, const ip::sockaddr_t& address) override;
  void onKickedOut(uint8_t envIndex, uint32_t code, const ip::sockaddr_t& address) override;
  void onSyncAbort(uint8_t envIndex, const ip::sockaddr_t& source) override;
  void onSyncKeepAlive() override;
  void onLinkReport(const PyxLinkReport& report) override;
  void onLoginRequest(const std::string& destination, uint64_t seq, uint8_t envIndex) override;

  // ---- IPyxLinkTransportContext ----
  ::transport::TransportFacility* linkTransportFacility() override { return facility_; }
  uint32_t linkHeartbeatInterval() override;
  int64_t linkParameterHandle() override { return parameterHandle(); }

  // ---- IPyxSessionApHost ----
  std::string apUserId() override;
  std::string apConfiguredAppId() override;
  std::string apEffectiveAppId() override;
  std::string apAreaName() override;
  std::string apSessionId() override { return sessionId_; }
  int64_t apParameterHandle() override { return parameterHandle(); }
  int applyContextParameters(const std::string& json) override;
  bool isLinkEncryption() override;
  bool isLocalApConfigInUse() override;
  uint32_t contextVid() override;
  void storeVid(uint32_t vid) override;
  void storeTicket(const std::string& ticket) override;
  void initializeApList(bool force) override;
  ap::ApClientPtr createLocalApClient() override;
  void applyLocalApEncryption(ap::IAccessPointClient& client,
                              const std::string& verifyDomain) override;
  void emitEdgeRequest(int32_t tick) override;
  void emitApResponse(const PyxApResponseRecord& record) override;
  void emitRenewToken(const std::string& appId) override;
  void emitRenewTicket(const std::string& appId, int32_t code) override;
  PyxLinkState serviceLinkState() override;
  void onApServers(const PyxApResponseRecord& record) override;
  void renewLinkTicket(const std::string& ticket) override;
  void stopLoginTimers() override;
  void shutdownLinks() override;
  void changeLinkState(PyxLinkState state, uint8_t operation, uint8_t reason) override;
  void startLoginCheck() override;

 private:
  // The session's ISyncTransport face: its own two operations do nothing.
  class SyncLink final : public base::ISyncTransport {
   public:
    explicit SyncLink(PyxSession& session) : session_(session) {}
    void startSync() override {}
    void notifySyncAbort() override {}
    void send(const void* data, size_t len) override;
    void setObserver(base::ISyncTransportObserver* observer) override;

   private:
    PyxSession& session_;
  };

  void rebuildSessionId();
  void newLinkController();
  void onLoginSuccess();
  void onWatchSyncTimeout();
  void setConnectionState(int32_t state, int32_t reason);
  void answerPendingLogin(int32_t code);
  void connectEnvironmentSignals();
  void onLocalApConfigChanged(const ap::ApServerConfig& config, const commons::JsonValue& advanced);
  void fetchRemoteConfig();

  // Fixed after construction.
  PyxContext& context_;
  const uint64_t createdAtMs_;
  ap::ServiceEnvironment* environment_ = nullptr;
  ::transport::TransportFacility* facility_ = nullptr;
  ap::AccessPointManager* apManager_ = nullptr;
  ap::ApClientPtr apClient_;

  // Main queue only.
  std::string sessionId_;
  uint64_t connectionStateChangedMs_ = 0;
  uint64_t serverTs_ = 0;
  uint64_t serverTsTickMs_ = 0;
  bool syncReady_ = false;
  int32_t connectionState_ = kPyxConnDisconnected;
  int32_t loginStrategyState_ = 2;
  std::vector<IPyxModule*> modules_;
  std::string expiringTicket_;
  uint64_t pendingLoginRequestId_ = 0;
  uint64_t lastRenewTicketSeq_ = 0;
  std::unique_ptr<base::XpalTimer> watchSyncTimer_;
  bool watchSyncFired_ = false;
  std::unique_ptr<ap::ApBase> apBase_;
  std::unique_ptr<PyxSessionApExchange> apExchange_;
  std::unique_ptr<PyxLinkController> linkController_;
  // Not owned; set by the sync client's owner, null when none listens.
  base::ISyncTransportObserver* syncObserver_ = nullptr;
  SyncLink syncLink_{*this};
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_PYX_SESSION_H
