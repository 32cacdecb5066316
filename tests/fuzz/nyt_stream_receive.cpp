// A peer's options and stream frames fed to plain and reliable streams:
// options never leave a stream with an invalid priority, a type 0 stream
// hands the application exactly the bytes after each frame's sequence header
// (nothing read past a payload, nothing empty), a type 7 stream the first
// slice, and a type 2 stream keeps its reorder ring within half the sequence
// space and its deliveries in sequence.
//
// Input: u8 n | n option bytes (compact options form) | frames, each
// u8 length | length payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fakes/loopback_stream_link.h"
#include "fuzz/fuzz_support.h"
#include "nyt/config/options_map.h"
#include "nyt/stream/reliable_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt;
  zorva::fuzz::Choices in({data, size});
  sim::SimPlatform platform;
  testing::LoopbackStreamLink link(platform);
  auto* out = new PlainStream(1, &link.a(), 0, {}, link.clock(), 2, 0, 5);
  auto* in0 = new PlainStream(1, &link.b(), 0, {}, link.clock(), 1, 0, 0);
  auto* in7 = new PlainStream(3, &link.b(), 7, {}, link.clock(), 1, uint64_t{4} << 32, 0);
  link.a().Attach(out);
  link.b().Attach(in0);
  link.b().Attach(in7);
  const uint64_t windows = 32768 | (uint64_t{32768} << 32);
  auto* in2 = new ReliableStream(5, &link.b(), 2, {}, link.clock(), 1, 0, windows, 0, 16777216);
  link.b().Attach(in2);
  uint32_t expected_next = 0;
  in2->SetFrameCallback(
      [&](BufferSlice& slice) {
        zorva::fuzz::check(slice.length() > 0, "no empty reliable delivery");
        ++expected_next;
        return true;
      },
      0);

  const size_t n = in.byte();
  std::vector<uint8_t> option_bytes;
  for (size_t i = 0; i < n; ++i) option_bytes.push_back(in.byte());
  OptionsMap options;
  options.Read(option_bytes.data(), option_bytes.size());
  out->ApplyRemoteOptions(options);
  in0->ApplyRemoteOptions(options);
  zorva::fuzz::check(out->GetPriority() <= 8, "priority stays within 0..8");

  std::vector<uint8_t> expected;
  std::vector<uint8_t> delivered;
  in0->SetFrameCallback(
      [&](BufferSlice& slice) {
        zorva::fuzz::check(slice.length() > 0, "no empty delivery");
        zorva::fuzz::check(slice.length() == expected.size() &&
                               std::memcmp(slice.data(), expected.data(), expected.size()) == 0,
                           "delivered bytes are the payload after its header");
        return true;
      },
      0);
  in7->SetFrameCallback(
      [&](BufferSlice& slice) {
        delivered.assign(slice.data(), slice.data() + slice.length());
        return true;
      },
      0);
  while (!in.rest().empty()) {
    const size_t length = in.byte();
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < length && !in.rest().empty(); ++i) payload.push_back(in.byte());
    StreamFrame frame;
    if (!payload.empty()) frame.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(payload.data(), payload.size())));
    expected.assign(payload.size() > 2 ? payload.begin() + 2 : payload.end(), payload.end());
    frame.stream_id = 1;
    link.b().DeliverFrame(frame);
    frame.stream_id = 3;
    delivered.clear();
    link.b().DeliverFrame(frame);
    zorva::fuzz::check(delivered == payload, "type 7 delivers the payload as it came");
    frame.stream_id = 5;
    link.b().DeliverFrame(frame);
    zorva::fuzz::check(in2->reorder_slots() <= 32770, "the reorder ring stays bounded");
    zorva::fuzz::check(in2->expected_sequence() == (expected_next & 0xFFFF), "deliveries follow the sequence");
    platform.RunFor(1000);
  }
  out->Release();
  in0->Release();
  in7->Release();
  in2->Release();
  return 0;
}
