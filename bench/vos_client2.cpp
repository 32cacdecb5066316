// The multipath client's video packet parser on a 1200-byte message with
// four extension words:
//   BM_VideoPacketParse        VideoPacketParser::parse into a reused record;
//   BM_ProtobufCVideoHeader    protobuf-c unpacking the same fields and
//                              payload (the anchor).
// Goal: the parse at most 0.5x the anchor. The parse reports its
// allocations per operation (protobuf-c allocates through malloc, which is
// not counted).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "alloc_counter.h"
#include "bench/vos_client2.pb-c.h"
#include "rtc/signaling/video_packet_parser.h"

namespace {

constexpr size_t kVcMessageBytes = 1200;
constexpr uint32_t kVcExtensionWords = 4;

void vcPut16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void vcPut32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The message as the edge sends it: fixed fields, the extension with its
// words, then the payload filling the rest.
std::vector<uint8_t> vcMessage() {
  std::vector<uint8_t> b(kVcMessageBytes, 0);
  vcPut16(b, 0, static_cast<uint16_t>(kVcMessageBytes));
  vcPut32(b, 10, 4242);
  vcPut16(b, 14, 77);
  vcPut16(b, 16, 1234);
  vcPut32(b, 18, 99);
  b[26] = 0x21;
  vcPut32(b, 30, zorva::rtc::VideoPacketParser::kExtensionFlag);
  vcPut16(b, 34, 5);
  vcPut16(b, 36, kVcExtensionWords);
  size_t at = 38;
  for (uint32_t i = 0; i < kVcExtensionWords; ++i, at += 4) vcPut32(b, at, 1000 + i);
  const uint16_t payload = static_cast<uint16_t>(kVcMessageBytes - at - 2);
  vcPut16(b, at, payload);
  for (size_t i = at + 2; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

void BM_VideoPacketParse(benchmark::State& state) {
  const std::vector<uint8_t> message = vcMessage();
  const zorva::rtc::VideoPacketParser parser(7, 8, "room", false);
  zorva::rtc::VideoPacketRecord record;
  // Warm: the record's payload and word list keep their room.
  if (!parser.parse(message, &record, 1, 0, 2) || record.extensionWords.size() != kVcExtensionWords ||
      record.payload.size() != kVcMessageBytes - 38 - 4 * kVcExtensionWords - 2) {
    state.SkipWithError("the message does not parse as built");
    return;
  }
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    record.extensionWords.clear();
    const bool ok = parser.parse(message, &record, 1, 0, 2);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(record.payload.data());
  }
  state.counters["allocs/parse"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VideoPacketParse);

void BM_ProtobufCVideoHeader(benchmark::State& state) {
  const std::vector<uint8_t> message = vcMessage();
  VideoHeaderBench h = VIDEO_HEADER_BENCH__INIT;
  uint32_t words[kVcExtensionWords] = {1000, 1001, 1002, 1003};
  h.has_sender_uid = h.has_sequence = h.has_timestamp_word = h.has_added_word = 1;
  h.has_added_short1 = h.has_added_short2 = h.has_bits = h.has_added_bytes = 1;
  h.has_flags = h.has_extension_value = h.has_payload = 1;
  h.sender_uid = 4242;
  h.sequence = 77;
  h.timestamp_word = 1234;
  h.added_word = 99;
  h.bits = 0x21;
  h.flags = zorva::rtc::VideoPacketParser::kExtensionFlag;
  h.extension_value = 5;
  h.n_extension_words = kVcExtensionWords;
  h.extension_words = words;
  const size_t payloadAt = 38 + 4 * kVcExtensionWords + 2;
  h.payload.len = message.size() - payloadAt;
  h.payload.data = const_cast<uint8_t*>(message.data() + payloadAt);
  std::vector<uint8_t> packed(video_header_bench__get_packed_size(&h));
  video_header_bench__pack(&h, packed.data());
  for (auto _ : state) {
    VideoHeaderBench* out = video_header_bench__unpack(nullptr, packed.size(), packed.data());
    benchmark::DoNotOptimize(out);
    video_header_bench__free_unpacked(out, nullptr);
  }
}
BENCHMARK(BM_ProtobufCVideoHeader);

}  // namespace

BENCHMARK_MAIN();
