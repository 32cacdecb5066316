// A call's media port for doubles, benchmarks and fuzz targets that need a
// media plane but none of its callbacks.
#ifndef ZP_TESTS_FAKES_QUIET_MEDIA_CALL_PORT_H
#define ZP_TESTS_FAKES_QUIET_MEDIA_CALL_PORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/signaling/vos_media_plane.h"

namespace zorva::rtc {

// A call's media port that hears nothing and asks for nothing: a
// broadcaster with an open audio gate, no sent-packet table, assembler,
// resend unit or media timer, whose receive entries and meters do nothing.
// Doubles override what their test reads.
class QuietMediaCallPort : public VosMediaCallPort {
 public:
  int32_t mediaClientRole() override { return 1; }
  bool audienceBroadcastPermission() override { return false; }
  VosAudioGate audioGate() override { return {}; }
  StreamSeqPacketCache* sentPacketTable() override { return nullptr; }
  PacketAssembler* packetAssembler() override { return nullptr; }
  int onRecvAudioPacket(audio_packet_t&) override { return 0; }
  int onRecvAudioPacket(SAudioPacket&) override { return 0; }
  void onRecvStreamMessage(DataStreamPacket&) override {}
  void onRecvSequencedStreamMessage(DataStreamPacket&) override {}
  void onRecvUnicastPacket(RelayPacketRecord&) override {}
  void onRecvBroadcastPacket(RelayPacketRecord&) override {}
  void onRecvPeerMessage(uint32_t, uint8_t, const std::string&) override {}
  void addRelaySendBytes(uint64_t) override {}
  void addRelayReceiveBytes(uint64_t) override {}
  void onAudioPacketSent(const SAudioPacket&) override {}
  void onAudioReceived(uint32_t, uint16_t, uint16_t) override {}
  void emitResendRate(int) override {}
  std::unique_ptr<HarqUplink> createHarqUplink(VosResendSender&) override { return nullptr; }
  std::unique_ptr<CallTimer> createMediaTimer(std::function<void()>, uint32_t) override { return nullptr; }
};

}  // namespace zorva::rtc

#endif  // ZP_TESTS_FAKES_QUIET_MEDIA_CALL_PORT_H
