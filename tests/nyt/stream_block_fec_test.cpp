// Block FEC: the shard header, the encoder's blocks and parity counts, and
// the decoder's rebuilds, refusals and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "nyt/network/host_interfaces.h"
#include "nyt/stream/block_fec.h"
#include "nyt/stream/stream_base.h"
#include "nyt/stream/stream_serializer.h"

namespace zorva::nyt {
namespace {

// Byte i is seed * 37 + i modulo 256, so seed 2 starts at 74. Because 37 is odd, two different
// seeds never share a first byte, and frames that were mixed up cannot compare equal.
BufferChain FecTestFrame(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 37 + i);
  return BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), length)));
}

std::vector<uint8_t> FecFlat(const BufferChain& c) { return c.Flatten(); }

// Puts a header of the caller's choice in front of any body without going through an encoder, so
// tests can build shards that an encoder would not send.
BufferChain FecShard(uint16_t block, uint16_t index, uint16_t k, uint16_t m, const std::vector<uint8_t>& body) {
  BufferChain chain(BufferSlice(BufferBlock::CreateFrom(body.data(), static_cast<uint32_t>(body.size()))));
  chain.PushFront(FecShardHeader{block, index, k, m}.Write());
  return chain;
}

TEST(FecHeader, ValidityTable) {
  // The index must stay below k + m: with 4 and 2 the last valid one is 5, with 255 and 255 it is
  // 509. Zero data shards are refused, as are 300, and a single data shard may have 16 repair
  // shards but not 17.
  struct Case {
    uint16_t k, m, index;
    bool valid;
  } cases[] = {{0, 0, 0, false}, {300, 0, 0, false}, {1, 17, 0, false}, {1, 16, 16, true}, {4, 2, 6, false},
               {4, 2, 5, true},  {1, 0, 0, true},    {255, 255, 509, true}, {255, 256, 0, false}};
  for (const Case& c : cases) {
    FecShardHeader h{7, c.index, c.k, c.m};
    EXPECT_EQ(h.IsValid(), c.valid) << c.k << "/" << c.m << "/" << c.index;
    ReedSolomonBlockCoder coder;
    // A new decoder for each case, so the drop count belongs to this shard alone and must agree
    // with IsValid().
    FecBlockDecoder decoder(&coder);
    decoder.DecodeFrames(FecShard(0, c.index, c.k, c.m, std::vector<uint8_t>(20, 1)));
    EXPECT_EQ(decoder.dropped_shards(), c.valid ? 0u : 1u);
  }
  // Three bytes are too few for a header, so Read must return nothing. The length is passed
  // explicitly because the bytes are zeros, which would end a C string.
  BufferChain short_first(BufferSlice(BufferBlock::CreateFrom("\x00\x00\x00", 3)));
  EXPECT_FALSE(FecShardHeader::Read(short_first));
}

// The encoders and decoders of a test point to these coders, which outlive them as members of the
// fixture.
class FecBlockTest : public ::testing::Test {
 protected:
  ReedSolomonBlockCoder rs_;
  XorBlockCoder xor_;
};

TEST_F(FecBlockTest, FourAndTwoRebuildTheMissingShard) {
  FecBlockEncoder encoder(&rs_);
  ASSERT_TRUE(encoder.SetParameters(4, 2));
  FecEncoderOutput out;
  std::vector<BufferChain> frames;
  for (uint8_t i = 0; i < 4; ++i) {
    // The lengths 100, 150, 200 and 250 all differ, so a rebuilt frame must also get back its own
    // length and not that of the longest.
    frames.push_back(FecTestFrame(100 + i * 50, i));
    encoder.AddFrame(frames.back(), i, 1000, &out);
  }
  // The fourth frame completes the block, and that same call adds the two parity shards at indices
  // 4 and 5.
  ASSERT_EQ(out.shards.size(), 6u);
  EXPECT_TRUE(out.fec);
  FecBlockDecoder decoder(&rs_);
  // Data shards hand over their frames at once, without waiting for the block; index 2 is held
  // back as the lost one.
  for (int i : {0, 1, 3}) {
    std::vector<BufferChain> got = decoder.DecodeFrames(out.shards[i]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(FecFlat(got[0]), FecFlat(frames[i]));
  }
  // The first parity shard is the fourth shard received, which reaches k = 4 and is enough to
  // rebuild frame 2.
  std::vector<BufferChain> got = decoder.DecodeFrames(out.shards[4]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FecFlat(got[0]), FecFlat(frames[2]));
  EXPECT_TRUE(decoder.DecodeFrames(out.shards[5]).empty()) << "the block is done";
  EXPECT_TRUE(decoder.DecodeFrames(out.shards[0]).empty()) << "and gone";
  EXPECT_EQ(decoder.held_bytes(), 0u);
}

TEST_F(FecBlockTest, AWholeBlockArrivesAsOneFrame) {
  FecBlockEncoder encoder(&rs_);
  ASSERT_TRUE(encoder.SetParameters(3, 1));
  const BufferChain frame = FecTestFrame(3000, 9);
  FecEncoderOutput out;
  // 3000 bytes in pieces of 1000 make three data shards, plus one for parity.
  encoder.SplitFrame(frame, 5, 1000, &out);
  ASSERT_EQ(out.shards.size(), 4u);
  for (int lost = 0; lost < 4; ++lost) {
    FecBlockDecoder decoder(&rs_);
    std::optional<BufferChain> whole;
    int yielded = 0;
    for (int i = 0; i < 4; ++i) {
      if (i == lost) continue;
      if (auto c = decoder.DecodeWhole(out.shards[i])) {
        whole = std::move(c);
        ++yielded;
      }
    }
    // Any three of the four shards complete the frame, and it must come out exactly once. When the
    // lost shard is the parity, the data pieces are joined without a rebuild.
    ASSERT_EQ(yielded, 1) << lost;
    EXPECT_EQ(FecFlat(*whole), FecFlat(frame)) << lost;
  }
  // A frame of more than 255 pieces takes larger pieces.
  FecEncoderOutput large;
  // Pieces of 1000 bytes would need 400 shards. To stay within 255 they must grow to at least 1569
  // bytes.
  encoder.SplitFrame(FecTestFrame(400 * 1000, 1), 0, 1000, &large);
  EXPECT_LE(FecShardHeader::Read(large.shards[0])->k, 255);
  FecBlockDecoder decoder(&rs_);
  std::optional<BufferChain> whole;
  for (const BufferChain& s : large.shards) {
    if (auto c = decoder.DecodeWhole(s)) whole = std::move(c);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->total_length(), 400u * 1000);
}

// A first piece cut short, to fill what a packet has left: only without
// repair shards and while the block stays within 255 pieces; the peer joins
// the pieces as they are, from a frame made of several slices too.
TEST_F(FecBlockTest, AShortFirstPieceOnlyWithoutRepair) {
  struct Case {
    const char* name;
    uint16_t k, m;  // parameters: (1, 0) no repair
    uint32_t length;
    uint32_t first;
    std::vector<uint32_t> pieces;  // shard payloads without their headers
  };
  // The first row cuts 2500 bytes into 300, 1000, 1000 and a rest of 200. In the last row 255 full
  // pieces already use up the block; a first piece of 10 would need a 256th, so the request is
  // ignored.
  const Case cases[] = {
      {"short first", 1, 0, 2500, 300, {300, 1000, 1000, 200}},
      {"first at a slice end", 1, 0, 2000, 700, {700, 1000, 300}},
      {"first as long as a piece", 1, 0, 2500, 1000, {1000, 1000, 500}},
      {"none asked", 1, 0, 2500, 0, {1000, 1000, 500}},
      {"first over the frame", 1, 0, 800, 900, {800}},
      {"with repair", 2, 1, 2500, 300, {1000, 1000, 500}},
      {"over 255 pieces", 1, 0, 255 * 1000, 10, std::vector<uint32_t>(255, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FecBlockEncoder encoder(&rs_);
    ASSERT_TRUE(encoder.SetParameters(c.k, c.m));
    // Two slices, cut at 700 bytes.
    const std::vector<uint8_t> bytes = FecFlat(FecTestFrame(c.length, 4));
    // The slice boundary at 700 falls inside a piece in some rows and exactly on a piece boundary
    // in others, so both ways of cutting the chain are covered.
    const uint32_t cut = std::min<uint32_t>(700, c.length);
    BufferChain frame(BufferSlice(BufferBlock::CreateFrom(bytes.data(), cut)));
    if (cut < c.length) frame.PushBack(BufferSlice(BufferBlock::CreateFrom(bytes.data() + cut, c.length - cut)));
    FecEncoderOutput out;
    encoder.SplitFrame(frame, 5, 1000, &out, c.first);
    std::vector<uint32_t> pieces;
    FecBlockDecoder decoder(&rs_);
    std::optional<BufferChain> whole;
    for (const BufferChain& shard : out.shards) {
      const FecShardHeader h = *FecShardHeader::Read(shard);
      // Repair shards have an index of k or more and are left out, since the table lists data
      // pieces only.
      if (h.index < h.k) pieces.push_back(shard.total_length() - FecShardHeader::kSize);
      if (auto joined = decoder.DecodeWhole(shard)) whole = std::move(joined);
    }
    EXPECT_EQ(pieces, c.pieces);
    ASSERT_TRUE(whole);
    EXPECT_EQ(FecFlat(*whole), bytes);
  }
}

TEST_F(FecBlockTest, AShortBlockStillDecodes) {
  FecBlockEncoder encoder(&rs_);
  ASSERT_TRUE(encoder.SetParameters(4, 2));
  FecEncoderOutput out;
  const BufferChain f0 = FecTestFrame(300, 1), f1 = FecTestFrame(200, 2);
  // The returned time is 101000, the first frame's 1000 plus 100000. The second frame comes at
  // 50000 and does not move it: the wait is counted from the start of the block.
  EXPECT_EQ(encoder.AddFrame(f0, 0, 1000, &out), 101000);
  EXPECT_EQ(encoder.AddFrame(f1, 0, 50000, &out), 101000);
  // Closes the block with two of its four frames. The parity carries the real k of 2 and a single
  // repair shard, while the data shards already sent still say 4.
  encoder.EmitParity(&out);
  ASSERT_EQ(out.shards.size(), 3u);
  const FecShardHeader parity = *FecShardHeader::Read(out.shards[2]);
  EXPECT_EQ(parity.k, 2);
  EXPECT_EQ(parity.m, 1);
  EXPECT_EQ(FecShardHeader::Read(out.shards[0])->k, 4);
  FecBlockDecoder decoder(&rs_);
  decoder.DecodeFrames(out.shards[0]);
  // Two shards satisfy the parity's k of 2, although the data shard received before it announced
  // 4.
  std::vector<BufferChain> got = decoder.DecodeFrames(out.shards[2]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FecFlat(got[0]), FecFlat(f1));
}

TEST_F(FecBlockTest, ShrunkSlotsCountOnlyTheShardsTheyStillHold) {
  // Shards 2 and 3 of a block of 4, then a parity saying the block has 2:
  // nothing can be rebuilt until shard 0 arrives.
  const std::vector<uint8_t> d0(30, 0x11), d1(40, 0x22);
  std::vector<FrameChunk> data;
  data.push_back({BufferChain(BufferSlice(BufferBlock::CreateFrom(d0.data(), 30))), 0});
  data.push_back({BufferChain(BufferSlice(BufferBlock::CreateFrom(d1.data(), 40))), 0});
  std::vector<BufferChain> parity = rs_.Encode(data, 1);
  FecBlockDecoder decoder(&rs_);
  decoder.DecodeFrames(FecShard(0, 2, 4, 2, std::vector<uint8_t>(20, 3)));
  decoder.DecodeFrames(FecShard(0, 3, 4, 2, std::vector<uint8_t>(20, 4)));
  // Under k = 2, index 2 is the parity and the old data slots 2 and 3 fall away. If they still
  // counted, the decoder would believe it had enough shards and would rebuild from the wrong ones.
  EXPECT_TRUE(decoder.DecodeFrames(FecShard(0, 2, 2, 1, FecFlat(parity[0]))).empty());
  // Arrives with the old k of 4 in its header. Together with the parity it makes two of two, so
  // the call yields this frame and the rebuilt d1 after it.
  std::vector<BufferChain> got = decoder.DecodeFrames(FecShard(0, 0, 4, 2, d0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(FecFlat(got[1]), d1);
}

TEST_F(FecBlockTest, XorSendsAtMostOneParityShard) {
  FecBlockEncoder encoder(&xor_);
  // Three repair shards are accepted as a parameter even though XOR can use only one; the limit
  // applies when the parity is produced.
  ASSERT_TRUE(encoder.SetParameters(2, 3));
  EXPECT_LE(encoder.ParityCount(100), 1);
  // Runs over several blocks, so that repair shards held back from one block would show up as
  // extra shards in a later one.
  for (uint8_t block = 0; block < 5; ++block) {
    FecEncoderOutput out;
    encoder.AddFrame(FecTestFrame(50, block), 0, 1000, &out);
    encoder.AddFrame(FecTestFrame(60, block), 0, 1000, &out);
    EXPECT_EQ(out.shards.size(), 3u) << static_cast<int>(block);
    FecBlockDecoder decoder(&xor_);
    decoder.DecodeFrames(out.shards[1]);
    std::vector<BufferChain> got = decoder.DecodeFrames(out.shards[2]);
    ASSERT_EQ(got.size(), 1u);
    // The lost frame has 50 bytes and the surviving one 60, so the rebuild must also cut off the
    // padding.
    EXPECT_EQ(FecFlat(got[0]), FecFlat(FecTestFrame(50, block)));
  }
}

TEST_F(FecBlockTest, NewParametersApplyFromTheNextBlock) {
  FecBlockEncoder encoder(&rs_);
  ASSERT_TRUE(encoder.SetParameters(4, 1));
  FecEncoderOutput out;
  encoder.AddFrame(FecTestFrame(10, 0), 0, 1000, &out);
  // Accepted in the middle of a block, yet the five shards below must keep k = 4 and m = 1. A
  // block with mixed parameters could not be decoded reliably.
  EXPECT_TRUE(encoder.SetParameters(10, 5));
  EXPECT_FALSE(encoder.SetParameters(1, 17));
  for (int i = 1; i < 4; ++i) encoder.AddFrame(FecTestFrame(10, i), 0, 1000, &out);
  ASSERT_EQ(out.shards.size(), 5u);
  for (const BufferChain& s : out.shards) {
    EXPECT_EQ(FecShardHeader::Read(s)->k, 4);
    EXPECT_EQ(FecShardHeader::Read(s)->m, 1);
  }
  FecEncoderOutput next;
  encoder.AddFrame(FecTestFrame(10, 9), 0, 2000, &next);
  // Shows as well that the refused call with 17 repair shards left the waiting parameters 10 and 5
  // in place.
  EXPECT_EQ(FecShardHeader::Read(next.shards[0])->k, 10);
  EXPECT_EQ(FecShardHeader::Read(next.shards[0])->m, 5);
  EXPECT_EQ(FecShardHeader::Read(next.shards[0])->block_id, 1);
  EXPECT_EQ(encoder.ParityCount(10), 5) << "the counters restarted";
}

TEST_F(FecBlockTest, EveryErasurePatternUpToMIsRestored) {
  for (uint16_t k = 1; k <= 4; ++k) {
    for (uint16_t m = 0; m <= 3; ++m) {
      FecBlockEncoder encoder(&rs_);
      ASSERT_TRUE(encoder.SetParameters(k, m));
      FecEncoderOutput out;
      std::vector<std::vector<uint8_t>> frames;
      for (uint16_t i = 0; i < k; ++i) {
        BufferChain f = FecTestFrame(20 + 7 * i, static_cast<uint8_t>(k * 10 + i));
        frames.push_back(FecFlat(f));
        encoder.AddFrame(f, 0, 1000, &out);
      }
      if (m == 0) continue;
      ASSERT_EQ(out.shards.size(), static_cast<size_t>(k + m));
      // Each bit of the mask stands for one shard lost on the way. For k = 4 and m = 3 there are
      // 128 masks, of which 64 erase at most three shards.
      for (uint32_t erased = 0; erased < (1u << (k + m)); ++erased) {
        if (__builtin_popcount(erased) > m) continue;
        FecBlockDecoder decoder(&rs_);
        std::vector<std::vector<uint8_t>> got;
        for (uint16_t i = 0; i < k + m; ++i) {
          if ((erased >> i) & 1) continue;
          for (const BufferChain& c : decoder.DecodeFrames(out.shards[i])) got.push_back(FecFlat(c));
        }
        // A rebuilt frame comes out after data shards that arrived later in the block, so the
        // order may differ and only the contents are compared.
        std::sort(got.begin(), got.end());
        std::vector<std::vector<uint8_t>> want = frames;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "k " << k << " m " << m << " erased " << erased;
      }
    }
  }
}

TEST_F(FecBlockTest, BadShardsChangeNothing) {
  FecBlockDecoder decoder(&xor_);
  const std::vector<uint8_t> a(5, 0x33);
  EXPECT_EQ(decoder.DecodeFrames(FecShard(0, 0, 2, 1, a)).size(), 1u);
  EXPECT_TRUE(decoder.DecodeFrames(FecShard(0, 0, 2, 1, a)).empty()) << "duplicate";
  // The longest data shard has 5 bytes and the parity must cover it plus 2 more, so 4 bytes are
  // refused. The refusal must leave the slot free, because the next parity uses the same index.
  EXPECT_TRUE(decoder.DecodeFrames(FecShard(0, 2, 2, 1, std::vector<uint8_t>(4, 0))).empty())
      << "parity shorter than the longest data + 2";
  // A parity whose rebuild records a length beyond its padding: nothing.
  std::vector<uint8_t> forged(10, 0);
  // Starts as the result the rebuild should produce: a shard of zeros whose length field, the last
  // two bytes, claims 200 although only 8 bytes come before it.
  forged[8] = 200;
  std::vector<uint8_t> expanded(10, 0);
  std::memcpy(expanded.data(), a.data(), 5);
  // This is shard 0 as the parity sees it: five bytes of data, zero padding, and its length of 5
  // in the last two bytes. XORing it into the forged parity makes the rebuild of shard 1 give
  // exactly the false length.
  expanded[8] = 5;
  for (int i = 0; i < 10; ++i) forged[i] ^= expanded[i];
  EXPECT_TRUE(decoder.DecodeFrames(FecShard(0, 2, 2, 1, forged)).empty());
  EXPECT_EQ(decoder.block_count(), 0u) << "the block is done all the same";
  EXPECT_TRUE(decoder.DecodeFrames(FecShard(0, 1, 2, 1, a)).empty()) << "old block";
  // Block ids wrap at 16 bits, so 65535 lies just before block 0 and counts as older, not as far
  // ahead.
  EXPECT_TRUE(decoder.DecodeFrames(FecShard(65535, 0, 2, 1, a)).empty()) << "older block";
}

TEST_F(FecBlockTest, PendingShardsStayUnderTheByteBudget) {
  FecBlockDecoder decoder(&rs_, 10000);
  for (uint16_t block = 0; block < 100; ++block) {
    // One shard of a block with k = 4 can never complete it, so each block stays pending with its
    // 1000 bytes. From the eleventh on, older ones have to go to keep within 10000.
    decoder.DecodeFrames(FecShard(block, 1, 4, 1, std::vector<uint8_t>(1000, 7)));
    EXPECT_LE(decoder.held_bytes(), 10000u);
  }
  EXPECT_LE(decoder.block_count(), 11u);
  // A block id far ahead does not grow the ring past its bound.
  FecBlockDecoder far(&rs_);
  far.DecodeFrames(FecShard(0, 1, 4, 1, std::vector<uint8_t>(10, 7)));
  // Block 30000 is less than half of the 16-bit range ahead and therefore newer. Going there must
  // not create an entry for each id in between.
  far.DecodeFrames(FecShard(30000, 1, 4, 1, std::vector<uint8_t>(10, 7)));
  EXPECT_LE(far.block_count(), FecBlockDecoder::kMaxBlocks);
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// A type 5 incoming stream (block-decoding reader, Reed-Solomon) fed with
// shards of stamped frames: data shards arrive at once, a lost one is
// rebuilt, frames without the FEC bit pass straight.
TEST(FecReader, ShardsBecomeFramesOfTheStream) {
  // The time stands still, so nothing the stream does here can depend on time passing.
  struct NullClock : TransportClock {
    int64_t Now() const override { return 1000000; }
    int64_t GetGranularity() const override { return 1000; }
  } clock;
  auto* in = new PlainStream(5, nullptr, 5, {}, &clock, 1, uint64_t{2} << 32, 0);
  std::vector<std::vector<uint8_t>> got;
  in->SetFrameCallback(
      [&](BufferSlice& data) {
        // Copies the bytes, because the slice belongs to the caller and the test compares after
        // the call has returned.
        got.emplace_back(data.data(), data.data() + data.length());
        return true;
      },
      0);
  StreamSerializer serializer(StreamSerializer::Kind::kSequenced);
  ReedSolomonBlockCoder coder;
  FecBlockEncoder encoder(&coder);
  ASSERT_TRUE(encoder.SetParameters(3, 1));
  FecEncoderOutput out;
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 3; ++i) {
    BufferChain chain = FecTestFrame(100 + i, i);
    // Taken before Stamp changes the chain, so it holds the bare payload. The frames delivered
    // must equal it, which means the reader removes the stamp again.
    sent.push_back(chain.Flatten());
    StreamCacheEntry entry;
    entry.length = chain.total_length();
    ASSERT_TRUE(serializer.Stamp(chain, entry));
    // Stamped first and encoded second, so the parity covers the stamp too and a rebuilt frame can
    // be read like one that arrived.
    encoder.AddFrame(std::move(chain), 0, 1000, &out);
  }
  ASSERT_EQ(out.shards.size(), 4u);
  for (int i : {0, 2, 3}) {
    StreamFrame f;
    f.stream_id = 5;
    f.flags = StreamFrame::kFecShard;
    f.payload = out.shards[i];
    in->reader()->OnStreamFrame(f);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], sent[0]);
  // Frame 2 is delivered before frame 1, which exists only once the parity has arrived. The stream
  // does not hold back later frames to restore the order.
  EXPECT_EQ(got[1], sent[2]);
  EXPECT_EQ(got[2], sent[1]);
  BufferChain plain = FecTestFrame(10, 7);
  const std::vector<uint8_t> plain_bytes = plain.Flatten();
  StreamCacheEntry entry;
  entry.length = plain.total_length();
  // Uses the same serializer as the FEC frames, so the stamps continue in one sequence across both
  // ways of sending.
  ASSERT_TRUE(serializer.Stamp(plain, entry));
  StreamFrame f;
  f.stream_id = 5;
  f.payload = std::move(plain);
  in->reader()->OnStreamFrame(f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], plain_bytes);
  // The stream was created with new and is given up through Release, not delete. It comes last
  // because the reader belongs to the stream.
  in->Release();
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// Records what the tracker reports. `answer` is what OnFrameLost returns, and a test sets it to
// false to refuse a retransmission.
class TrackerHost : public FecBlockTrackerHost {
 public:
  void OnFrameAcked(uint32_t sequence, int64_t) override { acked.push_back(sequence); }
  bool OnFrameLost(StreamFrame&, int64_t, bool budget) override {
    budgets.push_back(budget);
    return answer;
  }
  void OnBlockFinished(uint16_t block_id) override { finished.push_back(block_id); }
  std::vector<uint32_t> acked;
  std::vector<bool> budgets;
  std::vector<uint16_t> finished;
  bool answer = true;
};

// With `whole` the shards are pieces of a single frame, and callers give them all the same
// sequence; otherwise each data shard has its own.
StreamFrame TrackerShard(uint16_t block, uint16_t index, uint16_t k, uint16_t m, uint32_t sequence, bool whole) {
  StreamFrame f;
  f.flags = StreamFrame::kFecShard | (whole ? StreamFrame::kFecBlock : 0);
  f.payload = FecShard(block, index, k, m, std::vector<uint8_t>(10, 1));
  if (index < k) f.sequence = sequence;  // repair shards carry no stream sequence
  return f;
}

TEST(FecTracker, TheWholeBlockBudgetIsKMinusOne) {
  TrackerHost host;
  FecBlockTracker tracker(&host);
  for (uint16_t i = 0; i < 4; ++i) tracker.OnShardSent(TrackerShard(0, i, 3, 1, 50, true), false);
  std::vector<bool> expected;
  for (int round = 0; round < 6; ++round) {
    // The same shard is lost and sent again in each round. With k = 3 the flags run false, true,
    // true, false, true, true: after two grants the count starts over.
    StreamFrame lost = TrackerShard(0, 1, 3, 1, 50, true);
    tracker.OnShardLost(lost, 1000);
    tracker.OnShardSent(lost, true);
    expected.push_back(round % 3 != 0);
  }
  EXPECT_EQ(host.budgets, expected) << "false, then k - 1 = 2 times true";
  // Acknowledged whole: the entry once, by its first sequence.
  for (uint16_t i = 0; i < 3; ++i) tracker.OnShardAcked(TrackerShard(0, i, 3, 1, 50, true), 2000);
  EXPECT_EQ(host.acked, (std::vector<uint32_t>{50}));
  EXPECT_EQ(host.finished, (std::vector<uint16_t>{0})) << "the parity shard still counts as sent, yet the block is done";
}

TEST(FecTracker, ShardsOfFramesAckLostAndTakenBack) {
  TrackerHost host;
  FecBlockTracker tracker(&host);
  for (uint16_t i = 0; i < 3; ++i) tracker.OnShardSent(TrackerShard(0, i, 3, 1, 10 + i, false), false);
  tracker.OnShardSent(TrackerShard(0, 3, 3, 1, 0, false), false);
  tracker.OnShardAcked(TrackerShard(0, 0, 3, 1, 10, false), 1);
  EXPECT_EQ(host.acked, (std::vector<uint32_t>{10}));
  // From here on the host refuses retransmissions, so the lost data shard is given up instead of
  // waiting to be sent again.
  host.answer = false;
  StreamFrame lost = TrackerShard(0, 1, 3, 1, 11, false);
  tracker.OnShardLost(lost, 2);
  EXPECT_EQ(tracker.ShardState(0, 1), FecBlockTracker::kGivenUp);
  StreamFrame parity = TrackerShard(0, 3, 3, 1, 0, false);
  tracker.OnShardLost(parity, 3);
  EXPECT_EQ(tracker.ShardState(0, 3), FecBlockTracker::kGivenUp);
  // Shard 2 was the last one open: 0 is acknowledged, 1 and 3 are given up. Taking it back returns
  // its sequence, finishes the block and removes it from the tracker.
  EXPECT_EQ(tracker.TakeUnacked(TrackerShard(0, 2, 3, 1, 12, false)), (std::vector<uint32_t>{12}));
  EXPECT_EQ(host.finished, (std::vector<uint16_t>{0}));
  EXPECT_EQ(tracker.block_count(), 0u);
  // A short block: the parity's smaller k shrinks the sizes.
  tracker.OnShardSent(TrackerShard(1, 0, 4, 2, 20, false), false);
  tracker.OnShardSent(TrackerShard(1, 1, 4, 2, 21, false), false);
  // Index 2 with k = 2 is the parity of a block that was closed after two frames, although its
  // data shards were sent with k = 4.
  tracker.OnShardSent(TrackerShard(1, 2, 2, 1, 0, false), false);
  tracker.OnShardAcked(TrackerShard(1, 0, 4, 2, 20, false), 4);
  // Shard 1 is never acknowledged itself. Shard 0 and the parity are enough for the receiver to
  // rebuild it, so its sequence 21 is reported as acknowledged too.
  tracker.OnShardAcked(TrackerShard(1, 2, 2, 1, 0, false), 4);
  EXPECT_EQ(host.acked, (std::vector<uint32_t>{10, 20, 21})) << "two of k = 2 acknowledged: the block is done";
}

}  // namespace
}  // namespace zorva::nyt
