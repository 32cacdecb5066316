// Received and decoded RTP sequence numbers and timestamps, as a peer may
// send them (jumps, repeats, going backwards), through both NACK trackers:
// the list never exceeds its maximum size, and every number requested lies
// within that size behind the last received packet.
//
// Input: 1 byte maximum list size, then records of 6 bytes: 1 control byte
// (bit 0: decoded rather than received; bit 1: a sequence jump taken from
// the next two bytes rather than a step of one or two), 2 bytes sequence
// delta, 2 bytes timestamp delta in 16-sample units, 1 byte rtt / 4.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/neteq-new/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices in({data, size});
  const size_t max_size = in.size(500);
  auto gen0 = webrtc::neteq0::NackTracker::Create(2);
  webrtc::neteq1::NackTracker gen1;
  gen0->SetMaxNackListSize(max_size);
  gen1.SetMaxNackListSize(max_size);
  gen0->UpdateSampleRate(16000);
  gen1.UpdateSampleRate(16000);
  uint16_t seq = 0xFFF0;
  uint32_t ts = 0xFFFFF000u;
  uint16_t last_received = seq;
  bool received_any = false;
  while (in.rest().size() >= 6) {
    const uint8_t control = in.byte();
    const uint16_t seq_delta = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    const uint16_t ts_delta = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    const int64_t rtt = in.byte() * 4;
    seq = static_cast<uint16_t>(seq + ((control & 2) ? seq_delta : (seq_delta & 1) + 1));
    ts += static_cast<uint32_t>(ts_delta) * 16u;
    if (control & 1) {
      gen0->UpdateLastDecodedPacket(seq, ts);
      gen1.UpdateLastDecodedPacket(seq, ts);
    } else {
      gen0->UpdateLastReceivedPacket(seq, ts);
      gen1.UpdateLastReceivedPacket(seq, ts);
      if (!received_any || webrtc::neteq_shared::IsNewerSequenceNumber(seq, last_received)) {
        last_received = seq;
      }
      received_any = true;
    }
    zorva::fuzz::check(gen0->NackListSizeForTest() <= max_size, "generation 0 bounded");
    zorva::fuzz::check(gen1.NackListSizeForTest() <= max_size, "generation 1 bounded");
    for (uint16_t n : gen0->GetNackList(rtt)) {
      zorva::fuzz::check(static_cast<uint16_t>(last_received - n) <= max_size, "gen0 in range");
    }
    for (uint16_t n : gen1.GetNackList(rtt)) {
      zorva::fuzz::check(static_cast<uint16_t>(last_received - n) <= max_size, "gen1 in range");
    }
  }
  return 0;
}
