// Containers, codecs, the receive window, the stream cache and the flow
// controller of the stream layer, each on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/nyt_stream_owner_stub.h"
#include "fakes/sim_platform.h"
#include "nyt/base/ring_deque.h"
#include "nyt/stream/flow_controller.h"
#include "nyt/stream/receive_window.h"
#include "nyt/stream/stream_cache.h"
#include "nyt/stream/stream_types.h"
#include "nyt/stream/stream_writers.h"
#include "nyt/config/options_map.h"
#include "nyt/network/path_stats.h"
#include "nyt/stream/stream_base.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Exercises the building blocks of the stream layer one at a time, without a link or a peer. Time
// is passed in as an argument or advanced on a simulated platform, so deadlines can be hit to the
// microsecond. Small stubs record what a unit reports: the cache its pending bytes and discards,
// the flow controller its window updates. The last group calls a stream's frame callback directly
// while that callback replaces or clears itself or releases its stream. The helper here makes a
// filled buffer for the tests that need payload.
BufferSlice StreamUnitsBytes(uint32_t n, uint8_t fill = 0xAB) {
  std::vector<uint8_t> bytes(n, fill);
  return BufferSlice(BufferBlock::CreateFrom(bytes.data(), n));
}

TEST(StreamFrameLength, EmptyAndWithBlocks) {
  StreamFrame empty;
  EXPECT_EQ(empty.GetLength(), 6u);
  StreamFrame full;
  full.flags = StreamFrame::kHasMeta | StreamFrame::kMeta16 | StreamFrame::kHasOptions;
  full.meta = std::make_shared<const std::vector<uint8_t>>(300, 1);
  full.options = std::make_shared<const std::vector<uint8_t>>(10, 2);
  full.payload.PushBack(StreamUnitsBytes(1000));
  // 6 for the empty frame, 1000 of payload, 300 and 10 for the blocks, and 3 more bytes that the
  // blocks need besides their contents.
  EXPECT_EQ(full.GetLength(), 1319u);
}

TEST(SequenceCompare, NewerSequence16Table) {
  struct Case {
    uint16_t a, b;
    bool newer;
  } cases[] = {{1, 65535, true}, {65535, 1, false}, {32768, 0, true}, {0, 32768, false}, {5, 5, false},
               {100, 99, true}, {99, 100, false}};
  // At exactly half the range, 32768 apart, distance alone cannot decide; the larger number counts
  // as newer, so the two orders give opposite answers.
  for (const Case& c : cases) EXPECT_EQ(isNewerSequence16(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(StreamRing, GrowsFromFourToSevenAndFromEmptyToFour) {
  RingDeque<int> ring;
  ring.push_back(1);
  EXPECT_EQ(ring.slot_count(), 4u);
  ring.push_back(2);
  ring.push_back(3);
  EXPECT_EQ(ring.slot_count(), 4u);
  // Four slots hold three elements; the fourth push is the one that needs more room, and the
  // growth must keep the order.
  ring.push_back(4);
  EXPECT_EQ(ring.slot_count(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ring[i], i + 1);
}

TEST(StreamChainOps, SplitIntoPiecesWithAndWithoutRest) {
  for (bool with_rest : {false, true}) {
    BufferChain chain;
    chain.PushBack(StreamUnitsBytes(1000, 1));
    chain.PushBack(StreamUnitsBytes(1500, 2));
    const BufferBlock* second = chain.slice(1).block();
    std::vector<FrameChunk> out;
    BufferChain rest;
    // 2500 bytes in pieces of 1000: with a rest chain the last 500 bytes go there and two pieces
    // remain; without one they become a third piece.
    SplitChain(chain, 7, 1000, &out, with_rest ? &rest : nullptr);
    EXPECT_TRUE(chain.empty());
    ASSERT_EQ(out.size(), with_rest ? 2u : 3u);
    EXPECT_EQ(out[0].chain.total_length(), 1000u);
    EXPECT_EQ(out[1].chain.total_length(), 1000u);
    EXPECT_EQ(out[1].tag, 7u);
    // No copy: the second piece is the start of the second block.
    EXPECT_EQ(out[1].chain.slice(0).block(), second);
    EXPECT_EQ(with_rest ? rest.total_length() : out[2].chain.total_length(), 500u);
  }
  BufferChain small(StreamUnitsBytes(10));
  std::vector<FrameChunk> out;
  SplitChain(small, 1, 1000, &out, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].chain.total_length(), 10u);
}

TEST(StreamChainOps, TrimTo) {
  BufferChain chain;
  chain.PushBack(StreamUnitsBytes(100));
  chain.PushBack(StreamUnitsBytes(100));
  TrimChainTo(chain, 200);
  EXPECT_EQ(chain.total_length(), 200u);
  TrimChainTo(chain, 150);
  EXPECT_EQ(chain.total_length(), 150u);
  EXPECT_EQ(chain.count(), 2u);
  TrimChainTo(chain, 0);
  EXPECT_TRUE(chain.empty());
}

TEST(StreamOptionCodec, FecParametersTable) {
  // The low 16 bits hold k and the next 16 r, as in 0x00020004 for 4 and 2. From bit 32 on comes
  // the block time in milliseconds, so 100 decodes to 100000 microseconds.
  struct Case {
    uint64_t value;
    bool has_fec;
    uint16_t k, r;
    bool adaptive;
    int64_t block_time;
    bool has_strategy, immediately;
  } cases[] = {
      {0, false, 0, 0, false, 0, false, false},
      {(uint64_t{1} << 43) | 0x00050004, true, 1, 0, false, 0, false, false},  // bit 43 ignores bits 0-31
      {(uint64_t{3} << 42), true, 1, 0, true, 0, false, false},
      {0x00020004, true, 4, 2, false, 0, false, false},
      {uint64_t{100} << 32, false, 0, 0, false, 100000, false, false},
      {(uint64_t{3} << 44), false, 0, 0, false, 0, true, true},
  };
  for (const Case& c : cases) {
    const FecParameters p = DecodeFecParameters(c.value);
    EXPECT_EQ(p.has_fec, c.has_fec) << c.value;
    EXPECT_EQ(p.num_unique, c.k) << c.value;
    EXPECT_EQ(p.num_redundancy, c.r) << c.value;
    EXPECT_EQ(p.adaptive, c.adaptive) << c.value;
    EXPECT_EQ(p.has_block_time, c.block_time != 0) << c.value;
    EXPECT_EQ(p.block_time, c.block_time) << c.value;
    EXPECT_EQ(p.has_strategy, c.has_strategy) << c.value;
    EXPECT_EQ(p.pkts_immediately, c.immediately) << c.value;
  }
  FecParameters p;
  p.has_fec = true;
  p.num_unique = 10;
  p.num_redundancy = 3;
  p.adaptive = true;
  p.has_block_time = true;
  p.block_time = 40000;
  p.has_strategy = true;
  p.pkts_immediately = true;
  // 0xF << 42 sets bits 42 to 45, and the 40000 microseconds go back to 40 ms.
  EXPECT_EQ(EncodeFecParameters(p), 0x0003000Au | (uint64_t{40} << 32) | (uint64_t{0xF} << 42));
  EXPECT_EQ(EncodeFecParameters(FecParameters{}), 0u);
  // Only the low 8 bits of each number fit: 0x34 for k, and 0x02 for r in the byte above.
  EXPECT_EQ(EncodeFecParametersEx({0x1234, 0x0302}), 0x0234u);
  const FecParametersEx ex = DecodeFecParametersEx(0xFFFF0503);
  EXPECT_EQ(ex.num_unique, 3);
  EXPECT_EQ(ex.num_redundancy, 5);
}

// ---- receive window ----

struct StreamWindowCase {
  std::vector<std::pair<int64_t, uint32_t>> frames;  // (time, sequence)
  std::vector<bool> accepted;
};

TEST(StreamReceiveWindow, EdgeCases) {
  // In the third case 9200 lies 8200 ahead of 1000 and is refused, while 9000, at 8000 ahead, is
  // still inside. In the fourth 65535 fills one of the gaps before 1, and the second 1 is a
  // duplicate.
  const StreamWindowCase cases[] = {
      {{{1, 1000}, {2, 1000}, {3, 997}}, {true, false, true}},
      // One back-fill within the first second; the second is outside.
      {{{1, 1000}, {2, 950}, {3, 800}}, {true, true, false}},
      {{{1, 1000}, {2, 9200}, {3, 9000}}, {true, false, true}},
      // Wrap-around of the 16-bit space.
      {{{1, 65534}, {2, 1}, {3, 65535}, {4, 1}}, {true, true, true, false}},
  };
  for (const StreamWindowCase& c : cases) {
    ReceiveWindow window(0xFFFF);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(window.Accept(c.frames[i].first, c.frames[i].second), c.accepted[i]) << i;
    }
  }
  ReceiveWindow window(0xFFFF);
  window.Accept(1, 1000);
  window.Accept(2, 950);
  // The window moved back to 950 - 55, which is why 800 falls outside in the second case.
  EXPECT_EQ(window.base_sequence(), 895u);
}

TEST(StreamReceiveWindow, TheOutsideFrameAfter128ResetsTheWindow) {
  ReceiveWindow window(0xFFFF);
  ASSERT_TRUE(window.Accept(1000, 1000));
  const uint32_t far = 1000 + 20000;
  // The sequence is the same each time, since i * 0 adds nothing. 128 refusals in a row are
  // tolerated, and the next outside frame restarts the window.
  for (int i = 0; i < 128; ++i) ASSERT_FALSE(window.Accept(2000 + i, far + i * 0)) << i;
  EXPECT_TRUE(window.Accept(3000, far));
  EXPECT_FALSE(window.Accept(3001, far));
}

TEST(StreamReceiveWindow, PruneKeepsTheNewestEntryAndCapsTheSize) {
  ReceiveWindow window(0xFFFF);
  window.Accept(1000000, 10);
  // The prune before 20 drops the five older initial entries, not 10.
  EXPECT_TRUE(window.Accept(7000000, 20));
  // Counts 10 to 20 inclusive, with the sequences between them that never arrived.
  EXPECT_EQ(window.size(), 11u);
  // Entry 20 is 6 s old but is kept as the newest, so its duplicate is still recognised after a
  // pause.
  EXPECT_FALSE(window.Accept(13000000, 20));
  EXPECT_EQ(window.size(), 1u);
  ReceiveWindow big(0xFFFF);
  uint32_t s = 0;
  big.Accept(1, s);
  for (int i = 0; i < 10; ++i) {
    s += 8000;
    big.Accept(2 + i, s & 0xFFFF);
  }
  EXPECT_LE(big.size(), 32768u);
}

// ---- stream cache ----

class StreamCacheHost : public StreamCacheVisitor {
 public:
  void OnPendingBytesChanged(int32_t delta) override { pending += delta; }
  void OnFrameDiscarded(uint32_t length, bool exhausted, bool expired) override {
    discards.push_back({length, exhausted, expired});
  }
  int64_t pending = 0;
  struct Discard {
    uint32_t length;
    bool exhausted, expired;
  };
  std::vector<Discard> discards;
};

class StreamCacheTest : public ::testing::Test {
 protected:
  // length is what the cache is told, while the real payload stops at 4096 bytes and is at least
  // 1. The budget tests therefore depend on the cache counting length, not payload: an entry of
  // 100 KiB carries only 4 KiB.
  StreamCacheEntry Entry(uint32_t sequence, uint32_t length) {
    StreamCacheEntry e;
    e.sequence = sequence;
    e.length = length;
    e.payload.PushBack(StreamUnitsBytes(length > 0 ? std::min<uint32_t>(length, 4096) : 1));
    return e;
  }
  sim::SimPlatform platform_;
  StreamCacheHost host_;
  // Declared last because it takes the clock and the address of host_, and so it is destroyed
  // before them.
  StreamCache cache_{platform_.GetClock(), 0xFFFF, &host_, 0};
};

TEST_F(StreamCacheTest, BudgetRefusesWhatDoesNotFit) {
  testing::NytLogCapture log;
  cache_.SetMaxBytes(1000);
  ASSERT_NE(cache_.Add(1, Entry(0, 900), true), nullptr);
  EXPECT_EQ(cache_.Add(2, Entry(1, 200), true), nullptr);
  EXPECT_TRUE(log.Contains(2, "[NYT]Cache failed: add new frame will exceed max buffer size"));
  // Sequence 1 is still free, since the refused entry left nothing behind, and 900 + 100 fills the
  // budget exactly.
  EXPECT_NE(cache_.Add(3, Entry(1, 100), true), nullptr);
  EXPECT_EQ(cache_.AvailableBytes(), 0u);
  // Limits above 16 MiB are cut to 16777216.
  cache_.SetMaxBytes(100000000);
  EXPECT_EQ(cache_.max_bytes(), 16777216u);
}

TEST_F(StreamCacheTest, WithoutLimitTheAvailableBytesCountAgainst16MiB) {
  EXPECT_EQ(cache_.AvailableBytes(), 16777216u);
  cache_.Add(1, Entry(0, 1000), true);
  EXPECT_EQ(cache_.AvailableBytes(), 16777216u - 1000);
}

TEST_F(StreamCacheTest, LargeWriteIsCountedInFull) {
  cache_.SetMaxBytes(150 * 1024);
  ASSERT_NE(cache_.Add(1, Entry(0, 100 * 1024), true), nullptr);
  EXPECT_EQ(cache_.cached_bytes(), 100u * 1024);
  EXPECT_EQ(cache_.Add(2, Entry(1, 100 * 1024), true), nullptr);
}

TEST_F(StreamCacheTest, HoleKeepsItsInsertTimeAndDuplicatesAreRefused) {
  cache_.Add(100, Entry(10, 10), false);
  cache_.Add(200, Entry(12, 10), false);
  ASSERT_EQ(cache_.entry_count(), 3u);
  EXPECT_EQ(cache_.Lookup(11), nullptr);
  // The hole takes the time of the entry that created it, and filling it later keeps that time, so
  // insert times never fall along the sequence: 100, 200, 200.
  EXPECT_EQ(cache_.at(1).insert_time, 200);
  StreamCacheEntry* filled = cache_.Add(300, Entry(11, 10), false);
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(filled->insert_time, 200);
  EXPECT_EQ(cache_.Add(400, Entry(11, 10), false), nullptr);
  EXPECT_EQ(cache_.cached_bytes(), 30u);
}

TEST_F(StreamCacheTest, AckedHeadIsReleasedUpToTheFirstLiveEntry) {
  for (uint32_t s = 0; s < 3; ++s) {
    cache_.Add(1, Entry(s, 10), false);
    cache_.MarkSent(s);
  }
  // 1 is acknowledged behind a live head, so nothing can be released yet; acknowledging 0 then
  // frees both.
  EXPECT_TRUE(cache_.Ack(1, 2));
  EXPECT_EQ(cache_.entry_count(), 3u);
  EXPECT_TRUE(cache_.Ack(0, 3));
  EXPECT_EQ(cache_.entry_count(), 1u);
  EXPECT_EQ(cache_.base_sequence(), 2u);
  EXPECT_FALSE(cache_.Ack(0, 4));
}

TEST_F(StreamCacheTest, FramesExpireAfterSixSeconds) {
  // Discards are reported at most every 30 s, counted from clock zero.
  const int64_t t = 40000000;
  cache_.Add(t, Entry(0, 10), false);
  cache_.MarkSent(0);
  cache_.DropExpired(t + 6000000);
  EXPECT_EQ(cache_.entry_count(), 1u);  // at the deadline, not yet past it
  // Add itself drops what has expired, here 1 microsecond past the 6 s, so only the new entry is
  // left.
  cache_.Add(t + 6000001, Entry(1, 10), false);
  EXPECT_EQ(cache_.entry_count(), 1u);
  EXPECT_EQ(cache_.base_sequence(), 1u);
  ASSERT_EQ(host_.discards.size(), 1u);
  EXPECT_TRUE(host_.discards[0].expired);
}

TEST_F(StreamCacheTest, RetransmissionLimitTwo) {
  cache_.set_max_retransmit_times(2);
  cache_.Add(1, Entry(0, 10), true);
  for (int lost = 1; lost <= 3; ++lost) {
    ASSERT_NE(cache_.PopNextToSend(), nullptr);
    cache_.MarkSent(0);
    // The first two losses put the frame back in the queue, where the next round finds it; the
    // third passes the limit of 2 and discards it.
    EXPECT_EQ(cache_.MarkLost(0, 2, true), lost <= 2) << lost;
  }
  EXPECT_TRUE(cache_.send_queue_empty());
  EXPECT_EQ(cache_.entry_count(), 0u);  // the exhausted head went at once
}

TEST_F(StreamCacheTest, QueueDelayIsKeptFor50ms) {
  const int64_t start = platform_.now();
  cache_.Add(start, Entry(0, 10), true);
  platform_.RunFor(20000);
  EXPECT_EQ(cache_.GetQueueDelay(), 20000);
  platform_.RunFor(49999);
  // The value computed at 20 ms is reused until 50 ms have passed; then it is measured anew as
  // 20000 + 50000.
  EXPECT_EQ(cache_.GetQueueDelay(), 20000);
  platform_.RunFor(1);
  EXPECT_EQ(cache_.GetQueueDelay(), 70000);
}

TEST(StreamSendQueue, PriorityOrder) {
  PrioritySendQueue queue;
  queue.Push(1, 10, false, 5);
  queue.Push(2, 10, false, 1);
  queue.Push(3, 10, true, 9);
  queue.Push(4, 10, false, 1);
  std::vector<uint32_t> order;
  while (!queue.IsEmpty()) {
    order.push_back(queue.Front());
    queue.Pop();
  }
  // 3 goes first because of its flag in spite of priority 9; then lower numbers win, and 2
  // precedes 4 because equal priorities keep push order.
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 4, 1}));
  FifoSendQueue fifo;
  fifo.Push(1, 5, false, 0);
  fifo.Push(2, 5, true, 0);
  EXPECT_EQ(fifo.Front(), 2u);
  EXPECT_EQ(fifo.PendingBytes(), 10u);
}

TEST(StreamArenas, CacheAndQueueLiveInTheirArenas) {
  sim::SimPlatform platform;
  for (uint32_t kind : {0u, 1u}) {
    StreamCache cache(platform.GetClock(), 0xFFFF, nullptr, kind);
    EXPECT_TRUE(cache.send_queue_in_arena());
  }
  StreamWriterContext context;
  context.clock = platform.GetClock();
  SimpleStreamWriter writer(context);
  EXPECT_TRUE(writer.cache_in_arena());
}

// ---- flow controller ----

class FlowOwner : public testing::StreamOwnerStub {
 public:
  void SendWindowUpdate(uint16_t, uint64_t offset) override { updates.push_back(offset); }
  int64_t GetSmoothedRtt() override { return rtt; }
  std::string GetName() override { return "flow"; }
  int64_t rtt = 0;
  std::vector<uint64_t> updates;
};

TEST(StreamFlowController, InitialWindows) {
  sim::SimPlatform platform;
  FlowOwner owner;
  // A window of 0 asks for a default, 32768 at a round trip of 0 or 100 ms and more at 300 ms; the
  // 40000 is taken as given. A nonzero limit caps the result, as 1000000 does in the last case.
  struct Case {
    int64_t rtt;
    uint32_t window, limit;
    uint32_t expect_window;
  } cases[] = {{0, 0, 0, 32768},         {0, 40000, 0, 40000},        {100000, 0, 16777216, 32768},
               {300000, 0, 16777216, 3162112}, {300000, 0, 1000000, 1000000}};
  for (const Case& c : cases) {
    owner.rtt = c.rtt;
    FlowController flow(&owner, platform.GetClock(), 1, false, 0, c.window, c.limit, true);
    EXPECT_EQ(flow.receive_window_size(), c.expect_window) << c.rtt;
    EXPECT_EQ(flow.receive_window_offset(), c.expect_window) << c.rtt;
    // The send window is passed as 0 and still starts at no less than 32768.
    EXPECT_GE(flow.send_window_offset(), 32768u);
  }
}

TEST(StreamFlowController, UpdatesAtTheFirstCrossingThenBelowThreshold) {
  sim::SimPlatform platform;
  FlowOwner owner;
  FlowController flow(&owner, platform.GetClock(), 1, false, 0, 65536, 65536, false);
  flow.AddBytesConsumed(8192);
  EXPECT_TRUE(owner.updates.empty());
  flow.AddBytesConsumed(21808);  // 30000 in all: the first crossing of 8 KiB
  ASSERT_EQ(owner.updates.size(), 1u);
  // Consumed bytes plus the full window: 30000 + 65536.
  EXPECT_EQ(owner.updates[0], 95536u);
  flow.AddBytesConsumed(31000);  // 34536 left of the window: not below 34268
  EXPECT_EQ(owner.updates.size(), 1u);
  // 34536 - 300 = 34236, now below 34268.
  flow.AddBytesConsumed(300);
  EXPECT_EQ(owner.updates.size(), 2u);
}

TEST(StreamFlowController, AutoTuneFactorAndItsLimits) {
  // The window grows only when the second update follows soon in relation to the round trip: a gap
  // of 30 ms at 40 ms gives 3.25, a gap of 80 ms gives no growth, and neither does a round trip of
  // half a millisecond.
  struct Case {
    int64_t rtt, gap;
    double factor;
  } cases[] = {{40000, 30000, 3.25}, {40000, 80000, 1.0}, {500, 100, 1.0}};
  for (const Case& c : cases) {
    sim::SimPlatform platform;
    FlowOwner owner;
    owner.rtt = c.rtt;
    FlowController flow(&owner, platform.GetClock(), 1, false, 0, 32768, 16777216, true);
    // Triggers the first update, so that the gap lies between two updates. w1 is read after it,
    // and the factor covers the second update alone.
    flow.AddBytesConsumed(20000);
    const uint32_t w1 = flow.receive_window_size();
    platform.RunFor(c.gap);
    flow.AddBytesConsumed(w1);  // a whole window: certainly below the threshold
    EXPECT_EQ(owner.updates.size(), 2u);
    EXPECT_EQ(flow.receive_window_size(), static_cast<uint32_t>(w1 * c.factor)) << c.rtt << "/" << c.gap;
    EXPECT_GT(flow.receive_window_size(), 0u);
  }
}

TEST(StreamFlowController, SendWindowNeverShrinks) {
  sim::SimPlatform platform;
  FlowOwner owner;
  FlowController flow(&owner, platform.GetClock(), 1, false, 40000, 0, 0, false);
  EXPECT_FALSE(flow.UpdateSendWindowOffset(40000));
  EXPECT_FALSE(flow.UpdateSendWindowOffset(100));
  EXPECT_EQ(flow.SendWindowSize(), 40000u);
  flow.AddBytesSent(39999);
  EXPECT_FALSE(flow.IsBlocked(1));
  EXPECT_TRUE(flow.IsBlocked(2));
  // Sent is now 40009, past the offset of 40000; the size must stop at 0 instead of wrapping
  // around as an unsigned value.
  flow.AddBytesSent(10);
  EXPECT_EQ(flow.SendWindowSize(), 0u);
  EXPECT_FALSE(flow.IsBlocked(0));
  EXPECT_TRUE(flow.UpdateSendWindowOffset(50000));
}

// The frame callback runs while it replaces or clears itself or releases
// its stream; its captures must stay alive until it returns (the sanitizer
// build catches a callback destroyed under its own call).
class StreamFrameCallbackSelf : public ::testing::Test {
 protected:
  struct FixedClock : TransportClock {
    int64_t Now() const override { return 1000000; }
    int64_t GetGranularity() const override { return 1000; }
  };
  // Long enough to live on the heap, so a freed capture is seen.
  static std::string Tag(const char* name) { return std::string(name) + std::string(40, '.'); }

  FixedClock clock_;
  // Created with a null owner, so the tests call InvokeFrameCallback themselves. There is no
  // TearDown: each test has to release the stream.
  PlainStream* stream_ = new PlainStream(5, nullptr, 0, {}, &clock_, 1, 0, 0);
  std::vector<std::string> calls_;
};

TEST_F(StreamFrameCallbackSelf, ReplacedInsideTheCallNestedDeliveryReachesTheNewOne) {
  stream_->SetFrameCallback(
      [this, tag = Tag("first")](BufferSlice& data) {
        stream_->SetFrameCallback(
            [this, tag2 = Tag("second")](BufferSlice&) {
              calls_.push_back(tag2);
              return false;
            },
            0);
        // Goes to the second callback, which returns false, while the first is still running. tag
        // is read only after the replacement, so it shows whether the running callback kept its
        // captures.
        const bool nested = stream_->InvokeFrameCallback(data);
        calls_.push_back(tag);
        return !nested;
      },
      0);
  BufferSlice data;
  EXPECT_TRUE(stream_->InvokeFrameCallback(data));
  EXPECT_EQ(calls_, (std::vector<std::string>{Tag("second"), Tag("first")}));
  EXPECT_FALSE(stream_->InvokeFrameCallback(data));
  EXPECT_EQ(calls_.back(), Tag("second"));
  stream_->Release();
}

TEST_F(StreamFrameCallbackSelf, ClearedInsideTheCallFinishesAndIsNoLongerSet) {
  stream_->SetFrameCallback(
      [this, tag = Tag("only")](BufferSlice&) {
        stream_->SetFrameCallback(nullptr, 0);
        // Reads the capture after the callback was cleared, which is the moment it must still be
        // alive.
        calls_.push_back(tag);
        return true;
      },
      0);
  BufferSlice data;
  EXPECT_TRUE(stream_->InvokeFrameCallback(data));
  EXPECT_EQ(calls_, std::vector<std::string>{Tag("only")});
  EXPECT_EQ(stream_->state_bits() & StreamBase::kFrameCallbackSet, 0);
  stream_->Release();
}

TEST_F(StreamFrameCallbackSelf, StreamReleasedInsideTheCallFinishesTheCall) {
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded);
    calls_.clear();
    // The first pass uses the fixture's stream and releases it, so the second needs a new one.
    if (guarded) stream_ = new PlainStream(5, nullptr, 0, {}, &clock_, 1, 0, 0);
    stream_->SetFrameCallback(
        [this, tag = Tag("released")](BufferSlice&) {
          stream_->Release();
          stream_ = nullptr;
          calls_.push_back(tag);
          return true;
        },
        0);
    BufferSlice data;
    if (guarded) {
      // As the readers deliver: the release waits for the guard.
      PlainStream* stream = stream_;
      // The callback sets stream_ to null, so the guard and the checks work on the local pointer,
      // which must not be used once this scope ends.
      CallbackGuard guard(*stream);
      EXPECT_TRUE(stream->InvokeFrameCallback(data));
      EXPECT_TRUE(stream->delete_pending());
    } else {
      // Without a guard the stream may be gone on return, so nothing touches it afterwards.
      EXPECT_TRUE(stream_->InvokeFrameCallback(data));
    }
    EXPECT_EQ(calls_, std::vector<std::string>{Tag("released")});
    EXPECT_EQ(stream_, nullptr);
  }
}

}  // namespace
}  // namespace zorva::nyt
