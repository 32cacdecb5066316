// The receive side of a running call: the local user's peer book, which the
// connection hands the call through slot 5 of its listener table, is fed
// with the call's data-stream messages and their resends (through the
// data-stream handler), the peers' data-stream states, remote audio frames
// and broadcasts; its receive timers run on the call's timers. What the
// peers hand out goes to the application (messages, stream-message errors)
// and to the call's signals (statistics, remote stream states); resend
// requests leave as media packets of the call.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_MANAGER_RECEIVE_H
#define ZP_RTC_CALL_CALL_MANAGER_RECEIVE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/transport/audio_dlink_rexfer.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/local_user/peer_manager.h"

namespace zorva::rtc {

class CallContext;
class DataStreamHandler;
class DataStreamReceiver;
class IEngineEventHandler;
struct SAudioPacket;

class CallReceiveSide : public PeerReceivePort,
                        public audio::AudioRexferContext,
                        public IPublishStatusObserver,
                        public ISubscribeStatusObserver,
                        public PeerPacketPeers {
 public:
  struct Hooks {
    // The call's data-stream handler when it exists (never creates one).
    std::function<DataStreamHandler*()> existingHandler;
    // The application's handler; may answer null.
    std::function<IEngineEventHandler*()> application;
    // Sends one packed media packet through the call's edge clients.
    std::function<void(const std::string&)> sendMediaPacket;
    // The call's periodic timers.
    PeerManagerImpl::ReceiveTimerFactory createTimer;
    // Sends a peer's audio resend request through the call's edge
    // controller; empty: the peers' audio is not filtered.
    std::function<void(uint32_t uid, uint32_t nowMs, uint32_t count, const uint16_t* seqs)>
        sendAudioRexferReq;
  };

  CallReceiveSide(CallContext& context, Hooks hooks);
  ~CallReceiveSide() override;
  CallReceiveSide(const CallReceiveSide&) = delete;
  CallReceiveSide& operator=(const CallReceiveSide&) = delete;

  // Takes the peer book of the context's listener table, letting go of an
  // earlier one; an empty slot leaves the call without a receive side.
  void attach();
  void detach();
  // Null while detached.
  PeerManagerImpl* peers() const { return peers_; }
  DataStreamReceiver* dataStreamReceiver() const;

  // A peer's data-stream state (uri 122).
  void onDataStreamState(const VosDataStreamState& state);
  // Every frame of a remote audio packet counts for its sender, who is
  // present in the channel from then on (see notePeerActive); frames its
  // sender's resend unit refuses (duplicates, stale ones) leave the packet.
  void onAudioPacket(SAudioPacket& packet);
  // 1: the sender's resend unit refused the packet, to drop; 0 otherwise.
  int filterAudioPacket(const audio_packet_t& packet);
  // A packet of `uid` arrived: a user not yet online comes online in the
  // peer book (made when the call knows its account) and the call's
  // peer-online signal fires once, with the time since the join began.
  // Uid 0 and the local user are passed over; nothing happens while
  // detached.
  void notePeerActive(uint32_t uid);
  // `uid` left the channel (`reason` 0 quit, 1 dropped, 2 became audience):
  // when it was known, its record goes and the call's peer-offline signal
  // fires once.
  void notePeerGone(uint32_t uid, int reason);

  // ---- PeerPacketPeers: the users' own broadcasts.
  void offlineFromBroadcast(uint32_t uid, int reason) override;
  void onPeerActive(uint32_t uid) override { notePeerActive(uid); }
  void onUserState(uint32_t uid, uint32_t flags) override;
  // The media events (audio and video stopped and resumed) go to the peer
  // book; the packet goes on (0).
  int onPeerPacket(uint32_t uid, uint32_t key, ::commons::unpacker& up) override;
  // 1: a repeated broadcast of its sender, to drop.
  int filterBroadcast(const MediaPacket& packet) override;

  // ---- IPublishStatusObserver: the edge's notice of the users in the
  // channel; a user it lists is present, one it reports offline is gone.
  void onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                const std::vector<PeerPublishStatus>& offlined,
                                const PublishStatusTable& table) override;
  // ---- ISubscribeStatusObserver: passed on to the peer book.
  void onSubscribeStatus(bool a, bool major, bool minor) override;

  // ---- PeerReceivePort
  void deliverStreamMessage(const DataStreamPacket& packet) override;
  void reportStreamError(const StreamErrorRecord& record) override;
  void sendDataStreamRexferReq(uint32_t peerUid, uint16_t streamWord,
                               const std::vector<uint32_t>& seqs) override;
  void onDataStreamStats(uint32_t uid, uint16_t streamWord,
                         const ReceiveQualityStats& stats) override;
  void onRemoteAudioState(uint32_t uid, uint32_t from, uint32_t to, uint32_t elapsedMs,
                          bool) override;
  void onRemoteVideoState(uint32_t uid, uint32_t from, uint32_t to, uint32_t elapsedMs,
                          bool) override;
  audio::AudioRexferContext* audioRexferContext() override;
  std::string peerAccount(uint32_t uid) override;
  uint32_t localUid() override;
  bool callJoined() override;
  int64_t parameterStore() override;
  void onPeerOnline(uint32_t uid, int elapsedSinceJoinMs) override;
  void onPeerOffline(uint32_t uid, const std::string& reasonText, int reason) override;
  void onPeerAudioMuted(uint32_t uid, bool muted) override;
  void onPeerVideoMuted(uint32_t uid, bool muted) override;
  void onFirstRemoteAudio(uint32_t uid, int codec, int lapseMs) override;
  void onFirstRemoteDataStream(uint32_t uid, uint16_t stream, int lapseMs) override;
  // The second figure and the burst are the call's statistics' own.
  void onAudioStats(uint32_t uid, const ReceiveQualityStats& stats, const ReceiveQualityStats*,
                    uint16_t) override;
  void onPeerStateFlags(uint32_t uid, uint32_t flags) override;
  void onRemoteAudioInactive(uint32_t uid, bool inactive) override;
  void onRemoteVideoInactive(uint32_t uid, bool inactive) override;
  void onRemoteVideoEnabled(uint32_t uid, bool enabled) override;
  void onRemoteLocalVideoEnabled(uint32_t uid, bool enabled) override;
  void onRemoteAudioUnsubscribed(uint32_t uid, bool unsubscribed) override;
  void onRecvStreamChanged(uint32_t uid, int oldStream, int newStream) override;
  int elapsedSinceJoinMs() override;

  // ---- audio::AudioRexferContext: the call's parameters and its edge
  // controller.
  int readParamInt(const char* key) override;
  bool readParamBool(const char* key) override;
  void sendAudioRexferReq(uint32_t uid, uint32_t nowMs, uint32_t count,
                          const uint16_t* seqs) override;

 private:
  bool useReceiverReport() const;

  CallContext& context_;
  Hooks hooks_;
  PeerManagerImpl* peers_ = nullptr;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_MANAGER_RECEIVE_H
