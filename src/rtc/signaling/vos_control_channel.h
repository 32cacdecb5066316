// The control channel of the multipath edge client: it owns the control
// stream (type 5) of the client's universal-transport session, frames and
// sends the control requests, reassembles the frames of the server's control
// streams, dispatches them through the client's uri table and turns each
// answer or notification into state, calls on the call or signals.
//
// The channel reaches its session, its client and its call only through the
// three seams below, so it runs against doubles and against the real client.
//
// Main queue only (stream callbacks, uri handlers, signal slots); no locks.
#ifndef ZP_RTC_SIGNALING_VOS_CONTROL_CHANNEL_H
#define ZP_RTC_SIGNALING_VOS_CONTROL_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/legacy_stream_sync.h"
#include "rtc/signaling/vos_client_interface.h"

namespace commons {
class packet;
class unpacker;
class UriHandlerTable;
}  // namespace commons

namespace transport {
class StreamBuffer;
}

namespace zorva::rtc {

class IControlStatusSink;
class RexferStats;
class StreamTrafficMeter;
namespace protocol {
class VosPong1;
class VosClientRoleRes;
class VosRenewTokenRes;
class VosSyncRemoteSubscribeFallbackOptionRes;
class VosDownlinkInfo;
class VosKeyFrameReq;
class VosUnicastPacket;
class VosLoginRes;
class VosEncryptedLoginRes;
class VosRefreshTicketRes;
class VosTimeSyncRes;
class VosUsePyxRes;
class VosCapabilitySet;
class VosCapabilityAck;
class VosStreamConfigList;
class VosRemoteNotify173;
class VosRemoteNotify174;
class VosRemoteNotify177;
}  // namespace protocol

// ---- the session seam -------------------------------------------------------------------

// One stream of the session; the session owns it.
class VosControlStream {
 public:
  using DataCallback = std::function<void(const uint8_t* data, size_t length)>;
  virtual ~VosControlStream() = default;
  virtual uint16_t id() const = 0;
  // The meter counts every packet of the stream; borrowed, outlives it.
  virtual void setMeter(StreamTrafficMeter* meter) = 0;
  // Writes one slice; returns the transport's code (0 written).
  virtual int writeSlice(const uint8_t* data, size_t length, int option1, int option2,
                         int option3) = 0;
  // The reader of an incoming stream: called with every slice's unread
  // bytes, in order.
  virtual void setReader(DataCallback onData) = 0;
};

// The session's path statistics as the channel reads them.
struct VosPathLoss {
  bool hasUplinkLoss = false;
  double uplinkLoss = 0;  // fraction
  bool hasDownlinkLoss = false;
  double downlinkLoss = 0;
  uint8_t lossType = 0;
};

class VosControlSession {
 public:
  virtual ~VosControlSession() = default;
  // Opens an outgoing stream of `type` described by `meta`; null when none
  // can be opened.
  virtual VosControlStream* openStream(uint8_t type, const std::string& meta) = 0;
  virtual VosPathLoss pathLoss() = 0;
  virtual uint64_t smoothedRttUs() = 0;
};

// ---- records handed on ------------------------------------------------------------------

// A unicast or broadcast packet another user relayed through the server.
struct VosRelayedPacket {
  uint32_t senderUid = 0;
  std::string payload;
  uint32_t channelIndex = 0;
  uint16_t seq = 0;
  uint16_t time = 0;
  uint64_t receiveTick = 0;
  int kind = 0;  // 2 for a broadcast received on the control stream
};

// A broadcast the call asks to send.
struct VosBroadcastRequest {
  uint16_t seq = 0;
  uint32_t time = 0;
  std::string payload;
  bool forced = false;            // sent even by an audience
  bool second = false;            // the session's congestion-control limit is lifted first
  bool third = false;             // on the control stream rather than the media transport
  bool audienceOverride = false;  // an audience may send it when the call allows
};

// ---- the client seam --------------------------------------------------------------------

// What the channel needs of its multipath client.
class VosControlClient {
 public:
  virtual ~VosControlClient() = default;
  virtual bool isLoggedIn() const = 0;
  virtual uint32_t channelIndex() const = 0;
  virtual ::commons::UriHandlerTable& uriTable() = 0;
  // Set when an outgoing stream closed with error 5: no control stream is
  // opened again.
  virtual bool controlStreamClosed() const = 0;
  virtual std::string streamMeta() const = 0;
  virtual std::string remoteAddressText() const = 0;
  virtual uint64_t lastReceiveTick() const = 0;
  virtual void setLastReceiveTick(uint64_t tick) = 0;
  virtual uint64_t nextActivityTick() const = 0;
  virtual void setNextActivityTick(uint64_t tick) = 0;
  virtual void setLastPingTick(uint64_t ts) = 0;
  // Finishes the join as if the login response had come.
  virtual void completeJoinOnTraffic() = 0;
  // The responses the client handles itself.
  virtual void onLoginResponse(const protocol::VosLoginRes&) {}
  virtual void onEncryptedLoginResponse(const protocol::VosEncryptedLoginRes&) {}
  virtual void onRefreshTicketResponse(const protocol::VosRefreshTicketRes&) {}
  virtual void onTimeSyncResponse(const protocol::VosTimeSyncRes&) {}
  virtual void onUsePyxResponse(const protocol::VosUsePyxRes&) {}
  virtual void onCapabilitySet(const protocol::VosCapabilitySet&) {}
  virtual void onCapabilityAck(const protocol::VosCapabilityAck&) {}
};

// ---- the call seam ----------------------------------------------------------------------

// What the channel needs of its call: the call context and parameters, the
// call manager, the peer manager and the publish-status sync. Every service
// has a neutral default.
class VosControlCallPort {
 public:
  virtual ~VosControlCallPort() = default;
  virtual std::string logTag() const { return {}; }
  virtual uint32_t cid() const { return 0; }
  virtual uint32_t localUid() const { return 0; }
  virtual std::string token() const { return {}; }
  virtual int32_t clientRole() const { return 1; }
  virtual bool audienceMayBroadcast() const { return false; }
  virtual uint32_t instantAudioPeriod() const { return 0; }
  virtual bool timeSynced() const { return false; }
  virtual std::string userAccountByUid(uint32_t) const { return {}; }
  virtual uint32_t uidForAccount(const std::string&) const { return 0; }
  // Whether the connection names users by string accounts, and whether an
  // account is only a uid written out; the stream status names a user by
  // account only when the first holds and the second does not.
  virtual bool stringUserAccounts() const { return false; }
  virtual bool isUidAccount(const std::string&) const { return false; }
  // The most users the stream status lists apart from the default.
  virtual uint64_t maxSubscribedPeers() const { return 50; }
  virtual CallSignals* signals() { return nullptr; }
  // Parameters of the connection.
  virtual bool readParamBool(const std::string&, bool fallback) const { return fallback; }
  virtual int32_t readParamInt(const std::string&, int32_t fallback) const { return fallback; }
  virtual void writeParamUint(const std::string&, uint32_t) {}
  // A configuration value the service delivered; false when absent.
  virtual bool configInt32(const std::string&, int32_t&) const { return false; }
  // Call context.
  virtual void setClientRole(int32_t) {}
  virtual void notifyClientRoleChangeFailed(int /*reason*/, int32_t /*role*/) {}
  virtual void postEngineError(int) {}
  // False when the call has no media-control sink.
  virtual bool requestKeyFrame(uint32_t /*fromUid*/, uint32_t /*stream*/) { return false; }
  virtual void downlinkInfo(const DownlinkInfoSummary&) {}
  // Call manager and its statistics.
  virtual void refreshMinRtt() {}
  virtual void onRecvUnicastPacket(const VosRelayedPacket&) {}
  virtual void onRecvBroadcastPacket(const VosRelayedPacket&) {}
  // False without a call statistics object.
  virtual bool hasCallStats() const { return false; }
  virtual void addRelayReceived(uint32_t) {}
  virtual void addRelaySent(uint32_t) {}
  virtual uint16_t lastReceivedPacketSize() const { return 0; }
  // Peer manager.
  virtual void setPeerValue(uint32_t, uint16_t) {}
  virtual void updateRtt(uint32_t) {}
  virtual void updateUsersStreamInfo(const protocol::VosStreamConfigList&) {}
  virtual void setFallbackMode(uint32_t /*uid*/, int /*mode*/) {}
  virtual void checkNytRecvStream(uint32_t /*uid*/, int /*level*/) {}
  virtual int32_t nonVipFallbackOption() const { return -1; }
  virtual int32_t vipFallbackOption() const { return -1; }
  virtual std::vector<uint32_t> highPriorityUids() const { return {}; }
  // The call's publish-status sync; null: the server's publish status is
  // dropped. Outlives the channel.
  virtual IControlStatusSink* publishStatusSink() { return nullptr; }
  // The subscription manager drives the stream-status object from now on
  // (null: no longer).
  virtual void registerStreamStatus(VosStreamStatusSync*) {}
};

// ---- the channel ------------------------------------------------------------------------

class VosControlChannel : public base::SignalReceiver {
 public:
  static constexpr uint8_t kControlStreamType = 5;
  static constexpr uint64_t kStreamBufferLimit = 0xa00000;
  static constexpr uint32_t kMaxSliceBytes = 0x400000;
  // Codes of the senders.
  static constexpr int kNotLoggedIn = -3;
  static constexpr int kNoStream = 4;
  static constexpr int kAudienceMayNotBroadcast = -5;

  // `client`, `rexferStats` and `call` are borrowed and outlive the channel.
  VosControlChannel(VosControlClient& client, RexferStats& rexferStats,
                    std::function<void()> activityCallback, VosControlCallPort& call);
  ~VosControlChannel() override;
  VosControlChannel(const VosControlChannel&) = delete;
  VosControlChannel& operator=(const VosControlChannel&) = delete;

  // Sending; see each sender's codes: 0 written, a transport code, -3 not
  // logged in, 4 without session or control stream.
  int sendPacket(const ::commons::packet& packet, uint64_t* sentBytes = nullptr);
  int sendIfLoggedIn(const ::commons::packet& packet);
  int sendPing1(uint64_t ts);
  int sendTimeSyncReq();
  int sendUsersStreamInfoReq();
  void renewToken(const std::string& token);
  int sendRefreshTicketReq(const std::string& ticket);
  int sendClientRoleReq();
  int sendSecureClientRoleReq(const std::string& secureToken);
  void sendInstantModeReq();
  void sendUsePyxReq(uint32_t flags);
  int sendCapabilitySet(uint64_t seq, const std::string& capabilities);
  int sendCapabilityAck(uint64_t seq, uint32_t code);
  int sendPeerMessage(const VosPeerMessageRequest& request);
  int sendBroadcastPacket(const VosBroadcastRequest& request);
  int sendRelayPacket(const ::commons::packet& packet);
  void syncHighPriorityUserList(const std::vector<uint32_t>& uids, int level);
  void OnSetRemoteSubscribeFallbackOption(unsigned level);

  // Session binding.
  void setSession(VosControlSession* session);
  void onJoined();
  // The stream-status document a login carries; false when there is none.
  bool streamStatusDocument(std::string& out);
  void reset();

  // Streams.
  bool onIncomingStream(VosControlStream& stream, uint8_t type);
  bool onOutgoingStreamClosed(VosControlStream* stream);
  // The bytes of one slice of incoming control stream `streamId`.
  void onStreamData(uint16_t streamId, const uint8_t* data, size_t length);
  // Consumes whole frames at `data`; returns the bytes consumed (0: needs
  // more), negative for a stream that cannot be read on.
  int parseFrame(const uint8_t* data, size_t size);

  // Handlers, public for the client and tests.
  void onPong1(const protocol::VosPong1& pong);
  void onClientRoleResponse(const protocol::VosClientRoleRes& res);
  void onRenewTokenResponse(const protocol::VosRenewTokenRes& res);
  void OnSyncRemoteSubscribeFallbackOptionRes(
      const protocol::VosSyncRemoteSubscribeFallbackOptionRes& res);
  void onDownlinkInfoReceived(const protocol::VosDownlinkInfo& info);
  void onKeyFrameRequest(const protocol::VosKeyFrameReq& req);
  void onUnicastPacket(const protocol::VosUnicastPacket& packet);
  void onBroadcastPacket(const ::commons::packet& packet);

  // State, for the client and tests.
  uint16_t pingSeq() const { return pingSeq_; }
  uint16_t roleSeq() const { return roleSeq_; }
  uint32_t lastRole() const { return lastRole_; }
  uint8_t lastLossType() const { return lastLossType_; }
  uint32_t fallbackReportMethod() const { return fallbackReportMethod_; }
  uint32_t maxDownlinkLevel() const { return maxDownlinkLevel_; }
  size_t streamBufferCount() const { return streamBuffers_.size(); }
  bool hasControlStream() const { return controlStream_ != nullptr; }
  VosStreamStatusSync& streamStatus() { return *streamStatus_; }
  bool usesLegacySync() const { return legacySync_; }

 private:
  void registerUris();
  void dispatchPacket(uint16_t service, uint16_t uri, ::commons::unpacker& up);
  void noteActivity();
  std::string tag() const;

  VosControlClient& client_;
  VosControlCallPort& call_;
  RexferStats& rexferStats_;
  std::function<void()> activityCallback_;
  uint32_t channelIndex_ = 0;
  uint32_t fallbackReportMethod_ = 2;
  uint32_t maxDownlinkLevel_ = 0;
  VosControlSession* session_ = nullptr;
  VosControlStream* controlStream_ = nullptr;
  std::unique_ptr<VosStreamStatusSync> streamStatus_;
  bool legacySync_ = false;
  std::string renewTokenText_;
  uint16_t pingSeq_ = 0;
  uint16_t roleSeq_ = 0;
  uint32_t lastRole_ = 0;
  uint8_t lastLossType_ = 1;
  uint32_t instantModeSeq_ = 0;
  std::string lastSecureToken_;
  struct IncomingStream;
  std::unordered_map<uint16_t, std::unique_ptr<IncomingStream>> streamBuffers_;
  // Streams found broken: their bytes are ignored from then on.
  std::unordered_map<uint16_t, bool> brokenStreams_;
  DownlinkInfoSummary downlinkSummary_;
  // The relayed unicast and broadcast uris of the control stream.
  std::unique_ptr<::commons::UriHandlerTable> relayUris_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CONTROL_CHANNEL_H
