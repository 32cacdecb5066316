// The interleave writer: windows of k frames sent as batches, k - r retired
// after each, flushed by push or timeout, under parameter limits.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes/loopback_stream_link.h"
#include "nyt/stream/interleave_writer.h"
#include "nyt/stream/reliable_stream.h"

namespace zorva::nyt {
namespace {

using testing::LoopbackStreamLink;
using testing::WireFate;

// Checks how often an interleaving writer puts each frame on the wire and what the receiver makes
// of the repeats. The fixture joins two plain streams through a loopback link on simulated time:
// out_ writes, the link keeps a list of sent frames, and in_ adds the first byte of each delivered
// frame to received_. Tests set k and r, usually hold frames on the wire so that no
// acknowledgement interferes, then compare send counts. The last test runs a reliable pair over a
// lossy link instead.
class InterleaveTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kId = 1;

  void SetUp() override {
    link_ = std::make_unique<LoopbackStreamLink>(platform_);
    out_ = new PlainStream(kId, &link_->a(), 0, {}, link_->clock(), 2, uint64_t{1} << 32, 5);
    in_ = new PlainStream(kId, &link_->b(), 0, {}, link_->clock(), 1, 0, 0);
    link_->a().Attach(out_);
    link_->b().Attach(in_);
    in_->SetFrameCallback(
        [this](BufferSlice& data) {
          received_.push_back(data.data()[0]);
          return true;
        },
        0);
    // The opening frame goes through the embedded simple writer.
    Write(0);
    // Lets frame 0 reach the peer and the handover end before a test starts, so frame 0 shows one
    // send in the counts and comes first in received_.
    platform_.RunFor(100000);
    EXPECT_FALSE(writer().handing_over());
  }
  void TearDown() override {
    out_->Release();
    in_->Release();
  }

  InterleaveStreamWriter& writer() { return *static_cast<InterleaveStreamWriter*>(out_->writer()); }
  void SetKr(uint16_t k, uint16_t r) {
    FecParameters p;
    p.has_fec = true;
    p.num_unique = k;
    p.num_redundancy = r;
    ASSERT_TRUE(writer().SetFecParameters(p));
  }
  // A frame of 1000 bytes on the wire whose data starts with `index`.
  void Write(uint8_t index, uint8_t flags = 0) {
    std::vector<uint8_t> bytes(992, index);
    out_->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), 992))), flags, 0, index);
  }
  std::vector<int> SendCounts(int frames) const {
    std::vector<int> counts(frames, 0);
    for (const StreamFrame& f : link_->a().sent) {
      std::vector<uint8_t> b = f.payload.Flatten();
      // The index sits at byte 2, behind the two bytes the stream puts first; shorter payloads
      // carry no data and are skipped.
      if (b.size() > 2 && b[2] < frames) ++counts[b[2]];
    }
    return counts;
  }

  // Declared before link_, which is built on it, so that the link is destroyed first.
  sim::SimPlatform platform_;
  std::unique_ptr<LoopbackStreamLink> link_;
  PlainStream* out_ = nullptr;
  PlainStream* in_ = nullptr;
  std::vector<uint8_t> received_;
};

TEST_F(InterleaveTest, TwoAndOneSendEveryFrameTwice) {
  SetKr(2, 1);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  for (uint8_t i = 1; i <= 5; ++i) Write(i);
  // The counts match the batches 1, 1 2, 2 3, 3 4 and 4 5: one frame retires after each, and 5
  // still waits for its second send.
  EXPECT_EQ(SendCounts(6), (std::vector<int>{1, 2, 2, 2, 2, 1}));
  platform_.RunFor(100000);  // the window times out: sent once more and emptied
  EXPECT_EQ(SendCounts(6), (std::vector<int>{1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(writer().window_count(), 0u);
  // Ten copies are held, two of each frame from 1 to 5, yet received_ gains each index once.
  for (size_t i = 0; i < link_->held().size(); ++i) link_->DeliverHeld(i);
  EXPECT_EQ(received_, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(writer().undone_bytes(), 0u);
}

TEST_F(InterleaveTest, ThreeAndOneRetireTwoOfThree) {
  SetKr(3, 1);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  for (uint8_t i = 1; i <= 5; ++i) Write(i);
  // With two retired after each batch the counts match 1, then 1 2 3, then 3 4 5, so only every
  // second frame is repeated.
  EXPECT_EQ(SendCounts(6), (std::vector<int>{1, 2, 1, 2, 1, 1}));
  platform_.RunFor(100000);
  EXPECT_EQ(SendCounts(6), (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

TEST_F(InterleaveTest, PushFlushesAndTheWindowTimesOutAfter50ms) {
  SetKr(3, 1);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  Write(1);
  Write(2, 0x01);
  // The push sends the partial window 1 2 at once and empties it, which leaves 2 with a single
  // send.
  EXPECT_EQ(SendCounts(4), (std::vector<int>{1, 2, 1, 0}));
  EXPECT_EQ(writer().window_count(), 0u);
  Write(3);
  EXPECT_EQ(SendCounts(4), (std::vector<int>{1, 2, 1, 1}));
  platform_.RunFor(40000);
  EXPECT_EQ(SendCounts(4)[3], 1);
  platform_.RunFor(30000);
  EXPECT_EQ(SendCounts(4)[3], 2);
}

TEST_F(InterleaveTest, QueuedBytesCountTheRepetition) {
  SetKr(3, 1);
  link_->a().SetRefuseSends(true);
  for (uint8_t i = 1; i <= 3; ++i) Write(i);
  writer().HasFrameToWrite(nullptr);
  EXPECT_EQ(writer().undone_bytes(), 3000u);
  // Each batch of 3 retires 2, so 3000 waiting bytes are counted as 3000 * 3 / 2 = 4500.
  EXPECT_EQ(writer().GetQueuedBytes(), 4500u);
  link_->a().SetRefuseSends(false);
  EXPECT_EQ(SendCounts(4), (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(InterleaveTest, ParameterLimitsAndRefusals) {
  SetKr(4, 2);
  // The new limit also pulls the 4 and 2 already in force down to 2 and 1.
  EXPECT_TRUE(writer().SetFecParametersEx({2, 1}));
  FecParameters p;
  EXPECT_TRUE(writer().GetFecParameters(&p));
  EXPECT_EQ(p.num_unique, 2);
  EXPECT_EQ(p.num_redundancy, 1);
  p.num_unique = 4;
  p.num_redundancy = 2;
  // GetFecParameters has filled p, and a block time left set could make the call succeed by
  // itself, as the 30000 case below shows.
  p.has_block_time = false;
  EXPECT_FALSE(writer().SetFecParameters(p)) << "above the limit";
  EXPECT_FALSE(writer().SetFecParametersEx({1, 1})) << "r would reach k";
  EXPECT_TRUE(writer().GetFecParameters(&p));
  EXPECT_EQ(p.num_unique, 2);
  EXPECT_EQ(p.num_redundancy, 1);
  EXPECT_TRUE(writer().SetFecParametersEx({0, 0}));
  p.num_unique = 3;
  p.num_redundancy = 3;
  p.has_block_time = false;
  EXPECT_FALSE(writer().SetFecParameters(p));
  p.has_block_time = true;
  p.block_time = 30000;
  EXPECT_TRUE(writer().SetFecParameters(p)) << "the block time alone still applies";
  EXPECT_TRUE(writer().GetFecParameters(&p));
  EXPECT_EQ(p.num_unique, 2);
  EXPECT_EQ(p.block_time, 30000);
}

TEST(InterleaveReliable, TypeFourDeliversInOrderOverLoss) {
  sim::SimPlatform platform;
  testing::LoopbackWireOptions wire;
  wire.loss = 0.05;
  wire.seed = 4;
  LoopbackStreamLink link(platform, wire);
  const uint64_t b = 32768 | (uint64_t{32768} << 32);
  const uint64_t d = 16777216 | (uint64_t{1} << 32);
  auto* out = new ReliableStream(3, &link.a(), 4, {}, link.clock(), 2, uint64_t{1} << 32, b, 10485760, d);
  auto* in = new ReliableStream(3, &link.b(), 4, {}, link.clock(), 1, 0, b, 0, d);
  link.a().Attach(out);
  link.b().Attach(in);
  std::vector<uint8_t> got;
  in->SetFrameCallback(
      [&](BufferSlice& data) {
        got.push_back(data.data()[0]);
        return true;
      },
      0);
  auto write = [&](uint8_t i) {
    std::vector<uint8_t> bytes(500, i);
    out->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), 500))), 0, 0, 0);
  };
  write(0);
  platform.RunFor(100000);
  FecParameters p;
  p.has_fec = true;
  p.num_unique = 2;
  p.num_redundancy = 1;
  EXPECT_TRUE(out->SetFecParameters(p, true));
  for (uint8_t i = 1; i < 200; ++i) {
    // Writes are 2 ms apart, the last at 398 ms, which leaves the rest of the 5 s for recovering
    // lost frames. i is copied into each task, while write is referenced and outlives the run.
    platform.Schedule(platform.now() + i * 2000, [&write, i] { write(i); });
  }
  platform.RunFor(5000000);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  out->Release();
  in->Release();
}

}  // namespace
}  // namespace zorva::nyt
