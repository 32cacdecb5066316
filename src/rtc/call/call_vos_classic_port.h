// The call as a classic edge client sees it: the call context's values for
// the login, the call's signal bank, the call manager and the controller
// bridge for the link's events, and the service environment for the
// transport and the login's process facts.
//
// Ownership: the classic client it serves owns it; the context, manager and
// bridge are borrowed and outlive every client of the call.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_VOS_CLASSIC_PORT_H
#define ZP_RTC_CALL_CALL_VOS_CLASSIC_PORT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/signaling/vos_classic_client.h"

namespace zorva::rtc {

class CallContext;
class CallManager;
class CallVosBridge;

// The process facts the login carries; each empty function gives nothing.
struct VosClassicEnvironment {
  std::function<transport::TransportPtr(transport::INetworkTransportObserver*)> createUdpTransport;
  std::function<std::string()> systemInfo;
  std::function<std::string()> localAddress;
  std::function<std::string()> appConfigText;
  std::function<std::string()> processSessionId;
  std::function<int()> proxyType;
};

// The service environment's transport facility and texts.
VosClassicEnvironment defaultVosClassicEnvironment();

class CallVosClassicPort final : public VosClassicCallPort {
 public:
  CallVosClassicPort(CallContext& context, CallManager& manager, CallVosBridge& bridge,
                     VosClassicEnvironment env = defaultVosClassicEnvironment());
  ~CallVosClassicPort() override;
  CallVosClassicPort(const CallVosClassicPort&) = delete;
  CallVosClassicPort& operator=(const CallVosClassicPort&) = delete;

  // ---- VosLoginCallView
  const char* logTag() const override;
  int32_t linkStatus() const override;
  uint32_t cid() const override;
  uint32_t localUid() const override;
  int32_t clientRole() const override;
  int32_t channelProfile() const override;
  int32_t audioScenario() const override;
  int32_t networkType() const override;
  bool userAccountMode() const override;
  bool suaSwitch() const override;
  uint32_t instantAudioPeriod() const override;
  std::string callId() const override;
  std::string channelName() const override;
  std::string info() const override;
  std::string token() const override;
  std::string edgeLookupText() const override;
  std::string localUserAccount() const override;
  std::string accountRegistrationText() const override;
  std::optional<std::string> capabilityText() const override;
  int64_t parameterStore() const override;
  uint32_t subscribeFlags() const override;
  void requestSelfAudioSubscription(uint32_t uid) override;
  std::string systemInfo() const override;
  std::string localAddress() const override;
  std::string appConfigText() const override;
  std::string processSessionId() const override;
  int proxyType() const override;

  // ---- VosLinkStatsPort
  CallSignals* callSignals() override;
  // To the call manager, which hands it to the call's media-control sink.
  void onUserStatsList(const protocol::VosUserStatsList& list) override;

  // ---- VosClassicCallPort
  void setLinkStatus(int32_t status) override;
  bool inCall() const override;
  bool hasVosList() const override;
  uint32_t elapsedSinceJoinMs() const override;
  bool firstJoin() const override;
  int networkKind(const ip::sockaddr_t& server) override;
  void emitVosEvent(const VosEventData& event) override;
  void emitTokenExpired(bool expired) override;
  transport::TransportPtr createUdpTransport(transport::INetworkTransportObserver* o) override;
  void updateWanIp(const std::string& address) override;
  bool isRefreshNeeded() override;
  void heavyReconnectForMultiIp() override;
  CapabilitySetManager* capabilityManager() override;
  void watchSubscriptions(SubscriptionObserver* observer) override;
  uint32_t uidForAccount(const std::string& account) override;
  void takeGrantedRole(int32_t role) override;
  void postEngineError(int code) override;
  void setToken(const std::string& token) override;
  void applyServerParameters(const std::string& json) override;
  VosMediaCallPort* mediaCallPort() override;

 private:
  CallContext& context_;
  CallManager& manager_;
  CallVosBridge& bridge_;
  VosClassicEnvironment env_;
  // Lent to the subscription manager, which holds it weakly.
  std::shared_ptr<SubscriptionObserver> forwarder_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_VOS_CLASSIC_PORT_H
