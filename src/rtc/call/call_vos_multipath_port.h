// The call as a multipath edge client sees it: the call context's values
// for the login (through the classic port's login view), the call's signal
// bank, the controller bridge and the service environment for the link, and
// for the media halves the call manager's audio and message paths, its
// data stream manager and its publish-status sync.
//
// CallVosMultipathClient is the client a call makes for itself: a VosClient2
// that owns its port and its universal-transport factory.
//
// Ownership: the client owns its port; the context, manager and bridge are
// borrowed and outlive every client of the call.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_VOS_MULTIPATH_PORT_H
#define ZP_RTC_CALL_CALL_VOS_MULTIPATH_PORT_H

#include <functional>
#include <memory>
#include <string>

#include "rtc/call/call_vos_classic_port.h"
#include "rtc/signaling/vos_client2.h"

namespace zorva::rtc {

class CallContext;
class CallManager;
class CallVosBridge;

// What a multipath client takes from the machine; each empty function gives
// nothing (no factory: the client cannot open a session).
struct VosMultipathEnvironment {
  std::function<std::unique_ptr<VosNytFactory>()> makeFactory;
  std::function<bool()> cryptoAvailable;
  std::function<bool()> ignoreCertificate;
};

// The service environment's transport facility, platform shim and flags.
VosMultipathEnvironment defaultVosMultipathEnvironment();

class CallVosMultipathPort final : public VosClient2CallPort {
 public:
  CallVosMultipathPort(CallContext& context, CallManager& manager, CallVosBridge& bridge,
                       VosClassicEnvironment classicEnv, VosMultipathEnvironment env);
  ~CallVosMultipathPort() override;
  CallVosMultipathPort(const CallVosMultipathPort&) = delete;
  CallVosMultipathPort& operator=(const CallVosMultipathPort&) = delete;

  // The parts of a client over this port: its media halves feed the call.
  VosClient2::Parts clientParts(VosNytFactory* factory);

  // ---- VosClient2CallPort
  VosLoginCallView& loginView() override;
  VosControlCallPort& controlPort() override;
  CallSignals& signals() override;
  int64_t parameterStore() const override;
  std::string logTag() const override;
  int32_t linkStatus() const override;
  void setLinkStatus(int32_t status) override;
  int32_t clientRole() const override;
  bool inCall() const override;
  uint32_t elapsedSinceJoinMs() const override;
  bool firstJoin() const override;
  int networkKind(const ip::sockaddr_t& server) override;
  bool cryptoAvailable() const override;
  bool ignoreCertificate() const override;
  bool isVosZeroRttEnabled() const override;
  int proxyType() const override;
  bool localApMode() const override;
  // The local access point's verification name, which its edges' proofs
  // are checked against in local access-point mode.
  std::string apServerHost() const override;
  bool hasPriorityServers() const override;
  void updateWanIp(const std::string& address) override;
  bool isRefreshNeeded() override;
  void heavyReconnectForMultiIp() override;
  CapabilitySetManager* capabilityManager() override;
  // The call manager registers the account a stream description names.
  void remoteUserSeen(uint32_t uid, const std::string& account) override;
  // The call context's MTU controller.
  void setProbedMtu(uint32_t mtu) override;
  // The call statistics' uplink audio bytes.
  void countAudioSent(const SAudioPacket& packet) override;
  // The process's time synchroniser.
  void updateJumpBaseline() override;
  bool timeSynced() const override;
  void timeSyncSample(uint64_t originSend, uint64_t serverReceive, uint64_t localReceive) override;
  std::unique_ptr<CallTimer> createTimer(std::function<void()> callback, uint32_t intervalMs) override;

 private:
  class Control;
  class Media;

  CallContext& context_;
  CallManager& manager_;
  CallVosBridge& bridge_;
  VosMultipathEnvironment env_;
  CallVosClassicPort login_;
  std::unique_ptr<Control> control_;
  std::unique_ptr<Media> media_;
};

// Declared before the client base: the port and the factory are made first
// and go last.
struct CallVosMultipathParts {
  std::unique_ptr<CallVosMultipathPort> port;
  std::unique_ptr<VosNytFactory> factory;
};

class CallVosMultipathClient final : private CallVosMultipathParts, public VosClient2 {
 public:
  CallVosMultipathClient(CallVosMultipathParts parts, uint32_t channelIndex, std::function<void()> activity);
  ~CallVosMultipathClient() override;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_VOS_MULTIPATH_PORT_H
