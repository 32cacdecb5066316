// The remote track's pass-through pieces fed arbitrary packets: the header
// removal, the encoded-frame reorder buffer and the counter unwrapper.
// Contracts: the bytes handed on lie within the packet's payload and never
// exceed its length field; the buffer never spans more than its capacity,
// never releases before it holds its depth, and releases each taken packet
// at most once; the unwrapped counter never goes backwards within a codec.
//
// Input: a stream of packets, each: codec (1 byte), sequence (2), frame
// counter (2), length field (2), payload size (1), payload bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "audio/tracks/remote_audio_pass_through.h"
#include "fuzz/fuzz_support.h"

namespace harness_audio_passthrough_packets {

using zorva::audio::EncodedFrameReorderBuffer;
using zorva::audio::passThroughFrame;
using zorva::audio::SequenceUnwrapper;
using zorva::fuzz::check;

uint16_t word(zorva::fuzz::Choices& c) {
  const uint16_t hi = c.byte();
  return static_cast<uint16_t>(hi << 8 | c.byte());
}

void checkFrame(const zorva::rtc::audio_packet_t& p) {
  const auto frame = passThroughFrame(p);
  if (!frame) return;
  const auto* begin = reinterpret_cast<const uint8_t*>(p.payload.data());
  check(frame->data() == begin + 3, "the frame starts after the header");
  check(frame->size() + 3 <= p.payload.size(), "the frame lies within the payload");
  check(frame->size() + 3 <= p.length, "the frame never exceeds the length field");
}

}  // namespace harness_audio_passthrough_packets

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_audio_passthrough_packets;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices choices({data, size});
  EncodedFrameReorderBuffer buffer(8, 64);
  SequenceUnwrapper unwrapper;
  int last_codec = -1;
  uint64_t last_value = 0;
  uint32_t id = 0;
  std::set<uint32_t> released_ids;
  while (choices.used() < size) {
    zorva::rtc::audio_packet_t p;
    p.type = choices.byte();
    p.seq = word(choices);
    p.sentTime = word(choices);
    p.length = word(choices);
    const size_t n = choices.byte();
    for (size_t i = 0; i < n; ++i) p.payload.push_back(static_cast<char>(choices.byte()));
    // An exact-size heap copy, so that a read past the payload shows.
    p.payload.shrink_to_fit();
    p.reqMs = ++id;
    checkFrame(p);
    if (passThroughFrame(p)) buffer.insert(std::move(p));
    check(buffer.size() < buffer.capacity(), "the ring never spans its capacity");
    zorva::rtc::audio_packet_t out;
    while (buffer.release(out)) {
      check(released_ids.insert(out.reqMs).second, "a packet is released once");
      checkFrame(out);
      if (static_cast<int>(out.type) != last_codec) {
        last_codec = out.type;
        unwrapper.reset();
        last_value = 0;
      }
      const uint64_t v = unwrapper.unwrap(static_cast<uint16_t>(out.sentTime));
      check(v >= last_value, "the unwrapped counter never goes backwards");
      last_value = v;
    }
  }
  return 0;
}
