// Media messages of the classic edge as arbitrary bodies under each media
// uri: audio with any number of frames, resend requests and responses of any
// length, relayed packets from any sender. Nothing is read past a message,
// and a data-stream resend request never sends a sequence twice.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/packer.h"
#include "fakes/quiet_media_call_port.h"
#include "fuzz/fuzz_support.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_rtc_vos_media_plane {

using namespace zorva::rtc;

class FuzzLink : public VosMediaLink {
 public:
  bool linkReady() override { return true; }
  int sendRaw(const ::commons::packet& m) override {
    if (m.uri() == protocol::VosDataStreamPacket::kUri) {
      const auto& p = static_cast<const protocol::VosDataStreamPacket&>(m);
      zorva::fuzz::check(resent.insert(static_cast<uint16_t>(p.seq)).second, "resent twice");
    }
    return 0;
  }
  uint64_t lastReceiveTick() override { return 5; }
  int channelIndex() override { return 1; }
  uint16_t currentPacketSize() override { return 10; }
  std::set<uint16_t> resent;
};

class FuzzCall : public QuietMediaCallPort {
 public:
  const char* mediaLogTag() override { return ""; }
  uint32_t mediaCid() override { return 1; }
  uint32_t mediaLocalUid() override { return 2; }
  bool peerKnown(uint32_t uid) override { return uid % 2 == 1; }
  StreamSeqPacketCache* sentPacketTable() override { return &cache; }
  int onRecvAudioPacket(SAudioPacket& p) override {
    for (const auto& f : p.frames) zorva::fuzz::check(f != nullptr, "null frame");
    return 0;
  }
  void onRecvUnicastPacket(RelayPacketRecord& r) override {
    zorva::fuzz::check(r.uid != 0, "uid 0 unicast");
  }
  void onRecvBroadcastPacket(RelayPacketRecord& r) override {
    zorva::fuzz::check(r.uid != 0, "uid 0 broadcast");
  }
  StreamSeqPacketCache cache;
};

constexpr uint16_t kUris[] = {25, 27, 130, 144, 145, 26, 119, 135, 121, 120, 31, 97, 143};

}  // namespace harness_rtc_vos_media_plane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_vos_media_plane;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices choices({data, size});
  const uint16_t uri = kUris[choices.byte() % (sizeof(kUris) / sizeof(kUris[0]))];
  const auto body = choices.rest();
  FuzzLink link;
  FuzzCall call;
  for (uint32_t s = 0; s < 400; s += 3) {
    DataStreamPacket p;
    p.streamWord = static_cast<uint16_t>(0x8000 | (s % 4));
    p.seq = s;
    p.payload = "x";
    call.cache.store(p);
  }
  VosMediaPlane plane(link, call);
  ::commons::UriHandlerTable table;
  plane.registerUris(table);
  ::commons::packer pk;
  pk.pushUint16(1);
  pk.pushUint16(uri);
  pk.pushRaw(body.data(), body.size());
  if (!pk.pack()) return 0;
  // An exact-size copy, so that a read past the message is caught.
  std::string bytes(reinterpret_cast<const char*>(pk.message()), pk.length());
  ::commons::unpacker up(bytes.data(), bytes.size());
  up.rewind();
  table.dispatch(nullptr, up, 1, uri, false);
  return 0;
}
