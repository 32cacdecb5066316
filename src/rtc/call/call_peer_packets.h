// The small signalling packets the users of a channel exchange through the
// media edge servers: user state, local audio stopped/resumed, leaving,
// texts, network-tactics notes, codec hints and publish statistics.
//
// Every peer packet is a packed `commons::packet` (length prefix, u16
// service, u16 uri, body, little-endian) carried as the payload of a
// broadcast (uri 97) or unicast (uri 31) edge message. The service field is
// the packet type; a received packet is known by key = (uri << 16) | service:
//
//   key       service/uri  body
//   0x20000   0 / 2        u32 state flags, u8 network type, u8 0   user state
//   1         1 / 0        -                                       audio stopped
//   6         6 / 0        -                                       audio resumed
//   5         5 / 0        -                                       leaving
//   3, 101    3|101 / 0    u32 target uid (0 everyone), string     text
//   8         8 / 0        string                                  tactics note
//   10        10 / 0       bytes                                   codec hint
//   11        11 / 0       (the peer manager's)
//   13        13 / 0       u32 version (1000), map<u8,u32>          publish statistics
//   0x190001  1 / 25       an older-format audio packet            relayed audio
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_PEER_PACKETS_H
#define ZP_RTC_CALL_CALL_PEER_PACKETS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/media_transport/media_records.h"

namespace zorva::rtc {

inline constexpr uint32_t kPeerKeyUserState = 0x20000;
inline constexpr uint32_t kPeerKeyAudioStopped = 1;
inline constexpr uint32_t kPeerKeyAudioResumed = 6;
inline constexpr uint32_t kPeerKeyLeave = 5;
inline constexpr uint32_t kPeerKeyTextOld = 3;
inline constexpr uint32_t kPeerKeyText = 101;
inline constexpr uint32_t kPeerKeyTacticsNote = 8;
inline constexpr uint32_t kPeerKeyCodecHint = 10;
inline constexpr uint32_t kPeerKeyPeerOnly = 11;
inline constexpr uint32_t kPeerKeyPublishStat = 13;
inline constexpr uint32_t kPeerKeyRelayedAudio = 0x190001;
inline constexpr uint32_t kPublishStatVersion = 1000;

// A peer packet as built and parsed here: its service and uri, and the body
// written by `marshall` / read by `unmarshall`.
class PeerPacket : public ::commons::packet {
 public:
  PeerPacket(uint16_t service, uint16_t uri) : ::commons::packet(service, uri) {}
  uint32_t key() const { return (static_cast<uint32_t>(uri_) << 16) | service_; }
};

class PeerUserState : public PeerPacket {
 public:
  PeerUserState() : PeerPacket(0, 2) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t flags = 0;
  uint8_t networkType = 0;
};

// Packets without a body: audio stopped (1), resumed (6), leaving (5).
class PeerEmptyPacket : public PeerPacket {
 public:
  explicit PeerEmptyPacket(uint16_t type) : PeerPacket(type, 0) {}
};

class PeerText : public PeerPacket {
 public:
  explicit PeerText(uint16_t type = kPeerKeyText) : PeerPacket(type, 0) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t targetUid = 0;
  std::string text;
};

class PeerTacticsNote : public PeerPacket {
 public:
  PeerTacticsNote() : PeerPacket(8, 0) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  std::string note;
};

class PeerCodecHint : public PeerPacket {
 public:
  PeerCodecHint() : PeerPacket(10, 0) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  std::vector<uint8_t> hint;
};

class PeerPublishStat : public PeerPacket {
 public:
  PeerPublishStat() : PeerPacket(13, 0) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t version = kPublishStatVersion;
  std::map<uint8_t, uint32_t> values;
};


// What the peer packets need of the peer manager (absent: nothing happens).
class PeerPacketPeers {
 public:
  virtual ~PeerPacketPeers() = default;
  virtual void offlineFromBroadcast(uint32_t uid, int reason) = 0;
  virtual void onPeerActive(uint32_t uid) = 0;
  virtual void onUserState(uint32_t uid, uint32_t flags) = 0;
  // 1 when the peer manager consumed the packet.
  virtual int onPeerPacket(uint32_t uid, uint32_t key, ::commons::unpacker& up) = 0;
  // The sender's duplicate filter, asked after the record was marked and
  // only for records the call did not consume itself; 1 drops the record.
  virtual int filterBroadcast(const MediaPacket&) { return 0; }
};

// The inputs of the user state word, each read from the store's watches by
// the owner (never parsed per packet).
struct PeerUserStateInputs {
  bool audioUplinkDisabled = false;
  int32_t sdkBroadcastVersion = 0;
  bool audioEnabled = true;
  bool audioPaused = false;
  bool audioRecord = false;
  int32_t networkType = 0;
};

// What the peer packets need of their call. Main queue only.
class CallPeerHost {
 public:
  virtual ~CallPeerHost() = default;
  virtual uint32_t localUid() = 0;
  virtual int32_t clientRole() = 0;
  virtual bool audienceBroadcastPermission() = 0;
  virtual bool userAccountMode() = 0;
  virtual bool suaSwitch() = 0;
  // The user-account manager knows the uid.
  virtual bool knowsAccountUid(uint32_t uid) = 0;
  virtual PeerUserStateInputs userStateInputs() = 0;
  // The controller's broadcast and unicast sends; nothing without one.
  virtual void sendBroadcastPacket(RelayPacketRecord& record) = 0;
  virtual void sendUnicastPacket(const std::string& payload) = 0;
  // Adds the last received datagram's size to the relay receive counter.
  virtual void countRelayReceive() = 0;
  // Null without a peer manager.
  virtual PeerPacketPeers* peers() = 0;
  // The call context's peer-message receiver (sender, text); may do nothing.
  virtual void deliverPeerText(uint32_t uid, const std::string& text) = 0;
  virtual void tacticsPeerNote(const std::string& note) = 0;
  // The same with the broadcast's sender, which a report must match.
  virtual void tacticsPeerNoteFrom(uint32_t /*senderUid*/, const std::string& note) {
    tacticsPeerNote(note);
  }
  // `peerCodecHint`, then the codec applied with both parameters -1.
  virtual void applyCodecHint(uint8_t hint, const char* codec) = 0;
  virtual void emitPublishBroadcast(uint32_t uid, const PeerPublishStatRecord& record) = 0;
  virtual int deliverRelayedAudio(audio_packet_t& packet) = 0;
  virtual const std::vector<std::pair<BroadcastPacketSink*, int>>& broadcastSinks() = 0;
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> tick,
                                                 uint32_t intervalMs) = 0;
  virtual uint64_t wallMs() = 0;
  virtual const char* logTag() = 0;
};

// The user-account acceptance rule: every sender unless the call uses
// string accounts without the switch; then only uids the accounts know.
bool acceptPeerSender(bool userAccountMode, bool suaSwitch, bool known);

class CallPeerPackets {
 public:
  static constexpr int64_t kAudienceGraceMs = 10000;
  static constexpr uint32_t kMuteRepeatMs = 2000;
  static constexpr int kMuteRepeatCount = 2;

  explicit CallPeerPackets(CallPeerHost& host);
  ~CallPeerPackets();
  CallPeerPackets(const CallPeerPackets&) = delete;
  CallPeerPackets& operator=(const CallPeerPackets&) = delete;

  // A broadcaster always; an audience until its grace deadline.
  bool canSendPeerPackets();
  // Always 0.
  int broadcastPacket(const ::commons::packet& packet, uint8_t first, uint8_t second,
                      uint8_t third, uint8_t fourth);
  void sendByUnicast(const ::commons::packet& packet);
  uint32_t userStateFlags();
  void sendUserState();
  // Sends to everyone by broadcast, or by unicast once a text came that way.
  void sendMessage(std::string text);
  // -5 for an audience without the broadcast permission; else 0.
  int sendTacticsNote(const std::string& note);
  // The key-5 notice by broadcast, then by unicast.
  void sendLeaveNotices();

  // Handlers of the call signals.
  void onLocalAudioMuted(bool idle);
  void onClientRoleChanged(int32_t oldRole, int32_t newRole);
  void onLocalPublishStat(const ::commons::packet& packet);

  bool acceptSender(uint32_t uid);
  void onRecvBroadcastPacket(RelayPacketRecord& record);
  void onRecvUnicastPacket(RelayPacketRecord& record, bool viaBroadcast);

  uint16_t broadcastSeq() const { return broadcastSeq_; }
  void setBroadcastSeqForTest(uint16_t seq) { broadcastSeq_ = seq; }
  bool sendMessagesByUnicast() const { return sendMessagesByUnicast_; }
  int64_t audienceGraceDeadline() const { return audienceGraceDeadline_; }
  void setAudienceGraceDeadline(int64_t tick) { audienceGraceDeadline_ = tick; }
  bool hasMuteRepeaterForTest() const { return muteRepeater_ != nullptr; }

 private:
  class MuteRepeater;

  // Reads the header; false for an incomplete one.
  bool readKey(RelayPacketRecord& record, ::commons::unpacker& up, uint32_t& key);
  void defaultHandler(RelayPacketRecord& record, bool viaBroadcast, ::commons::unpacker& up,
                      uint32_t key);

  CallPeerHost& host_;
  uint16_t broadcastSeq_ = 0;
  bool sendMessagesByUnicast_ = false;
  int64_t audienceGraceDeadline_ = 0;
  std::unique_ptr<MuteRepeater> muteRepeater_;
  ::commons::packer packer_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_PEER_PACKETS_H
