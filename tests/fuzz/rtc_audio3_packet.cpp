// A multipath edge client's incoming type-6 audio stream frame (uri 144) as
// the audio side reads it, from arbitrary bytes. Contracts: reading stays
// within the bytes; a packet that reads has one frame per entry, each
// stamped as received (source 2, the receive tick, the packet's sender,
// codec and flags), with the packed size the call manager expects; and
// written again it reads back to the same frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/media_transport/vos_audio_transport.h"

namespace {

using zorva::fuzz::check;
using zorva::rtc::SAudioPacket;

constexpr uint64_t kAudio3FuzzTick = 123456;

void audio3FuzzSameFrames(const SAudioPacket& a, const SAudioPacket& b) {
  check(a.frames.size() == b.frames.size(), "written packet reads back another frame count");
  check(a.codec == b.codec, "codec changed in a round trip");
  for (size_t i = 0; i < a.frames.size(); ++i) {
    const auto& x = *a.frames[i];
    const auto& y = *b.frames[i];
    check(x.sequence == y.sequence && x.timestamp == y.timestamp && x.kind == y.kind &&
              x.extra == y.extra && x.payload == y.payload && x.uid == y.uid &&
              x.sendTick == y.sendTick && x.flags == y.flags,
          "frame changed in a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SAudioPacket first;
  if (!zorva::rtc::unpackAudio3Packet({data, size}, kAudio3FuzzTick, first)) return 0;
  check(first.source == 2, "packet not stamped as received");
  uint32_t packed = 51;
  bool writable = true;
  for (const auto& f : first.frames) {
    check(f != nullptr, "no frame for an entry");
    check(f->source == 2 && f->receiveTick == kAudio3FuzzTick, "frame not stamped as received");
    check(f->codec == first.codec, "frame codec differs from its packet's");
    check(f->uid == first.frames[0]->uid && f->sendTick == first.frames[0]->sendTick,
          "frames of one packet name different senders");
    check(f->hasData == (f->payload.size() != 0xFFF3), "silence marker misread");
    packed += static_cast<uint32_t>(f->payload.size()) + 13;
    // An entry states its size in 16 bits; a longer payload cannot be
    // written back as it came.
    writable = writable && f->payload.size() + 7 <= 0xFFFF;
  }
  check(first.packedSize == static_cast<uint16_t>(packed), "packed size");
  if (!first.frames.empty()) {
    check(first.lastSequence == first.frames.back()->sequence, "last sequence");
  }
  if (!writable || first.frames.empty()) return 0;

  std::vector<uint8_t> bytes;
  if (!zorva::rtc::packAudio3Packet(first, 0, first.frames[0]->uid, first.frames[0]->sendTick,
                                    bytes)) {
    return 0;
  }
  SAudioPacket again;
  check(zorva::rtc::unpackAudio3Packet(bytes, kAudio3FuzzTick, again),
        "written packet does not read");
  audio3FuzzSameFrames(first, again);
  check(again.packedSize == first.packedSize, "packed size changed in a round trip");
  return 0;
}
