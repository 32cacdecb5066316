// The media edge-server client over the universal transport: one session
// towards one edge server, over one path or one path per local address
// (multipath). It builds the session's configuration from the call's
// parameters, logs in (as the session's early data, or three times on a
// login stream), completes the join, keeps the link alive with a 500 ms
// timer, maps the server's close codes to controller events and quits with
// its own close codes. Control traffic belongs to its VosControlChannel, media
// traffic to the media transport and the data streams it is given (the real
// ones are in vos_client2_media.h; a call makes them through
// CallVosMultipathPort).
//
// The client reaches the universal transport through the seams below
// (VosNytFactory makes a packet transport and a session builder; sessions,
// streams and paths come back through VosNytEvents), so that its rules run
// against doubles as well as against the library (vos_client2_nyt.cpp).
//
// By default the login, with its scrambled token, rides in the early data of
// a session without transport crypto ("rtc.nyt_crypto_for_vos_link" false):
// the edge server expects it so.
//
// Threading: main queue only: interface calls, signal slots, timers and the
// transport's callbacks. The client holds no lock.
#ifndef ZP_RTC_SIGNALING_VOS_CLIENT2_H
#define ZP_RTC_SIGNALING_VOS_CLIENT2_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/packet.h"
#include "base/signal.h"
#include "nyt/config/nyt_config.h"
#include "nyt/network/host_interfaces.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/signaling/vos_client_interface.h"
#include "rtc/signaling/vos_control_channel.h"
#include "rtc/signaling/vos_login.h"
#include "rtc/signaling/vos_param_pairs.h"
#include "transport/obfuscator_settings.h"

namespace zorva::nyt {
class Session;
class StreamBase;
class ClientTargetBandwidthAlgorithm;
struct PathStats;
}  // namespace zorva::nyt

namespace zorva::rtc {

class CapabilitySetManager;
class CapabilitySetSync;
class RexferStats;
struct RelayPacketRecord;
namespace protocol {
class VosLoginRes;
class VosEncryptedLoginRes;
class VosServerNotification;
}  // namespace protocol

// ---- the universal-transport seam ---------------------------------------------------------

// A stream of the client's session; the session owns it.
class VosNytStream : public VosControlStream {
 public:
  virtual uint8_t type() const = 0;
  // The description bytes the peer wrote into the stream's options.
  virtual std::string meta() const = 0;
  // `local`: the stream's own writer takes the limit; else it goes to the
  // peer as stream option 1.
  virtual void setRetryTimes(uint8_t value, bool local) = 0;
  // The library's stream for the media halves; null in doubles.
  virtual nyt::StreamBase* native() const { return nullptr; }
};

// A path of the session.
class VosNytPath {
 public:
  virtual ~VosNytPath() = default;
  virtual ip::sockaddr_t localAddress() const = 0;
  // 2: the local address is the one the peer sees.
  virtual int localKind() const = 0;
  virtual ip::sockaddr_t remoteAddress() const = 0;
  virtual void setPreference(double preference) = 0;
  // The local socket address the path was made on (localAddress may be
  // the one the peer sees instead).
  virtual ip::sockaddr_t boundAddress() const { return localAddress(); }
  // The path's own statistics; null once the path is gone, and in doubles
  // without figures.
  virtual const nyt::PathStats* stats() const { return nullptr; }
};

// The session's statistics as the client reads them.
struct VosPathFigures {
  uint32_t ackBitrate = 0;      // bit/s
  uint32_t paddingBitrate = 0;  // bit/s
  uint32_t loss = 0;
  uint64_t sentBytes = 0;
  uint64_t sendDurationUs = 0;
  std::optional<uint32_t> lossType;
  std::optional<float> smoothedLoss;
};

// One session. Released by its owner's destructor.
class VosNytSession : public VosControlSession {
 public:
  // Null when no stream can be opened.
  virtual VosNytStream* openNytStream(uint8_t type, const std::string& meta) = 0;
  VosControlStream* openStream(uint8_t type, const std::string& meta) override {
    return openNytStream(type, meta);
  }
  // Gives the library's session up (closed where still open): no callback
  // comes any more. The adapter itself may then be deleted later.
  virtual void release() = 0;
  // `delay` as the library's close: -1 the defaults, 0 at once.
  virtual void close(uint16_t code, const std::string& text, int64_t delay) = 0;
  virtual void closeOutgoingStream(uint16_t id, uint16_t code, const std::string& text,
                                   uint32_t flags) = 0;
  // Null when no path could be made (no multipath, refused).
  virtual std::shared_ptr<VosNytPath> createPath(const ip::sockaddr_t& local,
                                                 const ip::sockaddr_t& remote) = 0;
  virtual void updateConfig(const nyt::NytConfig& config) = 0;
  virtual VosPathFigures pathFigures() = 0;
  virtual uint32_t maxPacketSize() = 0;
  virtual ip::sockaddr_t peerAddress() = 0;
  // The library's session for the media transport; null in doubles.
  virtual nyt::Session* native() { return nullptr; }
};

// What the session builder and its sessions report; the client implements it.
class VosNytEvents {
 public:
  virtual ~VosNytEvents() = default;
  // The packet transport's paths are up (or failed), or it broke down.
  virtual void onTransportReady(bool ok) = 0;
  virtual void onTransportError() = 0;
  // A session was made; null when the library handed none.
  virtual void OnSessionAccepted(std::unique_ptr<VosNytSession> session) = 0;
  virtual void onIncomingStream(VosNytStream& stream) = 0;
  virtual void onStreamEvent(VosNytStream& stream, uint16_t value) = 0;
  virtual void onOutgoingStreamClosed(VosNytStream& stream, uint16_t error,
                                      const std::string& detail) = 0;
  // An incoming stream closed; the stream is still readable during the call.
  virtual void onIncomingStreamClosed(VosNytStream& /*stream*/, uint16_t /*error*/) {}
  virtual void setProbedMtu(uint32_t mtu) = 0;
  virtual void onTargetBandwidth(uint64_t bandwidth) = 0;
  virtual void OnWriteBlocked() = 0;
  virtual void onSessionClosed(uint16_t error, const std::string& detail) = 0;
  virtual void OnPathValidated(std::shared_ptr<VosNytPath> path) = 0;
  virtual void OnPathClosed(const std::shared_ptr<VosNytPath>& path) = 0;
  virtual void OnHandshakeComplete() = 0;
  virtual void onBandwidthEvent(int flag) = 0;
};

// A session builder over its packet transport.
class VosNytBuilder {
 public:
  virtual ~VosNytBuilder() = default;
  virtual void connect(const ip::sockaddr_t& remote, const nyt::ConnectOptions& options) = 0;
};

// What one openSession asks of the transport.
struct VosNytRequest {
  std::vector<AddressTuple> paths;
  std::optional<::transport::ObfuscatorSettings> obfuscator;
  nyt::NytConfig config;
};

// Makes packet transports and session builders.
class VosNytFactory {
 public:
  virtual ~VosNytFactory() = default;
  // Null when no builder could be made. `nativeHandle` receives the packet
  // transport's handle, -1 without one. `events` outlives the builder.
  virtual std::unique_ptr<VosNytBuilder> makeBuilder(const VosNytRequest& request,
                                                     VosNytEvents& events, int& nativeHandle) = 0;
};

// ---- media transport and data streams --------------------------------------------------

// The media half of the client. Each offer returns true when taken.
class VosClient2Media {
 public:
  virtual ~VosClient2Media() = default;
  virtual void reset() {}
  virtual void setSession(VosNytSession* /*session*/) {}
  virtual bool onIncomingStream(VosNytStream&) { return false; }
  virtual bool onStreamEvent(VosNytStream&, uint16_t) { return false; }
  virtual bool onOutgoingStreamClosed(VosNytStream&, uint16_t /*error*/) { return false; }
  virtual bool onIncomingStreamClosed(VosNytStream&, uint16_t /*error*/) { return false; }
  virtual void dropPeer(uint32_t /*uid*/) {}
  virtual int sendAudioPacket(SAudioPacket&) { return -3; }
  virtual int sendStreamMessage(DataStreamPacket&) { return -3; }
  virtual int sendDataStreamState(VosDataStreamState&) { return -3; }
  virtual int sendBroadcastPacket(const VosBroadcastRequest&) { return -3; }
  virtual int sendUnicastPacket(const ::commons::packet&) { return -3; }
  // An inner packet the call packed already.
  virtual int sendUnicastPayload(const std::string&) { return -3; }
  virtual int sendRelayPacket(const ::commons::packet&) { return -3; }
  virtual int sendPublishPacket(const ::commons::packet&) { return -3; }
  virtual int sendPeerMessage(const VosPeerMessageRequest&) { return -3; }
  virtual int setAudioFrameParams(uint8_t, uint8_t) { return 0; }
  virtual int getAudioFrameParams(uint8_t&, uint8_t&) { return 0; }
  virtual void setBitrates(int64_t /*min*/, int64_t /*max*/) {}
  virtual void setTargetBitrate(const VosTargetBitrates&) {}
};

// The data streams of the client.
class VosClient2DataStreams {
 public:
  virtual ~VosClient2DataStreams() = default;
  virtual void setSession(VosNytSession* /*session*/) {}
  virtual bool onIncomingStream(VosNytStream&) { return false; }
  virtual bool onStreamEvent(VosNytStream&, uint16_t) { return false; }
  virtual bool onOutgoingStreamClosed(VosNytStream&, uint16_t /*error*/) { return false; }
  virtual bool onIncomingStreamClosed(VosNytStream&, uint16_t /*error*/) { return false; }
  virtual void dropPeer(uint32_t /*uid*/) {}
  virtual int publish(const VosStreamParams&, int32_t /*orderedTimeMs*/, uint16_t /*retries*/) {
    return 1;
  }
  virtual int unpublish(const VosStreamParams&) { return 1; }
  virtual int send(const VosStreamParams&) { return 1; }
  // The data stream manager's operations (2: nothing to carry them).
  virtual int publishStream(const DataStreamConfig&, uint16_t /*orderedWaitMs*/,
                            uint16_t /*retryTimes*/) {
    return 2;
  }
  virtual int unpublishStream(int32_t /*streamId*/) { return 2; }
  virtual int sendStreamFrame(int32_t /*streamId*/, const DataStreamFrame&, uint32_t* /*sequence*/) {
    return 2;
  }
};

// ---- the call --------------------------------------------------------------------------

// What the client needs of its call, its controller and the machine. Every
// service with a neutral meaning has a default.
class VosClient2CallPort {
 public:
  virtual ~VosClient2CallPort() = default;
  // The views the login and the control channel read.
  virtual VosLoginCallView& loginView() = 0;
  virtual VosControlCallPort& controlPort() = 0;
  virtual CallSignals& signals() = 0;
  // The call's parameter store (an xpal object-store handle).
  virtual int64_t parameterStore() const = 0;
  virtual std::string logTag() const { return {}; }
  virtual int32_t linkStatus() const { return 1; }
  virtual void setLinkStatus(int32_t) {}
  virtual int32_t clientRole() const { return 1; }
  virtual bool inCall() const { return true; }
  virtual uint32_t elapsedSinceJoinMs() const { return 0; }
  // The call manager has not recorded a join success time yet.
  virtual bool firstJoin() const { return true; }
  // 1 through a VPN-type interface or when the query fails, else 2.
  virtual int networkKind(const ip::sockaddr_t&) { return 2; }
  // The service environment's crypto-access and crypto-support flags, and
  // its ignore-certificate flag.
  virtual bool cryptoAvailable() const { return false; }
  virtual bool ignoreCertificate() const { return false; }
  virtual bool isVosZeroRttEnabled() const { return false; }
  // The transport facility's proxy type; 0 none.
  virtual int proxyType() const { return 0; }
  // The controller.
  virtual bool localApMode() const { return false; }
  virtual std::string apServerHost() const { return {}; }
  virtual bool hasPriorityServers() const { return false; }
  virtual void updateWanIp(const std::string&) {}
  virtual bool isRefreshNeeded() { return false; }
  virtual void heavyReconnectForMultiIp() {}
  // Call manager and context.
  virtual void remoteUserSeen(uint32_t /*uid*/, const std::string& /*account*/) {}
  virtual void setProbedMtu(uint32_t /*mtu*/) {}
  // False without a media-control sink.
  virtual bool reportTargetBandwidth(int64_t /*target*/, uint32_t /*loss*/,
                                     uint64_t /*sendRate*/, uint32_t /*lossType*/,
                                     float /*smoothedLoss*/) {
    return false;
  }
  virtual CapabilitySetManager* capabilityManager() { return nullptr; }
  virtual void usePyxResult(int /*code*/) {}
  virtual void countAudioSent(const SAudioPacket&) {}
  // Time synchronisation.
  virtual void updateJumpBaseline() {}
  virtual bool timeSynced() const { return false; }
  virtual void timeSyncSample(uint64_t /*originSend*/, uint64_t /*serverReceive*/,
                              uint64_t /*localReceive*/) {}
  // Periodic main-queue timers; null when none can run.
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> callback,
                                                 uint32_t intervalMs);
};

// ---- the client -------------------------------------------------------------------------

class VosClient2 : public base::SignalReceiver,
                   public VosClientInterface,
                   public VosNytEvents,
                   public VosControlClient,
                   public VosStreamStatusSource {
 public:
  static constexpr uint32_t kLinkTimerMs = 500;
  static constexpr uint32_t kDefaultPingIntervalMs = 2000;
  static constexpr uint32_t kMinSilenceMs = 500;
  static constexpr uint32_t kLoginSends = 3;
  static constexpr uint8_t kLoginRetryTimes = 255;
  static constexpr uint32_t kMaxSliceBytes = 4194304;
  static constexpr uint32_t kStreamMetaVersion = 1;
  // Close codes of the quits.
  static constexpr uint16_t kCloseReset = 2;
  static constexpr uint16_t kCloseMultipleIp = 2010;
  static constexpr uint16_t kCloseReconnection = 2011;

  struct Parts {
    VosNytFactory* factory = nullptr;  // borrowed; null: no session can be made
    std::unique_ptr<VosClient2Media> media;
    std::unique_ptr<VosClient2DataStreams> dataStreams;
    // Used when the matching part above is empty: they make the part for
    // the client under construction (its uri table, statistics and state
    // exist by then; its control channel does not yet).
    std::function<std::unique_ptr<VosClient2Media>(VosClient2&)> makeMedia;
    std::function<std::unique_ptr<VosClient2DataStreams>(VosClient2&)> makeDataStreams;
  };

  // `call` (and the factory in `parts`) are borrowed and outlive the client.
  VosClient2(VosClient2CallPort& call, uint32_t channelIndex,
             std::function<void()> activityCallback, Parts parts);
  ~VosClient2() override;

  // ---- VosClientInterface
  bool isLocalMediaEnabled() override;
  bool isJoined() override { return joined_; }
  int getChannelIndex() override { return static_cast<int>(channelIndex_); }
  uint16_t getRtt() override;
  void renewToken(const std::string& token) override;
  uint64_t getLastReceiveTick() override { return lastReceiveTick_; }
  const ip::sockaddr_t* getServerAddress() override { return hasAddress_ ? &serverAddress_ : nullptr; }
  const ip::sockaddr_t* getDestAddress() override { return hasAddress_ ? &destAddress_ : nullptr; }
  const VosLinkQuality* getQualityRecord() override { return nullptr; }
  // -5 logged in; else stores the list and runs join().
  int join(const std::vector<AddressTuple>& paths, uint16_t obfuscationPort,
           const std::string& ticket, int budget) override;
  // 0 session builder made; -5 logged in; -11 budget spent; -2 no ticket in
  // a call without configured servers; -13 no builder.
  int join() override;
  void shutdown() override { reset(); }
  void quit() override { quitLink(); }
  void quitWithReason(int reason) override;
  int sendAudioPacket(SAudioPacket& packet) override;
  int sendAudioRexferReq(uint32_t, uint32_t, uint32_t, const uint16_t*) override { return 0; }
  int sendStreamMessage(DataStreamPacket& packet) override;
  int sendMediaPacket(const std::string&) override { return 0; }
  int sendDataStreamState(VosDataStreamState& state) override;
  int sendBroadcastPacket(const ::commons::packet& packet) override;
  int sendUnicastPacket(const ::commons::packet& packet) override;
  int sendRelayPacket(const ::commons::packet& packet) override;
  int sendControlRelayPacket(const ::commons::packet& packet) override;
  int sendPublishPacket(const ::commons::packet& packet) override;
  // Types 1, 2, 3 and 6 go on the control stream, every other type through
  // the media half.
  int sendPeerMessage(const VosPeerMessageRequest& message) override;
  // The call manager's peer packets as records, as the controller hands them
  // to every client; the record's four send flags become the request's
  // (forced, second, third, audience override). Results as the senders'.
  int sendBroadcastRecord(const RelayPacketRecord& record);
  int sendUnicastRecord(const RelayPacketRecord& record);
  // Lifts the session's congestion-control limit first when the request's
  // second flag asks (and a session exists), then sends on the control
  // stream when its third flag asks, else through the media half.
  int sendBroadcastRequest(const VosBroadcastRequest& request);
  int changeClientRole() override;
  int sendControlPacket(const std::string& packet) override;
  void refreshTicket(const std::string& ticket) override { refreshTicketRequest(ticket); }
  // -3 when not logged in (the ticket is kept all the same).
  int refreshTicketRequest(const std::string& ticket);
  void onJoinTimeout() override;
  int setAudioFrameParams(uint8_t count, uint8_t reduced) override;
  int getAudioFrameParams(uint8_t& count, uint8_t& reduced) override;
  // 3 (and a log line) unless the call's role is broadcaster.
  int publishDataStream(const VosStreamParams& params) override;
  int unpublishDataStream(const VosStreamParams& params) override;
  int sendDataStream(const VosStreamParams& params) override;
  // The data stream manager's sink operations: 3 (and a log line) when the
  // call's role is not broadcaster, else the data streams' result.
  int publishStream(const DataStreamConfig& config);
  int unpublishStream(int32_t streamId);
  int sendStreamFrame(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence);
  void setTargetBitrate(const VosTargetBitrates& bitrates) override;
  int getNativeHandle() override { return nativeHandle_; }
  std::shared_ptr<base::ILeaveMessageSender> getTransport() override { return nullptr; }
  void sendUsePyxReq(uint32_t flags) override;

  // ---- VosNytEvents
  void onTransportReady(bool ok) override;
  void onTransportError() override;
  void OnSessionAccepted(std::unique_ptr<VosNytSession> session) override;
  void onIncomingStream(VosNytStream& stream) override;
  void onStreamEvent(VosNytStream& stream, uint16_t value) override;
  void onOutgoingStreamClosed(VosNytStream& stream, uint16_t error,
                              const std::string& detail) override;
  void onIncomingStreamClosed(VosNytStream& stream, uint16_t error) override;
  void setProbedMtu(uint32_t mtu) override;
  void onTargetBandwidth(uint64_t bandwidth) override;
  void OnWriteBlocked() override;
  void onSessionClosed(uint16_t error, const std::string& detail) override;
  void OnPathValidated(std::shared_ptr<VosNytPath> path) override;
  void OnPathClosed(const std::shared_ptr<VosNytPath>& path) override;
  void OnHandshakeComplete() override;
  void onBandwidthEvent(int flag) override;

  // ---- VosControlClient
  bool isLoggedIn() const override { return joined_; }
  uint32_t channelIndex() const override { return channelIndex_; }
  ::commons::UriHandlerTable& uriTable() override { return *uriHandlers_; }
  bool controlStreamClosed() const override { return controlStreamClosed_; }
  std::string streamMeta() const override { return writeStreamMeta(); }
  std::string remoteAddressText() const override;
  uint64_t lastReceiveTick() const override { return lastReceiveTick_; }
  void setLastReceiveTick(uint64_t tick) override { lastReceiveTick_ = tick; }
  uint64_t nextActivityTick() const override { return nextActivityTick_; }
  void setNextActivityTick(uint64_t tick) override { nextActivityTick_ = tick; }
  void setLastPingTick(uint64_t ts) override { lastPingTick_ = ts; }
  void completeJoinOnTraffic() override;
  void onLoginResponse(const protocol::VosLoginRes& res) override;
  void onEncryptedLoginResponse(const protocol::VosEncryptedLoginRes& res) override;
  void onRefreshTicketResponse(const protocol::VosRefreshTicketRes& res) override;
  void onTimeSyncResponse(const protocol::VosTimeSyncRes& res) override;
  void onUsePyxResponse(const protocol::VosUsePyxRes& res) override;
  void onCapabilitySet(const protocol::VosCapabilitySet& set) override;
  void onCapabilityAck(const protocol::VosCapabilityAck& ack) override;

  // ---- VosStreamStatusSource (the login's detail 18)
  uint32_t streamStatusVersion() const override;
  std::optional<std::string> streamTypeSummary() const override { return std::nullopt; }

  // ---- configuration, link supervision, close and quit
  // Resets, then makes the packet transport and a session builder with the
  // client-side configuration; true when a builder exists.
  bool openSession();
  // Asks the builder to connect with the server-side configuration, the
  // early data and the handshake options.
  void connect();
  // The two configurations, as openSession and connect build them.
  nyt::NytConfig buildClientConfig();
  nyt::NytConfig buildServerConfig();
  // The obfuscator settings of the next session, when obfuscation applies.
  std::optional<::transport::ObfuscatorSettings> obfuscatorSettings();
  void emitVosEvent(uint32_t code, uint32_t error, const ip::sockaddr_t* server,
                    const std::string& detail);
  void onLinkTimer();
  void onConnectionClosed(uint32_t code, const std::map<uint32_t, std::string>& details,
                          const ip::sockaddr_t* server);
  // 0 session closed; -3 not logged in.
  int quitLink();
  int sendQuitRequest(int reason);
  int shutdownWithReason(int reason);
  void reset();
  void heavyReconnect();
  void onServerNotification(const protocol::VosServerNotification& notification);
  void onAddressBound(const std::string& address);
  void updateCellularPreference(double preference);
  void sendLoginOnStream();
  void onJoinSuccess(const ip::sockaddr_t* server, const std::string& publicAddress);
  void setTargetBitrates(int64_t a, int64_t b, int64_t c);
  // Builds the login request; -20 refused by the call's login strategy.
  int login(std::string& out);
  // The stream description this client writes into its streams' options.
  std::string writeStreamMeta() const;

  // ---- views for tests
  bool multipath() const { return multipath_; }
  bool sessionAccepted() const { return sessionAccepted_; }
  bool hasSession() const { return session_ != nullptr; }
  bool hasBuilder() const { return builder_ != nullptr; }
  bool hasLinkTimer() const { return linkTimer_ != nullptr; }
  bool hasLoginStream() const { return loginStream_ != nullptr; }
  uint32_t joinCount() const { return joinCount_; }
  int retryBudget() const { return retryBudget_; }
  bool obfuscated() const { return obfuscated_; }
  size_t pathCount() const { return paths_.size(); }
  // The validated paths of the session, in order of validation.
  const std::vector<std::shared_ptr<VosNytPath>>& paths() const { return paths_; }
  const std::set<std::string>& validatedAddresses() const { return validatedAddresses_; }
  const std::set<std::string>& pathAddresses() const { return pathAddresses_; }
  const std::set<std::string>& boundAddresses() const { return boundAddresses_; }
  VosControlChannel& controlChannel() { return *controlChannel_; }
  RexferStats& rexferStats() { return *rexferStats_; }
  VosNytSession* session() const { return session_.get(); }
  VosClient2CallPort& callPort() const { return call_; }
  VosClient2Media& media() { return *media_; }
  VosClient2DataStreams& dataStreams() { return *dataStreams_; }
  uint64_t lastPingTick() const { return lastPingTick_; }

 private:
  void connectSignals();
  void createPathFor(const AddressTuple& entry, const char* line);
  void applyPreference(VosNytPath& path, double preference);
  std::string tag() const;
  bool paramBool(const char* key) const;
  int paramInt(const char* key) const;
  double paramDouble(const char* key) const;
  bool cryptoForLinkActive() const;
  void handleLoginResponse(const protocol::VosLoginRes& res);
  void closeLoginStream();
  void resetCapabilities();
  // Gives the session up; the adapter goes on the next main-queue turn.
  void retireSession();
  void reportTarget(int64_t target, const VosPathFigures& figures);

  // Fixed after construction.
  VosClient2CallPort& call_;
  const int64_t parameters_;
  std::function<void()> activityCallback_;
  const uint32_t channelIndex_;
  VosNytFactory* factory_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::unique_ptr<VosNytSession> session_;
  std::vector<std::unique_ptr<VosNytSession>> retired_;
  ip::sockaddr_t peerAddress_{};  // the server of the last join success
  std::unique_ptr<VosNytBuilder> builder_;
  std::unique_ptr<nyt::ClientTargetBandwidthAlgorithm> bandwidthAlgorithm_;
  VosNytStream* loginStream_ = nullptr;  // owned by the session
  std::unique_ptr<RexferStats> rexferStats_;
  std::unique_ptr<::commons::UriHandlerTable> uriHandlers_;
  std::unique_ptr<VosClient2Media> media_;
  std::unique_ptr<VosControlChannel> controlChannel_;
  std::unique_ptr<VosClient2DataStreams> dataStreams_;
  std::unique_ptr<CapabilitySetSync> capabilitySync_;
  ip::sockaddr_t destAddress_{};
  ip::sockaddr_t serverAddress_{};
  bool hasAddress_ = false;
  uint16_t obfuscationPort_ = 0;
  bool obfuscated_ = false;
  std::vector<AddressTuple> addressList_;
  std::unique_ptr<CallTimer> linkTimer_;
  std::string ticket_;  // a secret: never logged
  int retryBudget_ = 0;
  uint64_t lastPingTick_ = 0;
  uint64_t lastReceiveTick_ = 0;
  uint64_t nextActivityTick_ = 0;
  uint32_t joinCount_ = 0;
  uint64_t joinStartTick_ = 0;
  bool joined_ = false;
  bool controlStreamClosed_ = false;
  int64_t lastTarget_ = 0;
  uint32_t lastLossType_ = 0;
  int nativeHandle_ = -1;
  bool cryptoForLink_ = false;
  bool earlyData_ = true;
  uint64_t lastSecondTick_ = 0;
  uint64_t lastStatsLogTick_ = 0;
  uint64_t lastCcBandwidth_ = 0;
  bool multipath_ = false;
  bool sessionAccepted_ = false;
  std::set<std::string> validatedAddresses_;
  std::set<std::string> pathAddresses_;
  std::set<std::string> boundAddresses_;
  std::vector<std::shared_ptr<VosNytPath>> paths_;
};

// The parameter's value when it is a JSON number, else 0.
double readParamDouble(const std::string& key, int64_t store);

// The edge servers' certificate host for an IP text: dots become dashes,
// followed by `suffix`.
std::string vosCertificateHost(const std::string& ipText, const std::string& suffix);
// The certificate domain suffix of the edge servers (a setting; the default
// names no real domain).
inline constexpr char kVosCertificateSuffixKey[] = "rtc.vos_cert_domain_suffix";
inline constexpr char kVosCertificateSuffixDefault[] = ".edge.invalid";

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLIENT2_H
