// Telephone-event payloads through the DTMF buffer: each parse reports a
// short payload exactly when under 4 bytes and yields fields in their bit
// ranges; inserts refuse exactly the out-of-range events; every event played
// has begun; and once the playout clock has passed every event's end (at
// most 65535 + 70 ms later), the buffer is empty.
//
// Input: 4 bytes base timestamp, then records of 1 control byte (start
// offset in 160-sample steps) + 1 length byte + that many payload bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/neteq/dtmf_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using webrtc::neteq0::DtmfBuffer;
  zorva::fuzz::Choices in({data, size});
  uint32_t base = 0;
  for (int i = 0; i < 4; ++i) base = base << 8 | in.byte();
  DtmfBuffer buffer(16000);
  size_t accepted = 0;
  uint32_t latest_start = 0;
  while (in.rest().size() >= 2) {
    const uint32_t offset = in.byte() * 160u;
    size_t length = in.byte() % 8;
    const auto rest = in.rest();
    length = length < rest.size() ? length : rest.size();
    const uint8_t* payload = rest.data();
    for (size_t i = 0; i < length; ++i) in.byte();
    webrtc::DtmfEvent event;
    const int parsed = DtmfBuffer::ParseEvent(base + offset, payload, length, &event);
    zorva::fuzz::check((parsed == DtmfBuffer::kPayloadTooShort) == (length < 4), "short payload");
    if (parsed != DtmfBuffer::kOK) continue;
    zorva::fuzz::check(event.event_no <= 255 && event.volume <= 63 && event.duration <= 65535,
                       "field ranges");
    const bool valid = event.event_no <= 15 && event.duration >= 1;
    const int inserted = buffer.InsertEvent(event);
    zorva::fuzz::check((inserted == DtmfBuffer::kOK) == valid, "insert result");
    if (inserted == DtmfBuffer::kOK) {
      ++accepted;
      if (offset > latest_start) latest_start = offset;
    }
    zorva::fuzz::check(buffer.Length() <= accepted, "merged length");
  }
  const uint32_t walk_end = latest_start + 65535 + 1120 + 320;
  for (uint32_t step = 0; step <= walk_end; step += 160) {
    webrtc::DtmfEvent played;
    if (buffer.GetEvent(base + step, &played)) {
      zorva::fuzz::check(played.event_no >= 0 && played.event_no <= 15, "played event number");
      zorva::fuzz::check(base + step - played.timestamp < 0x80000000u, "played before its start");
    }
  }
  zorva::fuzz::check(buffer.Empty(), "drained after the last end");
  return 0;
}
