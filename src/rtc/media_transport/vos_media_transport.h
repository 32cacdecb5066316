// The media half of the multipath edge client: it opens the client's two
// outgoing signalling streams (reliable, type 0, for ordered data-stream
// messages; default, type 1, for everything else) on the client's
// universal-transport session when first needed, accepts the streams the
// edge server opens, turns every frame of an incoming signalling stream into
// one packet dispatched through the client's uri table, keeps which media
// streams each remote user has, and applies the stream policies:
// retransmission limits by direction and role, receive FEC for video,
// bitrate and padding bounds, and token-expiry notices.
//
// The transport reaches its client and its call only through the two seams
// below, so it runs against doubles and against the real client.
//
// Each signalling frame holds exactly one packet with its length prefix:
//
//   | 2 or 3 | length of the packet, prefix included (framing length form) |
//   | 2      | u16 service id (1)                                          |
//   | 2      | u16 uri                                                     |
//   | rest   | the message body                                            |
//
// Main queue only (stream callbacks, uri handlers, signal slots); no locks.
#ifndef ZP_RTC_MEDIA_TRANSPORT_VOS_MEDIA_TRANSPORT_H
#define ZP_RTC_MEDIA_TRANSPORT_VOS_MEDIA_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/packer.h"
#include "base/signal.h"
#include "commons/json_value.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/media_transport/transport_statistics.h"
#include "rtc/media_transport/vos_audio_transport.h"
#include "rtc/media_transport/vos_edge_media_messages.h"
#include "rtc/signaling/vos_media_messages.h"

namespace commons {
class packet;
class UriHandlerTable;
}  // namespace commons

namespace zorva::base {
class VosBroadcastPacket;
}

namespace zorva::nyt {
class BufferSlice;
class Session;
class Stream;
class StreamBase;
}  // namespace zorva::nyt

namespace zorva::rtc {

struct CallSignals;
class RexferStats;

// Stream types as the transport uses them.
enum VosStreamType : uint8_t {
  kVosReliableStream = 0,      // outgoing: uri 119; incoming: signalling
  kVosDefaultStream = 1,       // outgoing: every other packet; incoming: signalling
  kVosAudioStream = 2,         // incoming: counted as audio when it closes
  kVosVideoStream = 3,
  kVosFlaggedVideoStream = 4,
  kVosAudio3Stream = 6,
  kVosAudioEndpointStream = 9,
  kVosFecVideoStream = 10,
  kVosFecFlaggedVideoStream = 11,
};

// Send results shared by every sender.
inline constexpr int kVosSendNotJoined = -3;
inline constexpr int kVosSendRefused = -5;
inline constexpr int kVosSendNoStream = 4;

// ---- the client seam --------------------------------------------------------------------

// What the transport reads of, and asks of, its multipath client. Ticks are
// milliseconds of the xpal clock.
class VosMediaTransportOwner {
 public:
  virtual ~VosMediaTransportOwner() = default;
  virtual bool joined() const = 0;
  virtual int32_t channelIndex() const = 0;
  virtual uint64_t lastReceiveTick() const = 0;
  virtual void setLastReceiveTick(uint64_t tick) = 0;
  virtual uint64_t nextNotifyTick() const = 0;
  virtual void setNextNotifyTick(uint64_t tick) = 0;
  // Set while an outgoing stream closed with error 5 and no new session
  // came: no stream is opened.
  virtual bool noNewStreams() const = 0;
  // Not joined yet: treat the session as up (the first media packet proves
  // it).
  virtual void completeJoin() = 0;
  virtual ::commons::UriHandlerTable& uriTable() = 0;
  // Uri 106: the client sends its quit for reconnection, then handles the
  // code and details as a closing notice.
  virtual void onServerNotification(uint32_t code, const std::map<uint32_t, std::string>& details) = 0;
  // The session's send-algorithm bitrate range and padding range, bps,
  // both already clamped at 0. The client maps them onto its session's
  // path configuration (application source range, padding limits).
  virtual void setSendBitrateLimits(int32_t minBps, int32_t maxBps) = 0;
  virtual void setPaddingBitrateLimits(int32_t minBps, int32_t maxBps) = 0;
  // The session's paths with their figures (see readPathFigures), and the
  // IP texts of the extra-path addresses; none by default.
  virtual std::vector<TransportPath> transportPaths() { return {}; }
  virtual std::set<std::string> extraPathAddresses() { return {}; }
};

// ---- the call seam ----------------------------------------------------------------------

// What the transport needs of its call: identity, role, parameters, the
// call manager's and peer manager's entries, statistics and the engine.
// Every service has a neutral default.
class VosMediaTransportCall {
 public:
  virtual ~VosMediaTransportCall() = default;
  virtual std::string logTag() const { return {}; }
  virtual uint32_t cid() const { return 0; }
  virtual uint32_t localUid() const { return 0; }
  virtual std::string localAccount() const { return {}; }
  // 1 broadcaster, 2 audience.
  virtual int32_t clientRole() const { return 1; }
  virtual bool audienceBroadcastPermission() const { return false; }
  // The bank whose client-role and token-expiry signals the transport uses;
  // null: none.
  virtual CallSignals* signals() { return nullptr; }

  // Parameters of the connection, read at the moment of use.
  virtual int32_t readParamInt(const std::string&, int32_t fallback) const { return fallback; }
  virtual bool readParamBool(const std::string&, bool fallback) const { return fallback; }
  // A deep copy of the key's JSON value; empty when absent.
  virtual commons::JsonValue readParamJson(const std::string&) const { return {}; }
  // The global configuration's value of the key; false when it has none.
  virtual bool configInt32(const std::string&, int32_t&) const { return false; }

  // The call manager.
  virtual void onRecvStreamMessage(DataStreamPacket&) {}
  virtual void onRecvUnicastPacket(MediaPacket&) {}
  virtual void onRecvBroadcastPacket(RelayPacketRecord&) {}
  // Peer messages of every type but 7 and 8, to the peer-message observer.
  virtual void onRecvPeerMessage(uint32_t, uint16_t, const std::string&) {}
  // Decoded type-7 and type-8 records, to the media-control sink.
  virtual void onPeerFeedback(uint32_t, const VosPeerFeedback&) {}
  virtual void onPeerRecord8(uint32_t, const VosPeerRecord8&) {}
  // An incoming audio stream closed with error 1001, to the media-control
  // sink.
  virtual void onAudioStreamClosedByError(uint32_t) {}

  // The peer manager.
  virtual void onDataStreamState(const protocol::VosDataStreamState&) {}
  virtual void onPeerAudioStreamEnded(uint32_t) {}
  // Bytes of one audio packet received from `uid` on its audio streams.
  virtual void onPeerAudioBytes(uint32_t, uint64_t) {}

  // A frame of an incoming media stream (audio or video of `uid`), for the
  // audio and video receive paths; valid during the call only.
  virtual void onMediaFrame(uint8_t, uint32_t, uint16_t, const uint8_t*, size_t) {}

  // Call statistics; without them nothing is counted.
  virtual bool hasCallStats() const { return false; }
  virtual void addSentBytes(uint64_t) {}
  virtual void addReceivedBytes(uint64_t) {}
  // Size of the last datagram the engine's I/O received.
  virtual uint16_t lastReceivedDatagramSize() const { return 0; }

  // The engine: remote-configuration parameters (through the path that
  // refuses security settings) and the token-expiry event.
  virtual void applyRemoteParameters(const std::string&) {}
  virtual void onTokenPrivilegeWillExpire(const std::string&) {}

  // Where the transport's periodic statistics go; without a sink the
  // transport keeps no statistics timers.
  virtual TransportStatsSink* transportStatsSink() { return nullptr; }
  // The peer manager's state byte of a remote user.
  virtual uint8_t peerStateByte(uint32_t) const { return 0; }
};

// ---- records the senders take -----------------------------------------------------------

struct VosPeerMessageRecord {
  uint32_t peerUid = 0;
  uint16_t type = 0;
  std::string payload;
};

struct VosBroadcastRecord {
  uint16_t seq = 0;
  uint16_t secondNumber = 0;
  std::string payload;
  bool forced = false;
  // Let an audience send when the call's audience-broadcast permission is on.
  bool exempt = false;
};

// ---- the transport ----------------------------------------------------------------------

class VosMediaTransport : public base::SignalReceiver, public TransportStatsSource {
 public:
  // Every `receiveNotify` is at least this far apart.
  static constexpr uint64_t kReceiveNotifyPeriodMs = 1000;
  // The reliable stream's local retransmission limit.
  static constexpr uint8_t kReliableStreamRetries = 10;
  // The largest frame one write carries.
  static constexpr uint32_t kMaxFrameBytes = 0x400000;
  // Error of an incoming audio stream that the media-control sink hears of.
  static constexpr uint16_t kAudioClosedError = 1001;

  // `owner`, `resendStats` and `call` must outlive the transport, and the
  // owner's uri table must not dispatch once the transport is gone (the
  // table keeps the first handler registered for a uri, so one table serves
  // one transport). `receiveNotify` may be empty. With `audioOwner` (which
  // then outlives the transport too) the transport sends and receives audio
  // through a VosAudioTransport of its own on its session; without it audio
  // and video frames only reach the call seam's `onMediaFrame`.
  VosMediaTransport(VosMediaTransportOwner& owner, RexferStats& resendStats, std::function<void()> receiveNotify,
                    VosMediaTransportCall& call, AudioTransportOwner* audioOwner = nullptr);
  ~VosMediaTransport() override;
  VosMediaTransport(const VosMediaTransport&) = delete;
  VosMediaTransport& operator=(const VosMediaTransport&) = delete;

  // ---- called by the client
  // Forgets the session and every outgoing stream, the remote users'
  // streams and the per-user audio meters. Call it while the old session
  // still lives (or after it is gone with every stream): the transport
  // takes its callbacks and meters off the streams the session still has.
  void reset();
  // After reset: the newly accepted session (borrowed until the next
  // reset or the end).
  void attachSession(nyt::Session* session);
  // True when the transport took the incoming stream.
  bool acceptIncomingStream(uint8_t type, nyt::StreamBase* stream);
  void onIncomingStreamClosed(nyt::StreamBase* stream, uint16_t error);
  // True when the stream was one of the transport's outgoing streams.
  bool onStreamClosed(const nyt::Stream* stream);
  // A remote user went offline.
  void removePeer(uint32_t uid);
  void setBitrates(int32_t minBps, int32_t maxBps);

  // ---- senders: -3 before the join, else the write's result (0 written,
  // 4 no stream, or the stream's code); -5 where the role refuses.
  int sendPeerMessage(const VosPeerMessageRecord& record);
  int sendStreamMessage(const DataStreamPacket& packet);
  int sendDataStreamState(const VosDataStreamState& state);
  int sendRelayPacket(const ::commons::packet& packet);
  int sendUnicastPacket(const std::string& payload);
  int sendBroadcastPacket(const VosBroadcastRecord& record);
  int sendPublishPacket(const std::string& payload);
  // Audio, through the audio side: -3 without one (or before the join),
  // else VosAudioTransport's result.
  int sendAudioPacket(SAudioPacket& packet);
  // 0 / 0 without an audio side.
  int setAudioFrameParams(uint8_t count, uint8_t reduced);
  int getAudioFrameParams(uint8_t& count, uint8_t& reduced);

  // ---- receive entries (also reached through the uri table)
  // One frame of an incoming signalling stream; always consumed.
  void onSignallingFrame(const uint8_t* data, size_t length);
  void onStreamMessage(protocol::VosStreamMessage& message);
  void onUnicastPacket(protocol::VosUnicastPacket& packet);
  void onBroadcastPacket(base::VosBroadcastPacket& packet);
  void onCommand(const protocol::VosCommand& command);
  void onPeerMessage(const protocol::VosPeerMessage& message);
  void onServerNotification(const protocol::VosServerNotification& notification);
  void onTokenWillExpire(const protocol::VosTokenWillExpire& notice);
  void onTokenWillExpire2(const protocol::VosTokenWillExpire& notice);

  // ---- policies
  void onClientRoleChanged(int32_t oldRole, int32_t newRole);
  bool updateRxVideoFec(bool force);
  bool shouldEnableRxVideoFec();
  void setRxVideoFec(const commons::JsonValue& config);
  void applyRxVideoFec();
  void onRxVideoFecConfig(const commons::JsonValue& config);

  // ---- state, for the client and tests
  nyt::Session* session() const { return session_; }
  nyt::Stream* reliableStream() const { return reliableStream_; }
  nyt::Stream* defaultStream() const { return defaultStream_; }
  bool rxVideoFecEnabled() const { return rxVideoFecEnabled_; }
  bool rxVideoFecLimitsSet() const { return rxVideoFecLimitsSet_; }
  uint32_t rxVideoFecLimits() const { return rxVideoFecLimits_; }
  const std::unordered_map<uint32_t, std::unordered_set<uint16_t>>& peerStreams() const { return peerStreams_; }
  size_t peerStreamKindCount() const { return peerStreamKinds_.size(); }
  const protocol::VosTokenWillExpire& lastTokenNotice() const { return lastTokenNotice_; }
  // Takes these streams as the open signalling streams (benchmarks).
  void setSignallingStreamsForTest(nyt::Stream* reliable, nyt::Stream* deflt) {
    reliableStream_ = reliable;
    defaultStream_ = deflt;
  }
  // The length of the last packet written on the default stream.
  size_t lastWrittenLength() const { return lastWrittenLength_; }
  // Peer messages dropped because they named another user as addressee.
  uint64_t misaddressedPeerMessages() const { return misaddressedPeerMessages_; }
  // Null without an audio owner.
  VosAudioTransport* audio() const { return audio_.get(); }
  // Null without a statistics sink.
  TransportStatistics* statistics() const { return statistics_.get(); }

  // ---- TransportStatsSource: the attached session's figures (its
  // current path's), the owner's paths and the call's role and peers.
  bool sessionAttached() override;
  SessionStats sessionStats() override;
  void readSessionStats(SessionStats& out) override;
  // The session's bandwidth estimate, bit/s.
  uint64_t sessionRate() override;
  // The session's sent rate as the bytes of one second.
  uint64_t sessionByteCounter() override;
  uint64_t sessionIntervalUs() override;
  std::vector<TransportPath> paths() override { return owner_.transportPaths(); }
  std::set<std::string> extraPathAddresses() override { return owner_.extraPathAddresses(); }
  uint8_t peerStateByte(uint32_t uid) override { return call_.peerStateByte(uid); }
  int32_t clientRole() override { return call_.clientRole(); }
  int32_t readParamInt(const char* key) override { return call_.readParamInt(key, 0); }
  int sendPeerMessage(uint32_t uid, uint32_t type, const std::string& payload) override;

 private:
  struct PeerKinds {
    std::map<uint16_t, uint8_t> kinds;  // stream id -> 1 audio, 2 video, 3 flagged video
    uint64_t tick = 0;
  };
  struct RxFecOption {
    uint32_t mode = 1;
    bool enabled = false;
  };
  class AudioSession;

  void registerUris();
  // Takes the transport's callbacks and meters off the streams the session
  // still has, so that none reaches a transport or meter that is gone.
  void detachStreams();
  std::string tag() const;
  // Opens (when needed) and writes on the reliable or the default stream.
  int writePacket(const ::commons::packet& packet, bool reliable);
  int sendChecked(const ::commons::packet& packet, bool reliable);
  nyt::Stream* signallingStream(bool reliable);
  void installSignallingCallback(nyt::StreamBase* stream);
  void installMediaCallback(nyt::StreamBase* stream, uint8_t kind, uint32_t uid);
  void registerPeerStream(uint32_t uid, uint16_t streamId);
  void applyDownlinkRetries(nyt::StreamBase* stream, uint8_t type);
  void applyAudioDownlinkRetries(nyt::StreamBase* stream);
  void sendFecOption(nyt::Stream& stream);
  void noteMediaFrame(uint8_t kind, uint32_t uid, uint16_t streamId);
  uint64_t receiveTickOrNow() const;
  bool isRepeatNotice(const protocol::VosTokenWillExpire& notice) const;

  // Fixed after construction.
  VosMediaTransportOwner& owner_;
  RexferStats& resendStats_;
  std::function<void()> receiveNotify_;
  VosMediaTransportCall& call_;
  int32_t channelIndex_;
  // False once the transport is destroyed; checked after calls that may
  // destroy it.
  std::shared_ptr<bool> alive_;

  // Session state: cleared by reset. Streams are the session's.
  nyt::Session* session_ = nullptr;
  nyt::Stream* reliableStream_ = nullptr;
  nyt::Stream* defaultStream_ = nullptr;
  nyt::Stream* audioStream_ = nullptr;
  nyt::Stream* retiringAudioStream_ = nullptr;
  nyt::Stream* extraStreams_[2] = {nullptr, nullptr};
  std::vector<uint16_t> signallingIds_;  // incoming signalling streams
  std::unordered_map<uint32_t, std::unordered_set<uint16_t>> peerStreams_;
  std::map<uint32_t, PeerKinds> peerStreamKinds_;

  // Policies.
  bool rxVideoFecEnabled_ = false;
  std::optional<RxFecOption> rxVideoFecOption_;
  bool rxVideoFecLimitsSet_ = false;
  uint32_t rxVideoFecLimits_ = 0;
  protocol::VosTokenWillExpire lastTokenNotice_;

  // Reused by every send.
  ::commons::packer packer_;
  protocol::VosStreamMessage streamOut_;
  protocol::VosStreamMessageOrdered orderedOut_;
  size_t lastWrittenLength_ = 0;
  uint64_t misaddressedPeerMessages_ = 0;
  // Reused by every received stream message.
  DataStreamPacket received_;

  // The periodic statistics; their timers go before the session state.
  std::unique_ptr<TransportStatistics> statistics_;

  // The audio side and its view of the session; declared last so that they
  // go first.
  std::unique_ptr<AudioSession> audioSession_;
  std::unique_ptr<VosAudioTransport> audio_;
};

// The local stream description of version 0 (field 0 the cid, field 1 the
// local uid, string 0 the local account), serialised for a new stream.
std::vector<uint8_t> writeLocalStreamMeta(uint32_t cid, uint32_t uid, const std::string& account);

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_VOS_MEDIA_TRANSPORT_H
