// The classic client of one media edge server: one UDP transport, the login
// (strategies 1 and 2), the login answer with its refusal table, the link
// supervision (pings, link timeout) and the events it posts to the
// controller as `VosEventData`.
//
// Threading: main queue only. Every entry point (controller calls,
// transport callbacks, timer ticks) runs there; the client holds no lock.
// Timers are main-queue timers, so tests drive them on the virtual clock.
#ifndef ZP_RTC_SIGNALING_VOS_CLASSIC_CLIENT_H
#define ZP_RTC_SIGNALING_VOS_CLASSIC_CLIENT_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/packet.h"
#include "base/signal.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/signaling/vos_client_interface.h"
#include "rtc/signaling/vos_link_stats.h"
#include "rtc/signaling/vos_login.h"
#include "transport/network_transport.h"
#include "transport/obfuscator_settings.h"

namespace zorva::rtc {

namespace protocol {
class VosLoginRes;
class VosPong1;
class VosConnectionReset;
class VosServerNotification;
class VosTimeSyncRes;
class VosClientRoleRes;
class VosInstantModeRes;
class VosRenewTokenRes;
class VosRefreshTicketRes;
class VosTokenWillExpire;
class VosCommand;
class VosStreamConfigList;
}  // namespace protocol

class CapabilitySetManager;
class CapabilitySetSync;
class StreamTypeHelper;
class SubscriptionObserver;
class VosMediaPlane;
class VosMediaCallPort;
class VosMediaLink;
struct RelayPacketRecord;

// What the classic client needs of its call (the call context, the signal
// bank, the controller) and of the machine. Read and called on the main
// queue only.
class VosClassicCallPort : public VosLoginCallView, public VosLinkStatsPort {
 public:
  virtual void setLinkStatus(int32_t status) = 0;
  // True while the call state is "in call".
  virtual bool inCall() const = 0;
  // True when the option "rtc.vos_list" names servers (a test or private
  // deployment: no ticket is needed then).
  virtual bool hasVosList() const = 0;
  // ms since the call's join began.
  virtual uint32_t elapsedSinceJoinMs() const = 0;
  // The call manager has not recorded a join success time yet.
  virtual bool firstJoin() const = 0;
  // 1 when the route to `server` goes through a VPN-type interface or the
  // query fails, else 2.
  virtual int networkKind(const ip::sockaddr_t& server) = 0;
  // The call's `vosEvent` and `tokenExpired` signals.
  virtual void emitVosEvent(const VosEventData& event) = 0;
  virtual void emitTokenExpired(bool expired) = 0;
  // The transport facility; null when none can be made.
  virtual transport::TransportPtr createUdpTransport(transport::INetworkTransportObserver* o) = 0;
  // The controller: the public address the server saw (only when it is not
  // in local-AP mode and its primary selector has no priority servers),
  // whether the lookup saw several public addresses, and the reconnection
  // that follows.
  virtual void updateWanIp(const std::string& address) = 0;
  virtual bool isRefreshNeeded() = 0;
  virtual void heavyReconnectForMultiIp() = 0;

  // Control-plane services of the call. Each has a neutral default so that a
  // port that does not serve one simply goes without it.
  //
  // The call's signal bank (`callSignals`, from the link statistics' port)
  // also carries `callQuit`, `capabilitiesUpdated`, `renewTokenResult` and
  // `privilegeWillExpire`.
  //
  // The call's capability manager; null: no capability exchange.
  virtual CapabilitySetManager* capabilityManager() { return nullptr; }
  // Starts (observer) or ends (null) the client's watch on the call's
  // subscriptions; the observer is the client's stream-type table.
  virtual void watchSubscriptions(SubscriptionObserver* /*observer*/) {}
  // The uid registered for a user account, 0 when unknown.
  virtual uint32_t uidForAccount(const std::string& /*account*/) { return 0; }
  // The server granted `role` (1 or 2): the context takes it as a role set
  // before the call began.
  virtual void takeGrantedRole(int32_t /*role*/) {}
  // The application's role-change-failed notification and engine error.
  virtual void notifyClientRoleChangeFailed(int /*reason*/, int32_t /*role*/) {}
  virtual void postEngineError(int /*code*/) {}
  // The application's token-will-expire notification; `scrambledForm` for
  // the notification that came scrambled (uri 156).
  virtual void notifyTokenWillExpire(const std::string& /*token*/, bool /*scrambledForm*/) {}
  // The server's users stream list for the peer manager, with the last
  // pong's two times (time2, then time1).
  virtual void updateUsersStreamInfo(const protocol::VosStreamConfigList& /*list*/,
                                     uint64_t /*time2*/, uint64_t /*time1*/) {}
  // A renewed token the server confirmed replaces the call's token.
  virtual void setToken(const std::string& /*token*/) {}
  // Applies a server command's parameters as remote parameters at priority
  // 50 (a JSON object from which the client already removed every key remote
  // input may not set).
  virtual void applyServerParameters(const std::string& /*json*/) {}
  // The call's side of the media plane; null leaves the client without one
  // (its media sends then return -3).
  virtual VosMediaCallPort* mediaCallPort() { return nullptr; }
};

// Refusal codes of the login answer and of server notifications, and the
// event each one posts (code, whether the server address is kept).
struct VosRefusal {
  uint32_t event = 0;
  bool keepServer = true;
};
VosRefusal vosRefusalEvent(uint32_t code);

// The obfuscator of the obfuscation path: keyed with `port`, one front byte,
// a random pad index, padding up to 100 bytes checked on 5, for datagrams up
// to 1300 bytes; then the option "rtc.vos_obfuse_config" of `store` (an
// object with any of "type", "key", "pad_count", "pad_length", "front",
// "front_random_count", "random_index", "max_padding", "padding_check_size",
// "max_padded_length") applied over it.
::transport::ObfuscatorSettings vosObfuscatorSettings(uint16_t port, int64_t store);

class VosClient : public VosClientInterface,
                  public transport::INetworkTransportObserver,
                  public base::SignalReceiver {
 public:
  // Periods of the client's timers, ms.
  static constexpr uint32_t kLinkTimerMs = 600;
  static constexpr uint32_t kRequestResendMs = 1000;
  static constexpr uint32_t kAccountInfoMs = 500;
  static constexpr uint32_t kLoginRetryMs = 200;
  static constexpr uint32_t kLinkTimeoutMs = 4000;

  // `port` and `streams` are borrowed and must outlive the client. The
  // activity callback (may be empty) is called on packet receipt at most
  // once per 1000 ms.
  VosClient(VosClassicCallPort& port, const VosStreamStatusSource& streams, int channelIndex,
            std::function<void()> activityCallback);
  // A client of a running call: it owns `port`, and its login reports its own
  // stream-type table.
  VosClient(std::unique_ptr<VosClassicCallPort> port, int channelIndex,
            std::function<void()> activityCallback);
  ~VosClient() override;

  // ---- VosClientInterface
  bool isLocalMediaEnabled() override;
  bool isJoined() override { return joined_; }
  int getChannelIndex() override { return channelIndex_; }
  uint16_t getRtt() override { return trafficStats_->getRtt(); }
  // Arms the 1000 ms renew timer and sends the request when the link is up.
  void renewToken(const std::string& token) override;
  uint64_t getLastReceiveTick() override { return lastReceiveTick_; }
  const ip::sockaddr_t* getServerAddress() override;
  const ip::sockaddr_t* getDestAddress() override;
  const VosLinkQuality* getQualityRecord() override { return trafficStats_->getQualityRecord(); }
  // -5 when joined; else stores the first path's server, the port, ticket
  // and attempts and runs join().
  int join(const std::vector<AddressTuple>& paths, uint16_t obfuscation, const std::string& ticket,
           int attempts) override;
  // 0 bound and connecting; -5 joined or stopped; -11 attempts spent; -2 no
  // ticket while in call; -20 token expired; -13 no transport or bind failed.
  int join() override;
  void shutdown() override;
  void quit() override { quitLink(); }
  void quitWithReason(int reason) override;
  // The media sends (vos_classic_media.cpp): -3 without a media plane or
  // a joined, connected link; see VosMediaPlane for the rest.
  int sendAudioPacket(SAudioPacket& packet) override;
  int sendAudioRexferReq(uint32_t peerUid, uint32_t value, uint32_t count,
                         const uint16_t* seqs) override;
  int sendStreamMessage(DataStreamPacket& packet) override;
  int sendMediaPacket(const std::string& packet) override;
  int sendDataStreamState(VosDataStreamState& state) override;
  // An inner packet without send flags.
  int sendBroadcastPacket(const ::commons::packet& packet) override;
  int sendUnicastPacket(const ::commons::packet& packet) override;
  int sendRelayPacket(const ::commons::packet& packet) override;
  int sendControlRelayPacket(const ::commons::packet& packet) override {
    return sendRelayPacket(packet);
  }
  int sendPublishPacket(const ::commons::packet& packet) override;
  int sendPeerMessage(const VosPeerMessageRequest& message) override;
  // Broadcast and unicast with the record's send flags.
  int sendBroadcastRecord(RelayPacketRecord& record);
  int sendUnicastRecord(RelayPacketRecord& record);
  // Null when the call gave no media port.
  VosMediaPlane* mediaPlane() const { return media_.get(); }
  // Asks the server for "rtc.client_role"; 0 for a repeat of the last
  // request, -3 without a link, else the send result.
  int changeClientRole() override { return requestClientRole(true); }
  int sendControlPacket(const std::string& packet) override;
  // Stores the ticket, then (joined) sends the refresh request every 1000 ms
  // until answered or eleven resends.
  void refreshTicket(const std::string& ticket) override { refreshTicketRequest(ticket); }
  void onJoinTimeout() override;
  int setAudioFrameParams(uint8_t, uint8_t) override { return 0; }
  int getAudioFrameParams(uint8_t&, uint8_t&) override { return 0; }
  int publishDataStream(const VosStreamParams&) override { return 1; }
  int unpublishDataStream(const VosStreamParams&) override { return 1; }
  int sendDataStream(const VosStreamParams&) override { return 1; }
  void setTargetBitrate(const VosTargetBitrates&) override {}
  int getNativeHandle() override;
  // A sender over this client's link that keeps the link open while the
  // call's leave is repeated, after this client is gone too; null without
  // a link.
  std::shared_ptr<base::ILeaveMessageSender> getTransport() override;
  void sendUsePyxReq(uint32_t) override {}

  // ---- transport::INetworkTransportObserver
  void OnConnect(transport::INetworkTransport* transport, bool ok) override;
  void OnError(transport::INetworkTransport* transport, int code) override;
  void OnPacket(transport::INetworkTransport* transport, ::commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

  // `quit`: when joined and connected, the quit request twice; returns the
  // second send's result, else -3. Joined state is kept.
  int quitLink();
  // Quit when joined and connected, then the joined state ends. -3 when
  // there was nothing to quit.
  int stop();
  // Builds and sends the login request: -3 without a connected transport,
  // -20 for an unknown login strategy, else the send result.
  int sendLoginRequest();

  // Control requests. Each returns -3 (nothing sent) without a joined,
  // connected link, else the send result, unless said otherwise.
  //
  // Two time-sync requests go with every ping; 0 and nothing sent while the
  // synchroniser wants no sample.
  int sendTimeSyncReq();
  // The stream-type table's sender.
  int sendSync(uint32_t syncNumber, const std::string& payload);
  // The user account as a data-stream packet (key 1 first, then 2).
  int sendAccountInfo(bool first);
  // 0 without sending unless "rtc.enable_audio_cache" is set.
  int sendInstantModeReq(int32_t role, bool isNew);
  // -3 when not joined (the ticket is stored all the same), else 0.
  int refreshTicketRequest(const std::string& ticket);
  // `callQuit` and `capabilitiesUpdated` of the call's signal bank.
  void onCallQuit();
  void onCapabilitiesUpdated();

  // Hands one whole frame to the receive path as if the transport had
  // delivered it from `from`; `acceptForTest` lets packets in before a join.
  void receiveForTest(const uint8_t* frame, size_t size, const ip::sockaddr_t& from);
  void acceptForTest() { loginSent_ = true; }

  // Test views.
  int joinAttemptsLeftForTest() const { return joinAttemptsLeft_; }
  bool loginSentForTest() const { return loginSent_; }
  bool stoppedForTest() const { return stopped_; }
  uint16_t pingSeqForTest() const { return pingSeq_; }
  // Frames handed to the transport, and datagrams the transport delivered.
  uint64_t sentForTest() const { return framesSent_; }
  uint64_t receivedForTest() const { return framesReceived_; }
  bool roleTimerForTest() const { return roleTimer_ != nullptr; }
  bool instantTimerForTest() const { return instantTimer_ != nullptr; }
  bool renewTimerForTest() const { return renewTimer_ != nullptr; }
  bool refreshTimerForTest() const { return refreshTimer_ != nullptr; }
  int lastRequestedRoleForTest() const { return lastRequestedRole_; }
  StreamTypeHelper& streamTypesForTest() { return *streamTypes_; }
  QosTrafficStats& trafficStatsForTest() { return *trafficStats_; }

 private:
  void registerUris();
  void receive(::commons::unpacker& up, uint16_t service, uint16_t uri,
               const ip::sockaddr_t& sender);
  int send(const ::commons::packet& message);
  int sendFrame(const ::commons::packet& message);
  int sendControl(const ::commons::packet& message);
  bool linkUp() const;
  void emitVosEvent(uint32_t code, uint32_t error, const ip::sockaddr_t* server,
                    const std::string& message);
  void onLoginResponse(const protocol::VosLoginRes& res, const ip::sockaddr_t* from);
  void onJoinSuccess(const ip::sockaddr_t* server, const std::string& message);
  void onRefused(uint32_t code, const ip::sockaddr_t* server);
  void onLoginRetryTick();
  void onLinkTick();
  void sendPing1(uint64_t now);
  void onPong1(const protocol::VosPong1& pong);
  void onServerNotification(const protocol::VosServerNotification& n);
  void onConnectionReset(const protocol::VosConnectionReset& reset);
  void resetLinkState();
  std::string destText() const;
  // vos_classic_media.cpp
  class MediaLink;
  void attachMediaPlane();

  // Control plane.
  void setUpControl();
  void registerControlUris();
  void sendUsersStreamInfoReq();
  int requestClientRole(bool checkSame);
  int sendRenewTokenReq();
  int sendRefreshTicketReq();
  void onAccountInfoTick();
  void onRoleTick();
  void onInstantTick();
  void onRenewTick();
  void onRefreshTick();
  void onTimeSyncRes(const protocol::VosTimeSyncRes& res);
  void onClientRoleRes(const protocol::VosClientRoleRes& res);
  void onInstantModeRes(const protocol::VosInstantModeRes& res);
  void onRenewTokenRes(const protocol::VosRenewTokenRes& res, bool scrambled);
  void onRefreshTicketRes(const protocol::VosRefreshTicketRes& res);
  void onTokenWillExpire(const protocol::VosTokenWillExpire& n, bool scrambled);
  void onCommand(const protocol::VosCommand& command);
  std::unique_ptr<CallTimer> makeTimer(void (VosClient::*tick)(), uint32_t periodMs);

  // The login's view of the client's own stream-type table.
  class OwnStreamTypes final : public VosStreamStatusSource {
   public:
    explicit OwnStreamTypes(const VosClient& client) : client_(client) {}
    uint32_t streamStatusVersion() const override;
    std::optional<std::string> streamTypeSummary() const override;

   private:
    const VosClient& client_;
  };

  // First, so that everything that uses the port is gone before it.
  std::unique_ptr<VosClassicCallPort> ownedPort_;
  OwnStreamTypes ownStreamTypes_{*this};
  // Fixed after construction.
  VosClassicCallPort& port_;
  const VosStreamStatusSource& streams_;
  const int channelIndex_;
  std::function<void()> activityCallback_;
  ::commons::UriHandlerTable dispatcher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Shared with the leave senders handed out by getTransport.
  std::shared_ptr<transport::INetworkTransport> transport_;
  ip::sockaddr_t destAddress_{};
  ip::sockaddr_t serverAddress_{};
  bool hasAddress_ = false;
  uint16_t port_obf_ = 0;
  bool obfuscated_ = false;
  std::string ticket_;  // a secret: only its size is logged
  int joinAttemptsLeft_ = 2;
  std::unique_ptr<CallTimer> linkTimer_;
  std::unique_ptr<CallTimer> loginRetryTimer_;
  uint16_t pingSeq_ = 0;
  uint64_t lastPingTick_ = 0;
  uint64_t lastReceiveTick_ = 0;
  uint64_t lastUsersStreamInfoTick_ = 0;
  uint64_t nextActivityTick_ = 0;
  uint64_t joinStartTick_ = 0;
  uint64_t pongValues_[2] = {0, 0};
  uint32_t joinCount_ = 0;
  int loginRetriesLeft_ = 0;
  bool joined_ = false;
  bool awaitingPong_ = false;
  bool stopped_ = true;
  bool loginSent_ = false;
  uint64_t framesSent_ = 0;
  uint64_t framesReceived_ = 0;

  std::unique_ptr<QosTrafficStats> trafficStats_;

  // Control-request state.
  std::unique_ptr<StreamTypeHelper> streamTypes_;
  std::unique_ptr<CapabilitySetSync> capabilitySync_;
  std::unique_ptr<CallTimer> roleTimer_;
  std::unique_ptr<CallTimer> instantTimer_;
  std::unique_ptr<CallTimer> renewTimer_;
  std::unique_ptr<CallTimer> refreshTimer_;
  std::unique_ptr<CallTimer> accountInfoTimer_;
  std::unique_ptr<protocol::VosTokenWillExpire> lastTokenWillExpire_;
  std::unique_ptr<protocol::VosTokenWillExpire> lastTokenWillExpire2_;
  std::string renewingToken_;  // a secret
  uint32_t renewTimeouts_ = 0;
  uint32_t refreshTimeouts_ = 0;
  uint16_t roleSeq_ = 0;
  uint16_t minRoleResSeq_ = 0xffff;
  int32_t lastRequestedRole_ = 0;
  uint32_t instantSeq_ = 0;
  uint32_t instantLastSeq_ = 0;
  int32_t instantRole_ = 2;
  uint32_t accountInfoSeq_ = 0;
  // Bytes of the datagram being dispatched.
  uint16_t currentPacketSize_ = 0;
  // Set while a received frame is being dispatched (see receive).
  bool* receiveGone_ = nullptr;
  // The link view outlives the plane that borrows it.
  std::unique_ptr<VosMediaLink> mediaLink_;
  std::unique_ptr<VosMediaPlane> media_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLASSIC_CLIENT_H
