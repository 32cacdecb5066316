/*
 * Exercises the byte-buffer layer: reference-counted blocks, slices that view them, the chain that
 * queues slices in a ring, two small containers and an object whose deletion can be deferred. Most
 * chain tests build slices from short strings, push, pop or move them, then flatten the chain back
 * to text, so order and content are compared in one string. Reference counts read from the blocks
 * show whether an operation shared, moved or released a slice. Growth is tested at its exact
 * edges: the fifth slice in a chain, the 256th slice, and the fifth key in the map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/base/small_map.h"
#include "nyt/base/vector_buffer.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Callers often pass a temporary string that is gone by the end of the statement, so the tests
// rely on the block holding its own bytes.
BufferSlice bufferSliceOf(const std::string& text) {
  return BufferSlice(BufferBlock::CreateFrom(text.data(), static_cast<uint32_t>(text.size())));
}

// Joins the slices in chain order. Slice boundaries are lost here, so tests that care about them
// also check count() or walk the chain.
std::string bufferText(const BufferChain& chain) {
  const std::vector<uint8_t> flat = chain.Flatten();
  return std::string(flat.begin(), flat.end());
}

TEST(NytCodec, ChainStartsInlineAndGrowsToEightSlotsInOrder) {
  BufferChain chain(bufferSliceOf("e"));
  EXPECT_EQ(chain.count(), 1u);
  EXPECT_EQ(chain.head(), 0u);
  EXPECT_EQ(chain.capacity(), 4u);
  EXPECT_EQ(chain.total_length(), 1u);
  // Pushing d, c and b in front of e fills the four inline slots in reverse, so the text reads
  // bcde with no growth.
  for (const char* s : {"d", "c", "b"}) EXPECT_EQ(chain.PushFront(bufferSliceOf(s)), 1u);
  EXPECT_EQ(chain.capacity(), 4u);
  EXPECT_EQ(bufferText(chain), "bcde");
  EXPECT_EQ(chain.PushFront(bufferSliceOf("aa")), 2u);  // the fifth slice
  EXPECT_EQ(chain.capacity(), 8u);
  EXPECT_EQ(chain.count(), 5u);
  EXPECT_EQ(chain.total_length(), 6u);
  EXPECT_EQ(bufferText(chain), "aabcde");
  ASSERT_TRUE(chain.PushBack(bufferSliceOf("f")));
  EXPECT_EQ(bufferText(chain), "aabcdef");
  std::string walked;
  // The separator makes slice boundaries visible: growing the ring must keep six separate slices,
  // which the flattened text alone could not show.
  for (const BufferSlice& s : chain) walked += std::string(s.data(), s.data() + s.length()) + "|";
  EXPECT_EQ(walked, "aa|b|c|d|e|f|");
}

TEST(NytCodec, ChainClearedKeepingItsRingReleasesSlicesAndRefillsInOrder) {
  BufferSlice shared = bufferSliceOf("xy");
  BufferChain chain;
  // Pushing an lvalue shares its block. One reference for `shared` plus six in the chain makes 7,
  // and the pop below brings it to 6.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(chain.PushBack(shared));
  chain.PopFront();  // the ring's head is no longer slot 0
  EXPECT_EQ(shared.block()->ref_count(), 6);
  // Drops the five remaining references, leaving the one held by `shared`, but keeps the eight
  // slots for reuse.
  chain.ClearKeepingRing();
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.total_length(), 0u);
  EXPECT_EQ(chain.capacity(), 8u);
  EXPECT_EQ(shared.block()->ref_count(), 1);
  // Eight pushes exactly fill the kept ring, so the order must hold wherever the head was left and
  // the capacity must not change.
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h"}) ASSERT_TRUE(chain.PushBack(bufferSliceOf(s)));
  EXPECT_EQ(chain.capacity(), 8u);
  EXPECT_EQ(bufferText(chain), "abcdefgh");
  // Unlike ClearKeepingRing, this also gives up the grown ring and returns to the four inline
  // slots.
  chain.Clear();
  EXPECT_EQ(chain.capacity(), 4u);
}

TEST(NytCodec, ChainRefusesThe256thSlice) {
  testing::NytLogCapture log;
  BufferChain chain;
  BufferSlice one = bufferSliceOf("x");
  // The limit is 255 slices. Both push directions must refuse the next one, log it, and leave
  // count and length as they were.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(chain.PushBack(one));
  EXPECT_EQ(chain.count(), 255u);
  EXPECT_FALSE(chain.PushBack(one));
  EXPECT_EQ(chain.PushFront(one), 0u);
  EXPECT_EQ(chain.count(), 255u);
  EXPECT_EQ(chain.total_length(), 255u);
  EXPECT_EQ(chain.Flatten().size(), 255u);
  EXPECT_FALSE(one.empty());  // a refused push leaves the source alone
  EXPECT_FALSE(log.lines().empty());
  chain.Consume(255);
  EXPECT_TRUE(chain.empty());
}

TEST(NytCodec, PushBackTakesTheSlicesReference) {
  BufferSlice slice = bufferSliceOf("abc");
  // Kept as a raw pointer because the slice's own block pointer is null after the move. A count of
  // 1 then proves the reference was handed over, not added to.
  BufferBlock* block = slice.block();
  BufferChain chain;
  ASSERT_TRUE(chain.PushBack(std::move(slice)));
  EXPECT_EQ(slice.block(), nullptr);
  EXPECT_EQ(block->ref_count(), 1);
}

TEST(NytCodec, ConsumeTrimsOrPopsWholeSlices) {
  struct Case {
    uint64_t n;
    std::string left;
    uint32_t count;
  };
  // The chain is ab, c, def. Consuming 1 trims the first slice to b and keeps three slices; 3 pops
  // two whole slices; 100 exceeds the six bytes and simply empties the chain.
  const Case cases[] = {
      {0, "abcdef", 3}, {1, "bcdef", 3}, {2, "cdef", 2},  // exactly the first slice pops it
      {3, "def", 1},    {6, "", 0},      {100, "", 0},
  };
  for (const Case& c : cases) {
    BufferChain chain(bufferSliceOf("ab"));
    chain.PushBack(bufferSliceOf("c"));
    chain.PushBack(bufferSliceOf("def"));
    chain.Consume(c.n);
    EXPECT_EQ(bufferText(chain), c.left) << c.n;
    EXPECT_EQ(chain.count(), c.count) << c.n;
    EXPECT_EQ(chain.total_length(), c.left.size()) << c.n;
  }
}

TEST(NytCodec, ReserveFrontWritesOnlyIntoAnUnsharedBlock) {
  BufferSlice whole = bufferSliceOf("HHpayload");
  // The view starts at offset 2, so the two H bytes are the room in front of it. Resetting `whole`
  // leaves `payload` as the block's one holder.
  BufferSlice payload = whole.Sub(2, 7);
  whole.Reset();
  {
    BufferChain chain(payload);
    // Shared by `payload` and the chain.
    EXPECT_EQ(chain.ReserveFront(2), nullptr);
    EXPECT_EQ(bufferText(chain), "payload");
  }
  BufferChain chain;
  // Moving instead of copying keeps the count at 1, which is what allows the reservations below to
  // write into the block.
  ASSERT_TRUE(chain.PushBack(std::move(payload)));
  EXPECT_EQ(chain.ReserveFront(3), nullptr);  // only 2 bytes of room in front
  // The refused request for 3 must not have used up the room. This one moves the front back over
  // the two H bytes, so the length becomes 2 + 7 = 9.
  uint8_t* header = chain.ReserveFront(2);
  ASSERT_NE(header, nullptr);
  header[0] = 'X';
  header[1] = 'Y';
  EXPECT_EQ(bufferText(chain), "XYpayload");
  EXPECT_EQ(chain.total_length(), 9u);
  EXPECT_EQ(BufferChain().ReserveFront(1), nullptr);
}

TEST(NytCodec, SlicesOfLargeBlocksSeeAtMostFourMebibytes) {
  BufferBlock* block = BufferBlock::Create(5 * 1024 * 1024);
  BufferSlice slice(block);
  EXPECT_EQ(slice.length(), 4u * 1024 * 1024);
  BufferChain chain(block);
  EXPECT_EQ(chain.total_length(), 4u * 1024 * 1024);
  // assign takes the whole block, while the slice and chain constructors stop at 4 MiB.
  BufferSlice uncapped;
  uncapped.assign(block);
  EXPECT_EQ(uncapped.length(), 5u * 1024 * 1024);
  // The three holders account for the whole count, so the raw pointer from Create stands for no
  // reference of its own.
  EXPECT_EQ(block->ref_count(), 3);
}

TEST(NytCodec, ChainCopiesShareBlocksAndMovesEmptyTheSource) {
  BufferChain chain(bufferSliceOf("a"));
  for (const char* s : {"b", "c", "d", "e", "f"}) chain.PushBack(bufferSliceOf(s));
  // Popping moves the head, so the copies and moves below work on an eight-slot ring that does not
  // start at slot 0.
  chain.PopFront();
  BufferChain copy(chain);
  EXPECT_EQ(bufferText(copy), "bcdef");
  EXPECT_EQ(copy.capacity(), chain.capacity());
  EXPECT_EQ(chain.slice(0).block()->ref_count(), 2);
  // The source gives up its grown ring as well as its slices and is back at four inline slots.
  BufferChain moved(std::move(chain));
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.capacity(), 4u);
  EXPECT_EQ(bufferText(moved), "bcdef");
  copy = moved;
  EXPECT_EQ(bufferText(copy), "bcdef");
  EXPECT_EQ(moved.Coalesce().length(), 5u);
  const BufferSlice flat = moved.Coalesce();
  EXPECT_EQ(std::string(flat.data(), flat.data() + flat.length()), "bcdef");
}

// Inline rings that wrap around move slice by slice in their places: the
// order survives, each block keeps exactly one reference, the source is
// left empty; moving an empty chain leaves an empty one.
TEST(NytCodec, InlineChainMovesKeepOrderAndReferences) {
  BufferChain chain(bufferSliceOf("a"));
  for (const char* s : {"b", "c", "d"}) chain.PushBack(bufferSliceOf(s));
  chain.PopFront();
  chain.PopFront();
  // e and f take slots 0 and 1, freed by a and b, while c and d stay in 2 and 3, so the order cdef
  // wraps around the end.
  for (const char* s : {"e", "f"}) chain.PushBack(bufferSliceOf(s));
  ASSERT_EQ(chain.capacity(), 4u);
  ASSERT_EQ(chain.head(), 2u);
  BufferChain moved(std::move(chain));
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.total_length(), 0u);
  EXPECT_EQ(bufferText(moved), "cdef");
  EXPECT_EQ(moved.total_length(), 4u);
  for (const BufferSlice& slice : moved) EXPECT_EQ(slice.block()->ref_count(), 1);

  BufferChain assigned(bufferSliceOf("x"));
  // The target already holds a slice, x, which the assignment must replace and not append to.
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(bufferText(assigned), "cdef");
  for (const BufferSlice& slice : assigned) EXPECT_EQ(slice.block()->ref_count(), 1);

  BufferChain empty;
  BufferChain from_empty(std::move(empty));
  EXPECT_TRUE(from_empty.empty());
  EXPECT_EQ(from_empty.capacity(), 4u);
  from_empty.PushBack(bufferSliceOf("g"));
  EXPECT_EQ(bufferText(from_empty), "g");
}

TEST(NytCodec, DeepCopyOwnsItsBytes) {
  // The view is 234 at offset 2. The copy gets a new block but keeps that offset, so it has the
  // same room in front.
  BufferSlice slice = bufferSliceOf("0123456789").Sub(2, 3);
  BufferSlice copy = slice.DeepCopy();
  EXPECT_NE(copy.block(), slice.block());
  EXPECT_EQ(copy.begin(), 2u);
  EXPECT_EQ(std::string(copy.data(), copy.data() + copy.length()), "234");
  slice.mutable_data()[0] = 'X';
  EXPECT_EQ(copy.data()[0], '2');
}

TEST(NytCodec, PeekUInt16NeedsMoreThanTenBytesAndReadsAcrossSlices) {
  BufferChain short_chain(bufferSliceOf("0123456789"));
  EXPECT_FALSE(short_chain.PeekUInt16().has_value());
  BufferChain chain(bufferSliceOf("\x34"));
  // The literal is split because a hex escape would otherwise swallow the digits after it. The
  // chain holds 1 + 11 = 12 bytes, and the value's low byte comes first: 0x34, then 0x12 from the
  // next slice.
  chain.PushBack(bufferSliceOf("\x12" "0123456789"));
  ASSERT_TRUE(chain.PeekUInt16().has_value());
  EXPECT_EQ(*chain.PeekUInt16(), 0x1234);
}

TEST(NytCodec, VectorBufferGrowsByItsTwoPolicies) {
  // The result is strictly greater than the argument, so 8 gives 16 and not 8.
  EXPECT_EQ(NextPowerOfTwo(6), 8u);
  EXPECT_EQ(NextPowerOfTwo(8), 16u);
  VectorBuffer<uint8_t, 4> bytes;
  for (uint8_t i = 0; i < 5; ++i) bytes.push_back(i);
  EXPECT_EQ(bytes.capacity(), 9u);  // 2 * 4 + 1
  EXPECT_FALSE(bytes.is_inline());
  // Growing by resize keeps the old elements and fills the new ones with zero.
  bytes.resize(12);
  EXPECT_EQ(bytes[4], 4);
  EXPECT_EQ(bytes[11], 0);
  VectorBuffer<std::string, 4> texts;
  for (int i = 0; i < 5; ++i) texts.push_back(std::string(40, static_cast<char>('a' + i)));
  EXPECT_EQ(texts.capacity(), 8u);  // NextPowerOfTwo(4 + 2)
  EXPECT_EQ(texts[4], std::string(40, 'e'));
  VectorBuffer<std::string, 4> copy = texts;
  VectorBuffer<std::string, 4> moved = std::move(texts);
  EXPECT_EQ(copy[0], moved[0]);
  EXPECT_TRUE(texts.empty());
  // An element of the vector itself pushed at the moment of growth.
  VectorBuffer<std::string, 1> self;
  self.push_back(std::string(30, 'z'));
  // The argument refers into the storage that this push replaces, so the new element must be built
  // before the old one is destroyed.
  self.push_back(self[0]);
  EXPECT_EQ(self[1], std::string(30, 'z'));
}

TEST(NytCodec, OverlappingRelocationIsLoggedAndDoneSafely) {
  testing::NytLogCapture log;
  int values[6] = {1, 2, 3, 4, 5, 6};
  // Copying forwards would read cells it had already overwritten and give 1 2 1 2 1 2. The failed
  // check is logged, yet the move still completes correctly.
  RelocateRange(values, values + 4, values + 2);
  EXPECT_EQ(std::vector<int>(values, values + 6), (std::vector<int>{1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(log.Contains(4, "[NYT]Check failed: !RangesOverlap(from_begin, from_end, to)"));
}

TEST(NytCodec, SmallMapSpillsAtTheFifthKey) {
  SmallMap<int> map;
  for (uint16_t k = 1; k <= 4; ++k) map[k] = k * 10;
  EXPECT_FALSE(map.spilled());
  std::vector<uint16_t> order;
  map.ForEach([&](const auto& e) { order.push_back(e.first); });
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3, 4}));
  // Four keys fit inline and the fifth moves the map to its spilled form. Entries from before the
  // move must still be found, and clear() returns the map to inline storage.
  map[5] = 50;
  EXPECT_TRUE(map.spilled());
  EXPECT_EQ(map.size(), 5u);
  for (uint16_t k = 1; k <= 5; ++k) {
    ASSERT_NE(map.find(k), nullptr);
    EXPECT_EQ(map.find(k)->second, k * 10);
  }
  EXPECT_EQ(map.find(6), nullptr);
  map.clear();
  EXPECT_FALSE(map.spilled());
  EXPECT_TRUE(map.empty());
  map[9] = 1;
  EXPECT_FALSE(map.spilled());
}

TEST(NytCodec, SpilledSmallMapMatchesAnOrderedMapUnderInsertAndErase) {
  // The fixed seed makes the sequence repeatable. Keys stay below 200, so the final loop covers
  // the whole key range, absent keys included.
  std::mt19937 rng(7);
  SmallMap<uint32_t> map;
  std::map<uint16_t, uint32_t> oracle;
  for (int step = 0; step < 4000; ++step) {
    const auto key = static_cast<uint16_t>(rng() % 200);
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.erase(key), oracle.erase(key) == 1);
    } else {
      map[key] = static_cast<uint32_t>(step);
      oracle[key] = static_cast<uint32_t>(step);
    }
  }
  EXPECT_EQ(map.size(), oracle.size());
  for (uint16_t k = 0; k < 200; ++k) {
    auto* e = map.find(k);
    auto it = oracle.find(k);
    ASSERT_EQ(e != nullptr, it != oracle.end()) << k;
    if (e != nullptr) {
      EXPECT_EQ(e->second, it->second);
    }
  }
  SmallMap<uint32_t> copy = map;
  EXPECT_EQ(copy.size(), oracle.size());
}

// Calls its visitor inside a callback guard, as the transport's objects do.
class BufferTestNotifier : public SafeDeletable {
 public:
  // The flag must outlive the object, since the destructor writes through this pointer.
  explicit BufferTestNotifier(bool* destroyed) : destroyed_(destroyed) {}
  ~BufferTestNotifier() override { *destroyed_ = true; }

  template <typename Fn>
  void Notify(Fn&& visitor) {
    // The guard's end may delete this object, so nothing in Notify may touch a member after the
    // visitor returns.
    CallbackGuard guard(*this);
    visitor(*this);
  }

 private:
  bool* destroyed_;
};

TEST(NytCodec, ObjectDeletedInItsOwnCallbackDiesWhenTheCallbackReturns) {
  bool destroyed = false;
  // There is no delete in the test, because Delete() frees the object. After Notify returns the
  // pointer dangles, so the checks read local flags.
  auto* notifier = new BufferTestNotifier(&destroyed);
  bool alive_inside = false;
  notifier->Notify([&](BufferTestNotifier& self) {
    self.Delete();
    alive_inside = !destroyed && self.delete_pending();
    // A nested callback does not delete early.
    self.Notify([&](BufferTestNotifier&) {});
    alive_inside = alive_inside && !destroyed;
  });
  EXPECT_TRUE(alive_inside);
  EXPECT_TRUE(destroyed);

  bool destroyed_now = false;
  auto* other = new BufferTestNotifier(&destroyed_now);
  other->Notify([](BufferTestNotifier&) {});
  EXPECT_FALSE(destroyed_now);
  // Outside a callback there is nothing to wait for, and the object dies within the call.
  other->Delete();
  EXPECT_TRUE(destroyed_now);
}

}  // namespace
}  // namespace zorva::nyt
