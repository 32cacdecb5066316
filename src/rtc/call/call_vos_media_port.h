// The call's side of a classic client's media plane: what the client's
// media handlers and sends need of the call context and the call manager.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_VOS_MEDIA_PORT_H
#define ZP_RTC_CALL_CALL_VOS_MEDIA_PORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/signaling/harq_uplink.h"
#include "rtc/signaling/vos_audio_gate.h"
#include "rtc/signaling/vos_media_plane.h"

namespace zorva::rtc {

class CallContext;
class CallManager;
class CallStatistics;

// The call's side of a classic client's media plane: the call manager's
// audio path, peer packets and data streams. The audio gate follows the
// store's watches, so no packet reads the store.
class CallVosMediaPort final : public VosMediaCallPort, public HarqCallPort {
 public:
  // Both borrowed, outliving the port.
  CallVosMediaPort(CallContext& context, CallManager& manager);
  ~CallVosMediaPort() override;

  const char* mediaLogTag() override;
  uint32_t mediaCid() override;
  uint32_t mediaLocalUid() override;
  int32_t mediaClientRole() override;
  bool audienceBroadcastPermission() override;
  VosAudioGate audioGate() override;
  // No peer registry is kept yet: resent audio is taken from any sender the
  // call accepts.
  bool peerKnown(uint32_t uid) override;
  StreamSeqPacketCache* sentPacketTable() override;
  PacketAssembler* packetAssembler() override;
  int onRecvAudioPacket(audio_packet_t& packet) override;
  int onRecvAudioPacket(SAudioPacket& packet) override;
  void onRecvStreamMessage(DataStreamPacket& packet) override;
  void onRecvSequencedStreamMessage(DataStreamPacket& packet) override;
  void onRecvDataStreamState(const VosDataStreamState& state) override;
  void onRecvUnicastPacket(RelayPacketRecord& record) override;
  void onRecvBroadcastPacket(RelayPacketRecord& record) override;
  void onRecvPeerMessage(uint32_t uid, uint8_t type, const std::string& bytes) override;
  // The call statistics' peer-packet and audio byte totals (nothing before
  // the call has statistics).
  void addRelaySendBytes(uint64_t bytes) override;
  void addRelayReceiveBytes(uint64_t bytes) override;
  void onAudioPacketSent(const SAudioPacket& packet) override;
  void onAudioReceived(uint32_t, uint16_t, uint16_t) override {}
  void emitResendRate(int kbps) override;
  // The paced resend unit when "che.audio.enable_rexfer_control" is on.
  std::unique_ptr<HarqUplink> createHarqUplink(VosResendSender& sender) override;
  std::unique_ptr<CallTimer> createMediaTimer(std::function<void()> tick,
                                              uint32_t intervalMs) override;

  // ---- HarqCallPort
  uint32_t harqCid() override { return mediaCid(); }
  uint32_t harqLocalUid() override { return mediaLocalUid(); }
  PacketAssembler* harqSentAudio() override { return packetAssembler(); }
  // The call manager's resend factor, as last set.
  float rexferFactor() override;
  // To the call manager, which hands it to the media-control sink.
  void reportRexferTimeMax(uint32_t ms) override;

 private:
  CallStatistics* statistics();

  CallContext& context_;
  CallManager& manager_;
  VosAudioGateCache gate_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_VOS_MEDIA_PORT_H
