// Media stream packets as a peer sends them, through every serializer kind:
// the readers stay inside the frame; what kind 2 deserializes serializes back
// to the same bytes, and kind 0's header comes off exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nyt/media/media_frame_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ::zorva::nyt;  // NOLINT: fuzz-target local
  if (size < 1 || size > 4096) return 0;
  const int width = data[0] % 3;
  const BufferSlice slice(BufferBlock::CreateFrom(data + 1, static_cast<uint32_t>(size - 1)));
  const BufferChain frame(slice);
  for (int kind = 0; kind <= 5; ++kind) {
    auto s = CreateMediaFrameSerializer(kind, width, (data[0] & 4) != 0, 7, 8, 9);
    uint32_t sequence = 0;
    (void)s->ReadSequence(frame, &sequence);
    MediaFrameInfo info;
    (void)s->ReadFrameInfo(slice, &info);
    (void)s->ReadChainFrameInfo(frame, &info);
    uint64_t total = 0;
    (void)s->ReadTotalLength(slice, &total);
    BufferChain out;
    if (s->Deserialize(frame, &out) && kind == 2) {
      BufferChain back;
      if (!s->Serialize(out, &back) || back.Flatten() != frame.Flatten()) std::abort();
    }
    BufferChain serialized;
    if (kind == 0 && s->Serialize(frame, &serialized)) {
      BufferChain again;
      if (frame.total_length() > 0 &&
          (!s->Deserialize(serialized, &again) || again.Flatten() != frame.Flatten())) {
        std::abort();
      }
    }
  }
  return 0;
}
