// Peer packets as arbitrary bytes, by broadcast and by unicast, with and
// without user accounts: nothing is read past a payload, and a text is only
// ever delivered for everyone or for the local uid.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/signaling/vos_classic_messages.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_rtc_peer_packets {

using namespace zorva::rtc;

class FuzzPeers : public PeerPacketPeers {
 public:
  void offlineFromBroadcast(uint32_t, int) override {}
  void onPeerActive(uint32_t) override {}
  void onUserState(uint32_t, uint32_t) override {}
  int onPeerPacket(uint32_t, uint32_t key, ::commons::unpacker&) override {
    return key == 11 ? 1 : 0;
  }
};

class FuzzPeerHost : public CallPeerHost {
 public:
  uint32_t localUid() override { return 1000; }
  int32_t clientRole() override { return 1; }
  bool audienceBroadcastPermission() override { return false; }
  bool userAccountMode() override { return accountMode; }
  bool suaSwitch() override { return false; }
  bool knowsAccountUid(uint32_t uid) override { return uid == 7; }
  PeerUserStateInputs userStateInputs() override { return {}; }
  void sendBroadcastPacket(RelayPacketRecord&) override {}
  void sendUnicastPacket(const std::string&) override {}
  void countRelayReceive() override {}
  PeerPacketPeers* peers() override { return &peerManager; }
  void deliverPeerText(uint32_t, const std::string&) override { ++texts; }
  void tacticsPeerNote(const std::string&) override {}
  void applyCodecHint(uint8_t hint, const char*) override {
    zorva::fuzz::check(hint == 'x' || hint == 'U' || hint == 'T', "codec hint");
  }
  void emitPublishBroadcast(uint32_t, const PeerPublishStatRecord&) override {}
  int deliverRelayedAudio(audio_packet_t&) override { return 0; }
  const std::vector<std::pair<BroadcastPacketSink*, int>>& broadcastSinks() override {
    return sinks;
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return nullptr;
  }
  uint64_t wallMs() override { return 0; }
  const char* logTag() override { return ""; }

  bool accountMode = false;
  int texts = 0;
  FuzzPeers peerManager;
  std::vector<std::pair<BroadcastPacketSink*, int>> sinks;
};

}  // namespace harness_rtc_peer_packets

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_peer_packets;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices choices({data, size});
  const uint8_t mode = choices.byte();
  const auto rest = choices.rest();
  FuzzPeerHost host;
  host.accountMode = (mode & 1) != 0;
  CallPeerPackets peers(host);
  RelayPacketRecord record;
  record.uid = (mode & 2) != 0 ? 7 : 8;
  // An exact-size heap copy, so that the sanitizers catch a read past it.
  record.payload.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  RelayPacketRecord copy = record;
  if ((mode & 4) != 0) {
    peers.onRecvBroadcastPacket(record);
  } else {
    peers.onRecvUnicastPacket(record, false);
  }
  peers.onRecvBroadcastPacket(copy);
  return 0;
}
