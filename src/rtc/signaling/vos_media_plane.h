// The media plane of the classic edge client: uplink audio (uri 144), the
// two downlink audio formats (25/27 and 144/145), audio resends in both
// directions (26, 129, 130, 145), data-stream messages (119, 135, 121, 122)
// and their resends from the sent-packet table (120 -> 121), the call
// manager's inner packets (31, 34, 97, 116, 143), and the 20 ms traffic
// timer that feeds the uplink resend unit and the resend rate.
//
// The client owns one and gives it two seams: its link (join state,
// transport, receive tick) and the call (identity, audio gates, peer
// registry, the call manager's receive entries, statistics).
//
// Threading: main queue only, like the client.
#ifndef ZP_RTC_SIGNALING_VOS_MEDIA_PLANE_H
#define ZP_RTC_SIGNALING_VOS_MEDIA_PLANE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/packer.h"
#include "base/packet.h"
#include "rtc/call/call_timer.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_audio_packet.h"
#include "rtc/signaling/vos_media_messages.h"

namespace zorva::base {
class VosBroadcastPacket;
}

namespace zorva::rtc {

struct audio_packet_t;
class PacketAssembler;
class StreamSeqPacketCache;

namespace protocol {
class VosAudioPacket;
class VosDataStreamPacket;
class VosDataStreamPacketView;
class VosStreamMessageView;
class VosAudioRexferReq;
class VosAudioRexferRes3;
class VosDataStreamRexferReq;

// A resent uplink audio packet: the layout of uri 144 under uri 145.
class VosAudio3RexferPacket : public VosAudio3Packet {
 public:
  static constexpr uint16_t kUri = 145;
  VosAudio3RexferPacket() { uri_ = kUri; }
  uint16_t uri() const override { return kUri; }
};
}  // namespace protocol

// Fills `out` from a uri 144 or 145 packet: the record sequence, the size
// (51 + the sum of each frame's length + 13) and one frame per entry, each
// naming the packet's sender. `out`'s frame list is reused.
void extractAudio3Frames(const protocol::VosAudio3Packet& packet, uint8_t kind, SAudioPacket& out);

// Sends resent audio for the uplink resend unit.
class VosResendSender {
 public:
  virtual ~VosResendSender() = default;
  // True without sending while the link is down; false when the send
  // failed; true and counted otherwise.
  virtual bool send(protocol::VosAudio3RexferPacket& packet, size_t size) = 0;
  virtual uint64_t resentBytes() const = 0;
  virtual uint64_t extraCounter() const = 0;
  virtual int channelIndex() const = 0;
};

// The uplink resend unit (audio HARQ); built by the call when configured.
class HarqUplink {
 public:
  virtual ~HarqUplink() = default;
  // Every 20 ms: the bytes released, or -1 when it has no pacer.
  virtual int32_t onTimer() = 0;
  virtual void onRexferRequest(const protocol::VosAudioRexferReq& request) = 0;
  // At most once a second: the uplink audio send rate (bps), and whether a
  // sent frame had flag 0x02.
  virtual void updateRate(int32_t sendRateBps, uint8_t harqFlag) = 0;
};

// What the plane needs of its client.
class VosMediaLink {
 public:
  virtual ~VosMediaLink() = default;
  // Joined with a connected transport.
  virtual bool linkReady() = 0;
  // Hands the message to the transport without the join check; -3 without
  // a connected transport.
  virtual int sendRaw(const ::commons::packet& message) = 0;
  // Tick of the previous accepted packet (the current one is still being
  // handled); 0 before any.
  virtual uint64_t lastReceiveTick() = 0;
  virtual int channelIndex() = 0;
  // Bytes of the datagram being handled.
  virtual uint16_t currentPacketSize() = 0;
  // One newer-format audio packet received, for the link's downlink meter.
  virtual void countAudioDown() {}
};

// The audio settings the plane checks per packet, kept current by the
// call from the store's watches.
struct VosAudioGate {
  bool audioEnabled = true;
  bool audioPaused = false;
  bool uplinkDisabled = false;
  bool open() const { return audioEnabled && !audioPaused && !uplinkDisabled; }
};

// What the plane needs of its call. Main queue only.
class VosMediaCallPort {
 public:
  virtual ~VosMediaCallPort() = default;
  virtual const char* mediaLogTag() = 0;
  virtual uint32_t mediaCid() = 0;
  virtual uint32_t mediaLocalUid() = 0;
  // 1 broadcaster, 2 audience.
  virtual int32_t mediaClientRole() = 0;
  virtual bool audienceBroadcastPermission() = 0;
  virtual VosAudioGate audioGate() = 0;
  // The peer manager knows the uid (resent audio is only taken then).
  virtual bool peerKnown(uint32_t uid) = 0;
  // The data-stream handler's sent-packet table; null without one.
  virtual StreamSeqPacketCache* sentPacketTable() = 0;
  // The call manager's packet assembler; null without one.
  virtual PacketAssembler* packetAssembler() = 0;

  // The call manager's receive entries.
  virtual int onRecvAudioPacket(audio_packet_t& packet) = 0;
  virtual int onRecvAudioPacket(SAudioPacket& packet) = 0;
  virtual void onRecvStreamMessage(DataStreamPacket& packet) = 0;
  virtual void onRecvSequencedStreamMessage(DataStreamPacket& packet) = 0;
  // A peer's data-stream state (uri 122): the last sequence it sent.
  virtual void onRecvDataStreamState(const VosDataStreamState& /*state*/) {}
  virtual void onRecvUnicastPacket(RelayPacketRecord& record) = 0;
  virtual void onRecvBroadcastPacket(RelayPacketRecord& record) = 0;
  virtual void onRecvPeerMessage(uint32_t uid, uint8_t type, const std::string& bytes) = 0;

  // The call statistics and link meters.
  virtual void addRelaySendBytes(uint64_t bytes) = 0;
  virtual void addRelayReceiveBytes(uint64_t bytes) = 0;
  virtual void onAudioPacketSent(const SAudioPacket& packet) = 0;
  // The "AudioDown" meter: sender, the packet's first u16, the record's
  // sequence.
  virtual void onAudioReceived(uint32_t uid, uint16_t codecWord, uint16_t recordSeq) = 0;
  // The call signal `resendRate` (kbps).
  virtual void emitResendRate(int kbps) = 0;
  // Null unless "che.audio.enable_rexfer_control" is on.
  virtual std::unique_ptr<HarqUplink> createHarqUplink(VosResendSender& sender) = 0;
  virtual std::unique_ptr<CallTimer> createMediaTimer(std::function<void()> tick,
                                                      uint32_t intervalMs) = 0;
};

class VosMediaPlane : private VosResendSender {
 public:
  static constexpr uint32_t kTrafficTimerMs = 20;
  static constexpr uint64_t kTrafficWindowMs = 1001;

  // Both must outlive the plane.
  VosMediaPlane(VosMediaLink& link, VosMediaCallPort& call);
  ~VosMediaPlane() override;
  VosMediaPlane(const VosMediaPlane&) = delete;
  VosMediaPlane& operator=(const VosMediaPlane&) = delete;

  // Adds the media uris to the client's dispatcher.
  void registerUris(::commons::UriHandlerTable& dispatcher);
  // Join success: (re)arms the traffic timer and remakes the resend unit.
  void onJoinSuccess();

  // Sends: -3 unless the link is ready, -5 when refused by the audio state
  // or the role, else the transport's result.
  int sendAudioPacket(SAudioPacket& packet);
  int sendAudioRexferReq(uint32_t peerUid, uint32_t value, uint32_t count, const uint16_t* seqs);
  int sendStreamMessage(DataStreamPacket& packet);
  int sendDataStreamState(VosDataStreamState& state);
  int sendBroadcastPacket(RelayPacketRecord& record);
  int sendUnicastPacket(RelayPacketRecord& record);
  int sendRelayPacket(const ::commons::packet& packet);
  int sendPublishPacket(const std::string& payload);
  // To `peerUid` only, through the edge.
  int sendPeerMessage(uint32_t peerUid, uint16_t type, const std::string& bytes);

  // Receive entries (also reached through the dispatcher).
  void onAudioPacket(protocol::VosAudioPacket& packet, bool resent);
  void onAudio3Packet(protocol::VosAudio3Packet& packet, bool resent);
  void onAudioRexferRes(const protocol::VosAudioRexferRes3& response);
  void onAudioRexferReq(const protocol::VosAudioRexferReq& request);
  void onStreamMessage(const protocol::VosStreamMessageView& message, bool ordered);
  void onDataStreamPacket(const protocol::VosDataStreamPacketView& packet);
  void onDataStreamState(const protocol::VosDataStreamState& message);
  void onDataStreamRexferReq(const protocol::VosDataStreamRexferReq& request);
  void onUnicastPacket(protocol::VosUnicastPacket& packet);
  void onBroadcastPacket(base::VosBroadcastPacket& packet);
  void onPeerMessage(protocol::VosPeerMessage& message);
  void onTrafficTick();

  uint16_t audioSeqForTest() const { return audioSeq_; }
  uint64_t audioBytesSentForTest() const { return audioBytesSent_; }
  uint64_t resentBytesForTest() const { return resentBytes_; }
  uint8_t harqFlagForTest() const { return harqFlag_; }
  HarqUplink* harqUplinkForTest() const { return harq_.get(); }
  VosResendSender& resendSenderForTest() { return *this; }
  // Peer messages dropped because they named another user as addressee.
  uint64_t misaddressedPeerMessages() const { return misaddressedPeerMessages_; }

 private:
  // ---- VosResendSender
  bool send(protocol::VosAudio3RexferPacket& packet, size_t size) override;
  uint64_t resentBytes() const override { return resentBytes_; }
  uint64_t extraCounter() const override { return 0; }
  int channelIndex() const override { return link_.channelIndex(); }

  int sendChecked(const ::commons::packet& message);
  uint64_t receiveTickOrNow();
  template <class Message, class Deliver>
  void deliverStreamPacket(const Message& message, uint8_t source, Deliver deliver);
  uint32_t packedLength(const ::commons::packet& message);

  VosMediaLink& link_;
  VosMediaCallPort& call_;
  uint16_t audioSeq_ = 0;
  uint64_t audioBytesSent_ = 0;
  uint64_t audioBytesAtTick_ = 0;
  uint64_t resentBytes_ = 0;
  uint64_t resentBytesAtTick_ = 0;
  uint8_t harqFlag_ = 0;
  uint64_t lastTrafficTick_ = 0;
  uint64_t misaddressedPeerMessages_ = 0;
  std::unique_ptr<HarqUplink> harq_;
  std::unique_ptr<CallTimer> trafficTimer_;
  // Reused per message.
  protocol::VosAudio3Packet uplink_;
  SAudioPacket downlink_;
  ::commons::packer measure_;
  // The record lent to each received data-stream message (see
  // deliverStreamPacket); its payload storage is kept up to this size.
  static constexpr size_t kKeptStreamPayloadBytes = 4096;
  std::unique_ptr<DataStreamPacket> spareStreamRecord_;
  // Set while a data-stream record is with the call: the plane's end marks
  // it, so that the delivery touches nothing of the plane afterwards.
  bool* gone_ = nullptr;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_MEDIA_PLANE_H
