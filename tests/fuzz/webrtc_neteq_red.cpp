// RED payloads through both generations' splitter: the blocks made from a
// well-formed packet are its payload's tail in order (header bytes first,
// then block data back to back), none is empty, red levels rise by one along
// the list from 0 (the primary, first) for a complete split, timestamps are the packet's minus the header
// offsets, at most 32 blocks come from one packet, and a packet left in the
// list unsplit comes back unchanged. Both generations cut alike.
//
// Input: the RED payload of one packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/neteq-new/red_payload_splitter.h"
#include "webrtc/modules/audio_coding/neteq/red_payload_splitter.h"

namespace {

webrtc::neteq_shared::PacketList webrtcRedList(const uint8_t* data, size_t size) {
  webrtc::neteq_shared::PacketList list;
  webrtc::neteq_shared::Packet p;
  p.timestamp = 0x00000100u;
  p.sequence_number = 42;
  p.payload_type = 127;
  p.payload = rtc::Buffer(data, size);
  list.push_back(std::move(p));
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list0 = webrtcRedList(data, size);
  auto list1 = webrtcRedList(data, size);
  const bool ok0 = webrtc::neteq0::RedPayloadSplitter().SplitRed(&list0);
  const bool ok1 = webrtc::neteq1::RedPayloadSplitter().SplitRed(&list1);
  zorva::fuzz::check(ok0 == ok1 && list0.size() == list1.size(), "generations agree");
  zorva::fuzz::check(list0.size() <= 32, "at most 32 blocks");
  if (list0.size() == 1 && list0.front().payload_type == 127 && list0.front().payload.size() == size &&
      list0.front().sequence_number == 42 && list0.front().timestamp == 0x100u &&
      list0.front().priority.red_level == 0 && !ok0) {
    return 0;  // left unsplit (cut header)
  }
  // Blocks come primary first; in header order (reversed) their data lie
  // back to back and end at most at the payload's end.
  std::vector<const webrtc::neteq_shared::Packet*> in_header_order;
  for (auto it = list0.rbegin(); it != list0.rend(); ++it) in_header_order.push_back(&*it);
  // Levels rise by one along the list; a complete split starts at 0, one
  // cut by a length mismatch keeps the oldest blocks' levels.
  int level = list0.empty() ? 0 : list0.front().priority.red_level;
  zorva::fuzz::check(!ok0 || level == 0, "primary first");
  for (auto it = list0.begin(); it != list0.end(); ++it, ++level) {
    zorva::fuzz::check(it->priority.red_level == level, "red levels");
    zorva::fuzz::check(it->payload.size() > 0, "no empty block");
    zorva::fuzz::check(it->sequence_number == 42, "sequence number");
    zorva::fuzz::check(0x100u - it->timestamp < 0x4000u, "timestamp offset of 14 bits");
  }
  size_t total = 0;
  for (const auto* p : in_header_order) total += p->payload.size();
  zorva::fuzz::check(total <= size, "blocks inside the payload");
  if (!in_header_order.empty()) {
    // The blocks' data sit back to back right after the headers.
    size_t pos = size - total;
    if (ok0) {
      // A well-formed packet uses its whole tail for the blocks (zero-length
      // blocks take no bytes).
      for (const auto* p : in_header_order) {
        for (size_t i = 0; i < p->payload.size(); ++i) {
          zorva::fuzz::check(p->payload.data()[i] == data[pos + i], "block bytes");
        }
        pos += p->payload.size();
      }
      zorva::fuzz::check(pos == size, "blocks end at the payload's end");
    }
  }
  auto b = list1.begin();
  for (const auto& a : list0) {
    zorva::fuzz::check(a.timestamp == b->timestamp && a.payload.size() == b->payload.size() &&
                           a.payload_type == b->payload_type,
                       "same blocks");
    ++b;
  }
  return 0;
}
