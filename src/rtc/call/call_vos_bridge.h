// The call's real edge-server controller as the call manager owns it: the
// call manager's controller operations on one side, and on the other what
// the controller needs of the call context, the call manager and the
// service environment (its transport facility and domain checker).
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_VOS_BRIDGE_H
#define ZP_RTC_CALL_CALL_VOS_BRIDGE_H

#include <atomic>
#include <memory>
#include <string>

#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_vos_classic_port.h"
#include "rtc/call/call_vos_multipath_port.h"
#include "rtc/call/call_vocs_view.h"
#include "rtc/call/call_vos_controller.h"
#include "rtc/call/call_vos_media_port.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/signaling/harq_uplink.h"
#include "rtc/signaling/vocs_client.h"
#include "rtc/signaling/vos_audio_gate.h"
#include "rtc/signaling/vos_controller.h"
#include "rtc/signaling/vos_media_plane.h"

namespace zorva::rtc {

class CallContext;
class CallManager;

// The configured client-kind switch: true selects the multipath client. The
// same registered call parameter the call statistics and events read, so a
// connection's parameters can turn it on.
inline constexpr const char* kVosMultipathClientKey = kMultipathSwitchName;

class CallVosBridge final : public CallVosController, public VosCallPort, public CallMediaSender {
 public:
  // `context` and `manager` are borrowed and outlive the bridge (the call
  // manager owns it). `hooks.signals`, `transportChanged`, the classic-client
  // factory, the domain checker and the lookup client (a real one over the
  // call context and `lookupEnv`) are filled here when left empty.
  // `classicEnv` serves the classic clients the default factory makes, and
  // with `multipathEnv` the multipath clients of the other default factory.
  // The default lookup client follows the controller's client-kind switch
  // unless `lookupEnv` brings a switch of its own, so that it asks for the
  // service of the client kind the controller makes.
  CallVosBridge(CallContext& context, CallManager& manager, TimedOutFunction timedOut,
                VosController::Hooks hooks,
                VosClassicEnvironment classicEnv = defaultVosClassicEnvironment(),
                VosMultipathEnvironment multipathEnv = defaultVosMultipathEnvironment(),
                VocsEnvironment lookupEnv = defaultVocsEnvironment());
  ~CallVosBridge() override;

  VosController& controller() { return *controller_; }
  // The port a classic client of this call hands its media plane.
  VosMediaCallPort* mediaCallPort() { return &mediaPort_; }

  // ---- CallVosController
  bool anyJoined() override { return controller_->anyJoined(); }
  bool isLocalVosMode() override { return controller_->isLocalApMode(); }
  void sendRelayPacket(const ::commons::packet& packet) override {
    controller_->sendRelayPacket(packet);
  }
  void sendPeerMessage(const VosPeerMessageRequest& message) override {
    controller_->sendPeerMessage(message);
  }
  void sendMediaPacket(const std::string& packet) override { controller_->sendMediaPacket(packet); }
  void onRefreshTicket(const std::string& token) override { controller_->onRefreshTicket(token); }
  void sendUsePyxReq(uint32_t flags) override { controller_->sendUsePyxReq(flags); }
  void changeClientRole() override { controller_->changeClientRole(); }
  void heavyReconnect(int reason) override;
  int16_t minRtt() override { return static_cast<int16_t>(controller_->minRtt()); }
  int countJoinedMediaEnabled() override { return controller_->countJoinedMediaEnabled(); }
  int firstNativeHandle() override { return controller_->firstNativeHandle(); }
  bool isJoinChannelFallback() override { return controller_->isJoinChannelFallback(); }
  void collectClientTransports(base::LeaveSenderList& senders,
                               base::LeaveSenderList& moreSenders) override;
  // DataStreamController
  void sendStreamMessage(DataStreamPacket& packet) override {
    controller_->sendStreamMessage(packet);
  }
  void sendDataStreamState(VosDataStreamState& state) override {
    controller_->sendDataStreamState(state);
  }

  // ---- CallMediaSender
  void sendAudioPacket(SAudioPacket& packet) override { controller_->sendAudioPacket(packet); }
  void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                          const uint16_t* seqs) override {
    controller_->sendAudioRexferReq(a, b, count, seqs);
  }
  void sendBroadcastPacket(RelayPacketRecord& record) override {
    controller_->sendBroadcastRecord(record);
  }
  void sendUnicastPacket(const std::string& payload) override {
    controller_->sendUnicastPayload(payload);
  }
  bool setAudioFrameParams(uint8_t count, uint8_t reduced) override {
    return controller_->setAudioFrameParams(count, reduced) != 0;
  }
  bool getAudioFrameParams(uint8_t& count, uint8_t& reduced) override {
    return controller_->getAudioFrameParams(count, reduced) != 0;
  }
  bool clientKindSwitch() override { return controller_->clientKindSwitch(); }

  // ---- VosCallPort
  const char* logTag() override;
  int64_t parameterStore() override;
  bool uidPending() override;
  uint32_t localUid() override;
  uint32_t callCid() override;
  void setCallCid(uint32_t cid) override;
  void registerLocalUser(uint32_t uid) override;
  int32_t linkStatus() override;
  void setLinkStatus(int32_t status) override;
  void setToken(const std::string& token) override;
  bool isVosZeroRttEnabled() override;
  std::string channelName() override;
  std::string secondCallId() override;
  void dropPendingChannel(uint32_t cid, uint32_t uid) override;
  bool isActivityTimedOut() override { return timedOut_ && timedOut_(); }
  void failConnection(int reason) override;
  void onVosClientEvent(int channelIndex, int code) override;
  void onJoinChannelSuccess(int channelIndex) override;
  void setVosPort(uint16_t port) override;
  VosRouteInfo queryDefaultRoute(const ip::sockaddr_t& server) override;
  void setAutoFallbackConfig(int mode, const std::string& options) override;
  std::unique_ptr<CallTimer> createTimer(std::function<void()> callback,
                                         uint32_t intervalMs) override;

 private:
  CallContext& context_;
  CallManager& manager_;
  TimedOutFunction timedOut_;
  CallVosMediaPort mediaPort_;
  VosClassicEnvironment classicEnv_;
  VosMultipathEnvironment multipathEnv_;
  // The multipath-client switch, kept from the store's change notifications
  // because the audio path asks for it on every frame.
  std::shared_ptr<std::atomic<bool>> multipathKind_;
  std::unique_ptr<commons::ConfigKeyWatcher> kindWatcher_;
  // Read by the lookup client the controller owns: outlives the controller.
  std::unique_ptr<CallVocsView> vocsView_;
  std::unique_ptr<VosController> controller_;
};

// The call's lookup client on the call's signal bank, reading the call
// through `view` (borrowed, outlives the client).
std::unique_ptr<VocsClient> makeCallVocsClient(CallContext& context, VocsCallView& view,
                                               CallVosController::TimedOutFunction timedOut,
                                               VocsEnvironment env = defaultVocsEnvironment());

// The call manager's default controller: a bridge whose controller makes
// classic and multipath clients over the call, each kind unless `hooks`
// brings its own factory; the client-kind switch picks the kind (and the
// lookup service the default lookup client asks for).
std::shared_ptr<CallVosController> makeCallVosController(
    CallContext& context, CallManager& manager, CallVosController::TimedOutFunction timedOut,
    VosController::Hooks hooks = {},
    VosClassicEnvironment classicEnv = defaultVosClassicEnvironment(),
    VosMultipathEnvironment multipathEnv = defaultVosMultipathEnvironment(),
    VocsEnvironment lookupEnv = defaultVocsEnvironment());

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_VOS_BRIDGE_H
