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
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/signaling/vos_client_interface.h"
#include "rtc/signaling/vos_login.h"
#include "transport/network_transport.h"

namespace zorva::rtc {

namespace protocol {
class VosLoginRes;
class VosPong1;
class VosConnectionReset;
class VosServerNotification;
}  // namespace protocol

class VosMediaPlane;
class VosMediaCallPort;
class VosMediaLink;
struct RelayPacketRecord;

// What the classic client needs of its call (the call context, the signal
// bank, the controller) and of the machine. Read and called on the main
// queue only.
class VosClassicCallPort : public VosLoginCallView {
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

class VosClient : public VosClientInterface, public transport::INetworkTransportObserver {
 public:
  // Periods of the client's timers, ms.
  static constexpr uint32_t kLinkTimerMs = 600;
  static constexpr uint32_t kLoginRetryMs = 200;
  static constexpr uint32_t kLinkTimeoutMs = 4000;

  // `port` and `streams` are borrowed and must outlive the client. The
  // activity callback (may be empty) is called on packet receipt at most
  // once per 1000 ms.
  VosClient(VosClassicCallPort& port, const VosStreamStatusSource& streams, int channelIndex,
            std::function<void()> activityCallback);
  ~VosClient() override;

  // ---- VosClientInterface
  bool isLocalMediaEnabled() override;
  bool isJoined() override { return joined_; }
  int getChannelIndex() override { return channelIndex_; }
  uint16_t getRtt() override { return rttMs_; }
  void renewToken(const std::string& token) override;
  uint64_t getLastReceiveTick() override { return lastReceiveTick_; }
  const ip::sockaddr_t* getServerAddress() override;
  const ip::sockaddr_t* getDestAddress() override;
  const VosLinkQuality* getQualityRecord() override { return nullptr; }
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
  int sendPeerMessage(const std::string& message) override;
  // Broadcast and unicast with the record's send flags.
  int sendBroadcastRecord(RelayPacketRecord& record);
  int sendUnicastRecord(RelayPacketRecord& record);
  // Null when the call gave no media port.
  VosMediaPlane* mediaPlane() const { return media_.get(); }
  int changeClientRole() override { return -3; }
  int sendControlPacket(const std::string& packet) override;
  void refreshTicket(const std::string& ticket) override;
  void onJoinTimeout() override;
  int setAudioFrameParams(uint8_t, uint8_t) override { return 0; }
  int getAudioFrameParams(uint8_t&, uint8_t&) override { return 0; }
  int publishDataStream(const VosStreamParams&) override { return 1; }
  int unpublishDataStream(const VosStreamParams&) override { return 1; }
  int sendDataStream(const VosStreamParams&) override { return 1; }
  void setTargetBitrate(const VosTargetBitrates&) override {}
  int getNativeHandle() override;
  std::shared_ptr<base::ILeaveMessageSender> getTransport() override { return nullptr; }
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

  // Test views.
  int joinAttemptsLeftForTest() const { return joinAttemptsLeft_; }
  bool loginSentForTest() const { return loginSent_; }
  bool stoppedForTest() const { return stopped_; }
  uint16_t pingSeqForTest() const { return pingSeq_; }
  // Frames handed to the transport, and datagrams the transport delivered.
  uint64_t sentForTest() const { return framesSent_; }
  uint64_t receivedForTest() const { return framesReceived_; }

 private:
  void registerUris();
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

  // Fixed after construction.
  VosClassicCallPort& port_;
  const VosStreamStatusSource& streams_;
  const int channelIndex_;
  std::function<void()> activityCallback_;
  ::commons::UriHandlerTable dispatcher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  transport::TransportPtr transport_;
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
  uint16_t rttMs_ = 0;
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
  // Bytes of the datagram being dispatched.
  uint16_t currentPacketSize_ = 0;
  // The link view outlives the plane that borrows it.
  std::unique_ptr<VosMediaLink> mediaLink_;
  std::unique_ptr<VosMediaPlane> media_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLASSIC_CLIENT_H
