// The call manager's audio path and peer packets, bound to its call
// context and to the edge-server controller's media sends.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_MANAGER_MEDIA_H
#define ZP_RTC_CALL_CALL_MANAGER_MEDIA_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/call/call_peer_packets.h"

namespace zorva::rtc {

class CallContext;
class CallStatistics;

// The media sends of the edge-server controller. A controller that carries
// media implements it beside `CallVosController`; without one the audio
// path and the peer packets send nothing.
class CallMediaSender {
 public:
  virtual ~CallMediaSender() = default;
  virtual void sendAudioPacket(SAudioPacket& packet) = 0;
  virtual void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                                  const uint16_t* seqs) = 0;
  virtual void sendBroadcastPacket(RelayPacketRecord& record) = 0;
  virtual void sendUnicastPacket(const std::string& payload) = 0;
  virtual bool setAudioFrameParams(uint8_t count, uint8_t reduced) = 0;
  virtual bool getAudioFrameParams(uint8_t& count, uint8_t& reduced) = 0;
  // The multipath client kind: it groups frames itself.
  virtual bool clientKindSwitch() = 0;
};

// What the call manager gives its media besides the call context.
struct CallManagerMediaHooks {
  // The controller's media sends; may answer null.
  std::function<CallMediaSender*()> sender;
  // A packet assembler of the given capacity; empty: the call's own
  // assembler; a null result: none, and no uplink audio leaves.
  std::function<std::unique_ptr<PacketAssembler>(size_t)> createAssembler;
  std::function<std::unique_ptr<CallTimer>(std::function<void()>, uint32_t)> createTimer;
  // A peer's tactics note and the uid of the broadcast that carried it;
  // empty: notes are dropped.
  std::function<void(uint32_t senderUid, const std::string& note)> tacticsNote;
  // The call statistics; may answer null.
  std::function<CallStatistics*()> statistics;
  // The peer book's view of the users' broadcasts; may answer null.
  std::function<PeerPacketPeers*()> peers;
};

class CallManagerMedia : public CallAudioHost, public CallPeerHost, public base::SignalReceiver {
 public:
  // `context` must outlive this object. Connects to the call's
  // `audioDeviceEnabled`, `localAudioMuted`, `clientRoleChanged` and
  // `localPublishStat` (broadcast while peer packets may be sent).
  CallManagerMedia(CallContext& context, CallManagerMediaHooks hooks);
  ~CallManagerMedia() override;
  CallManagerMedia(const CallManagerMedia&) = delete;
  CallManagerMedia& operator=(const CallManagerMedia&) = delete;

  CallAudioPath& audioPath() { return audio_; }
  // The receivers the connection's audio side registers for downlink audio
  // (either may be null); both borrowed until replaced. The receiver lists
  // are rebuilt at once.
  void setExtraAudioSinks(AudioPacketSink* packets, AudioFrameSink* frames);
  CallPeerPackets& peerPackets() { return peers_; }

  // ---- CallAudioHost
  bool inCall() const override;
  bool audioResendEnabled() const override;
  bool isAudioUplinkDisabled() const override;
  bool hasEncryption() const override;
  // The call's packet encryption keeps no timing counters of its own here.
  PacketTimingCounters* encryptionTiming() override { return nullptr; }
  PacketObserver* packetObserver() override { return nullptr; }
  AudioPacketSink* encryptionPacketFilter() override;
  AudioFrameSink* encryptionFrameFilter() override;
  // The local user's peer book's views, through the call context.
  const PeerAudioSinks* peerSinks() override;
  AudioPacketSink* firstExtraSink() override { return extraPacketSink_; }
  AudioFrameSink* secondExtraSink() override { return extraFrameSink_; }
  bool hasController() const override;
  bool clientKindSwitch() const override;
  void sendAudioPacket(SAudioPacket& packet) override;
  void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count, const uint16_t* seqs) override;
  bool setControllerFrameParams(uint8_t count, uint8_t reduced) override;
  bool getControllerFrameParams(uint8_t& count, uint8_t& reduced) override;
  void addUplinkBytes(uint64_t bytes, uint8_t packetFlags) override;
  void onAudioPacketSent(const SAudioPacket&) override {}
  void onAudioSendSpent(uint64_t) override {}
  void onAudioPacketReceived(int, uint64_t) override {}
  void onAudioGroupReceived(uint64_t) override {}
  bool acceptSender(uint32_t uid) override { return peers_.acceptSender(uid); }
  std::unique_ptr<PacketAssembler> createAssembler(size_t capacity) override;
  std::unique_ptr<CallTimer> createTimer(std::function<void()> tick, uint32_t intervalMs) override;

  // ---- CallPeerHost
  uint32_t localUid() override;
  int32_t clientRole() override;
  bool audienceBroadcastPermission() override;
  bool userAccountMode() override;
  bool suaSwitch() override;
  bool knowsAccountUid(uint32_t uid) override;
  PeerUserStateInputs userStateInputs() override;
  void sendBroadcastPacket(RelayPacketRecord& record) override;
  void sendUnicastPacket(const std::string& payload) override;
  void countRelayReceive() override {}
  PeerPacketPeers* peers() override { return hooks_.peers ? hooks_.peers() : nullptr; }
  void deliverPeerText(uint32_t, const std::string&) override {}
  void tacticsPeerNote(const std::string&) override {}
  void tacticsPeerNoteFrom(uint32_t senderUid, const std::string& note) override {
    if (hooks_.tacticsNote) hooks_.tacticsNote(senderUid, note);
  }
  void applyCodecHint(uint8_t hint, const char* codec) override;
  void emitPublishBroadcast(uint32_t uid, const PeerPublishStatRecord& record) override;
  int deliverRelayedAudio(audio_packet_t& packet) override;
  const std::vector<std::pair<BroadcastPacketSink*, int>>& broadcastSinks() override {
    return audio_.broadcastSinks();
  }
  uint64_t wallMs() override;
  const char* logTag() override;

 private:
  CallMediaSender* sender() const { return hooks_.sender ? hooks_.sender() : nullptr; }

  CallContext& context_;
  CallManagerMediaHooks hooks_;
  class EncryptionFilter;
  // Made for the call's packet encryption on first need; null without one.
  EncryptionFilter* encryptionFilter();
  std::unique_ptr<EncryptionFilter> encryptionFilter_;
  AudioPacketSink* extraPacketSink_ = nullptr;
  AudioFrameSink* extraFrameSink_ = nullptr;
  CallAudioPath audio_;
  CallPeerPackets peers_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_MANAGER_MEDIA_H
