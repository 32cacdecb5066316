// The jitter buffer's sample rings: AudioVector, AudioMultiVector of both
// generations and SyncBuffer of both generations.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "commons/diag/trace_recorder.h"
#include "webrtc/modules/audio_coding/neteq-new/sync_buffer.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

namespace {

using webrtc::neteq_shared::AudioMultiVectorBase;
using webrtc::neteq_shared::AudioVector;

// Reads through operator[], so the result is in logical order whatever place in the ring the first
// sample has.
std::vector<int16_t> vectorContents(const AudioVector& v) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < v.Size(); ++i) out.push_back(v[i]);
  return out;
}

std::vector<int16_t> rampSamples(size_t n, int16_t start) {
  std::vector<int16_t> out(n);
  std::iota(out.begin(), out.end(), start);
  return out;
}

TEST(AudioVector, GrowsToExactlyTheNeededCapacity) {
  AudioVector v;
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_TRUE(v.Empty());
  // One slot of the ring stays free, so 11 slots hold 10 samples. The eleventh sample pushed below
  // makes the vector grow to 12 slots and no further.
  EXPECT_EQ(v.CapacityForTest(), 11u);
  const auto samples = rampSamples(11, 1);
  v.PushBack(samples.data(), samples.size());
  EXPECT_EQ(v.CapacityForTest(), 12u);
  EXPECT_EQ(vectorContents(v), samples);
  // Pops and pushes within the capacity move indexes only.
  v.PopFront(5);
  // 11 - 5 + 5 is 11 samples again, the most that 12 slots can hold, so this push must reuse the
  // slots freed at the front.
  v.PushBack(samples.data(), 5);
  EXPECT_EQ(v.CapacityForTest(), 12u);
  EXPECT_EQ(v.Size(), 11u);
}

TEST(AudioVector, FrontPushWrapsToTheEndOfTheStorage) {
  AudioVector v;
  const int16_t old_samples[] = {1, 2, 3};
  v.PushBack(old_samples, 3);  // begins at storage index 0
  const int16_t front[] = {7, 8};
  // With the first sample at index 0 there is no room before it, so 7 and 8 go to the end of the
  // storage. The capacity check below shows that they got there without a reallocation.
  v.PushFront(front, 2);
  EXPECT_EQ(vectorContents(v), (std::vector<int16_t>{7, 8, 1, 2, 3}));
  EXPECT_EQ(v.CapacityForTest(), 11u);
  // A vector prepended as a whole keeps its order, also when it wraps.
  AudioVector w;
  w.PushFront(v);
  w.PushFront(v);
  EXPECT_EQ(vectorContents(w), (std::vector<int16_t>{7, 8, 1, 2, 3, 7, 8, 1, 2, 3}));
}

TEST(AudioVector, CrossFadeWeightsAndLengths) {
  AudioVector v;
  const int16_t ones[] = {1000, 1000, 1000, 1000};
  v.PushBack(ones, 4);
  AudioVector source;
  const int16_t tail[] = {0, 0, 0, 55, 66};
  source.PushBack(tail, 5);
  // The last 3 old samples overlap the first 3 of the source, so the length is 4 + 5 - 3 = 6. The
  // step is 16384 / (3 + 1) = 4096, which gives 1000 x 12288 / 16384 = 750 for the first faded
  // sample.
  v.CrossFade(source, 3);
  // Weights of the old samples 12288, 8192, 4096 (Q14), rounded.
  EXPECT_EQ(vectorContents(v), (std::vector<int16_t>{1000, 750, 500, 250, 55, 66}));

  AudioVector short_one;
  const int16_t two[] = {400, 400};
  short_one.PushBack(two, 2);
  // The old weights are 10923 and 5462. (400 x 10923 + 8192) >> 14 is 267, and the second sample
  // gives 133. The source then continues from its third sample.
  short_one.CrossFade(source, 100);  // fades over 2 samples only: step 5461
  EXPECT_EQ(vectorContents(short_one), (std::vector<int16_t>{267, 133, 0, 55, 66}));

  AudioVector plain;
  plain.PushBack(two, 2);
  // A fade length of 0 overlaps nothing, which makes the call a plain append: 2 + 5 = 7 samples.
  plain.CrossFade(source, 0);
  EXPECT_EQ(vectorContents(plain), (std::vector<int16_t>{400, 400, 0, 0, 0, 55, 66}));
}

TEST(AudioVector, OverwriteAtAndPastTheEndLengthens) {
  const auto base = rampSamples(4, 1);
  const int16_t patch[] = {-1, -2};
  struct Case {
    size_t position;
    std::vector<int16_t> expected;
  };
  // Position 3 of 4 splits the patch: -1 replaces the last sample and -2 is appended.
  const Case cases[] = {
      {1, {1, -1, -2, 4}},
      {3, {1, 2, 3, -1, -2}},
      {4, {1, 2, 3, 4, -1, -2}},
      {9, {1, 2, 3, 4, -1, -2}},  // past the end: written at the end
  };
  for (const Case& c : cases) {
    AudioVector v;
    v.PushBack(base.data(), base.size());
    v.OverwriteAt(patch, 2, c.position);
    EXPECT_EQ(vectorContents(v), c.expected) << "position " << c.position;
    AudioVector w;
    w.PushBack(base.data(), base.size());
    AudioVector source;
    source.PushBack(patch, 2);
    w.OverwriteAt(source, 50, c.position);  // length clamped to the source
    EXPECT_EQ(vectorContents(w), c.expected) << "vector source, position " << c.position;
  }
}

TEST(AudioVector, InsertsMoveTheShorterSide) {
  const auto base = rampSamples(6, 1);
  const int16_t in[] = {-5, -6};
  struct Case {
    size_t position;
    std::vector<int16_t> expected;
  };
  // Positions 2 and 5 of six samples lie nearer the front and nearer the back. The expected order
  // is the same whichever side gets shifted. Position 40 is clamped to 6, so it appends.
  const Case cases[] = {
      {0, {-5, -6, 1, 2, 3, 4, 5, 6}},
      {2, {1, 2, -5, -6, 3, 4, 5, 6}},
      {5, {1, 2, 3, 4, 5, -5, -6, 6}},
      {40, {1, 2, 3, 4, 5, 6, -5, -6}},
  };
  for (const Case& c : cases) {
    AudioVector v;
    v.PushBack(base.data(), base.size());
    v.InsertAt(in, 2, c.position);
    EXPECT_EQ(vectorContents(v), c.expected) << "position " << c.position;
  }
  AudioVector z;
  z.PushBack(base.data(), base.size());
  // The length comes first and the position second: three zeros in front of the first sample.
  z.InsertZerosAt(3, 0);
  EXPECT_EQ(vectorContents(z), (std::vector<int16_t>{0, 0, 0, 1, 2, 3, 4, 5, 6}));
}

TEST(AudioVector, ClampsPositionsAndLengthsPastTheSize) {
  AudioVector v;
  const auto base = rampSamples(5, 10);
  v.PushBack(base.data(), base.size());
  // The filler -7 shows which elements a copy leaves alone.
  std::vector<int16_t> out(8, -7);
  // Length 100 from position 3 of five samples is cut to 2, so 13 and 14 are written and the other
  // six elements stay -7.
  v.CopyTo(100, 3, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{13, 14, -7, -7, -7, -7, -7, -7}));
  v.CopyTo(4, 9, out.data());  // nothing to copy
  EXPECT_EQ(out[0], 13);
  AudioVector w;
  w.PushBack(v, 100, 3);
  EXPECT_EQ(vectorContents(w), (std::vector<int16_t>{13, 14}));
  // The position lies past the two or more samples of the source, so nothing is appended and w
  // keeps its size.
  w.PushBack(v, 2, 99);
  EXPECT_EQ(w.Size(), 2u);
  // Popping more than the size empties the vector. The PopBack after it covers popping from a
  // vector that is already empty.
  w.PopFront(10);
  w.PopBack(10);
  EXPECT_TRUE(w.Empty());
}

TEST(AudioVector, OperationsOnItselfReadTheOldSamples) {
  const auto base = rampSamples(3, 1);
  AudioVector v;
  v.PushBack(base.data(), 3);
  // Source and destination are the same ring, and the push may have to grow it. The length to copy
  // has to be the 3 samples from before the call.
  v.PushBack(v);
  EXPECT_EQ(vectorContents(v), (std::vector<int16_t>{1, 2, 3, 1, 2, 3}));
  // All six old samples are written from position 2 on. The first writes land on samples still to
  // be read, so a plain forward copy in place would repeat 1, 2 instead of giving 1, 2, 3, 1, 2,
  // 3.
  v.OverwriteAt(v, 6, 2);
  EXPECT_EQ(vectorContents(v), (std::vector<int16_t>{1, 2, 1, 2, 3, 1, 2, 3}));
  v.CrossFade(v, 0);
  EXPECT_EQ(v.Size(), 16u);
}

// The ring's samples against a deque after every one of 10^5 seeded random
// operations; sizes stay small so that the ring wraps and grows often.
TEST(AudioVector, MatchesADequeModelOverRandomOperations) {
  // The seed is fixed and mt19937's output is set by the standard, so a failing step number can be
  // reached again by a rerun. Adding, removing or reordering a draw changes every later step.
  std::mt19937 rng(20261214);
  AudioVector v;
  std::deque<int16_t> model;
  // The upper bound n is included, so empty pushes, pops of nothing and positions equal to the
  // size all occur.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % (n + 1)); };
  auto samples = [&](size_t n) {
    std::vector<int16_t> s(n);
    for (auto& x : s) x = static_cast<int16_t>(rng());
    return s;
  };
  for (int step = 0; step < 100000; ++step) {
    const unsigned op = rng() % 12;
    const size_t size = model.size();
    // Op 9 can double the ring in one step, so without this drain the sizes, and with them the
    // full comparison after each step, would keep growing.
    if (size > 400 && op < 6) {
      v.PopFront(200);
      model.erase(model.begin(), model.begin() + 200);
    } else if (op == 0) {
      const auto s = samples(pick(20));
      v.PushBack(s.data(), s.size());
      model.insert(model.end(), s.begin(), s.end());
    } else if (op == 1) {
      const auto s = samples(pick(20));
      v.PushFront(s.data(), s.size());
      model.insert(model.begin(), s.begin(), s.end());
    } else if (op == 2) {
      const size_t n = pick(25);
      v.PopFront(n);
      // The vector clamps n itself, but erasing past a deque's end is undefined, so the model has
      // to clamp it here. The inserts below clamp their position for the same reason.
      model.erase(model.begin(), model.begin() + std::min(n, size));
    } else if (op == 3) {
      const size_t n = pick(25);
      v.PopBack(n);
      model.erase(model.end() - std::min(n, size), model.end());
    } else if (op == 4) {
      const auto s = samples(pick(10));
      const size_t pos = pick(size + 5);
      v.InsertAt(s.data(), s.size(), pos);
      model.insert(model.begin() + std::min(pos, size), s.begin(), s.end());
    } else if (op == 5) {
      const size_t n = pick(10);
      const size_t pos = pick(size + 5);
      v.InsertZerosAt(n, pos);
      model.insert(model.begin() + std::min(pos, size), n, 0);
    } else if (op == 6) {
      const auto s = samples(pick(10));
      // The position is clamped for both sides here, so it is at most the size. Positions beyond
      // the end have their own case in the overwrite test above.
      const size_t pos = std::min(pick(size + 5), size);
      v.OverwriteAt(s.data(), s.size(), pos);
      // With 4 samples and a patch of 2 at position 3, the first one replaces model[3] and the
      // second is appended.
      for (size_t i = 0; i < s.size(); ++i) {
        if (pos + i < model.size()) {
          model[pos + i] = s[i];
        } else {
          model.push_back(s[i]);
        }
      }
    } else if (op == 7) {
      const size_t n = pick(10);
      v.Extend(n);
      model.insert(model.end(), n, 0);
    } else if (op == 8) {
      const auto s = samples(pick(12));
      AudioVector source;
      source.PushBack(s.data(), s.size());
      // The fade is cut to both lengths beforehand, so that the model blends exactly as many
      // samples as the vector does.
      const size_t fade = std::min({pick(15), size, s.size()});
      v.CrossFade(source, fade);
      const int step_q14 = 16384 / (static_cast<int>(fade) + 1);
      int alpha = 16384;
      for (size_t i = 0; i < fade; ++i) {
        alpha -= step_q14;
        int16_t& x = model[size - fade + i];
        // Adding 8192, half of 1 << 14, rounds the Q14 product. The two weights add up to 16384,
        // so the sum stays near 2^29 at most and fits an int.
        x = static_cast<int16_t>((alpha * x + (16384 - alpha) * s[i] + 8192) >> 14);
      }
      model.insert(model.end(), s.begin() + static_cast<long>(fade), s.end());
    } else if (op == 9) {
      AudioVector copy;
      v.CopyTo(&copy);
      const size_t pos = pick(size);
      const size_t len = pick(size);
      v.PushBack(copy, len, pos);
      const size_t from = std::min(pos, size);
      const size_t n = std::min(len, size - from);
      // The range is copied out first, because inserting a deque's own elements into itself
      // through its iterators is undefined.
      std::vector<int16_t> part(model.begin() + static_cast<long>(from),
                                model.begin() + static_cast<long>(from + n));
      model.insert(model.end(), part.begin(), part.end());
    } else if (op == 10) {
      // About one step in 600 clears the vector, rarely enough for the ring to grow between
      // clears. Otherwise op 10 changes nothing and the state is just compared again.
      if (rng() % 50 == 0) {
        v.Clear();
        model.clear();
      }
    } else {
      AudioVector front;
      const auto s = samples(pick(8));
      front.PushBack(s.data(), s.size());
      v.PushFront(front);
      model.insert(model.begin(), s.begin(), s.end());
    }
    // The sizes are compared first, so the loop below does not index past the end of v. ASSERT
    // stops at the first difference, before later steps build on it.
    ASSERT_EQ(v.Size(), model.size()) << "step " << step << " op " << op;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(v[i], model[i]) << "step " << step << " op " << op << " index " << i;
    }
  }
}

// ---- AudioMultiVector, both generations ------------------------------------

template <class MultiVector>
class AudioMultiVector : public ::testing::Test {};

using MultiVectorTypes =
    ::testing::Types<webrtc::neteq0::AudioMultiVector, webrtc::neteq1::AudioMultiVector>;


// No name generator: ctest's discovery can only read typed names that
// end in the type's index (0: first generation, 1: second).
TYPED_TEST_SUITE(AudioMultiVector, MultiVectorTypes);

TYPED_TEST(AudioMultiVector, InterleavesAndDeinterleaves) {
  // A channel count of 0 is raised to 1.
  TypeParam zero(0);
  EXPECT_EQ(zero.Channels(), 1u);
  TypeParam v(3);
  std::vector<int16_t> interleaved = rampSamples(3 * 300 + 2, 0);  // 2 samples of a partial frame
  v.PushBackInterleaved(interleaved);
  ASSERT_EQ(v.Size(), 300u);
  // In the ramp, frame f of channel c holds 3f + c, so a swapped channel or a shifted frame shows
  // up as a wrong value.
  EXPECT_EQ(v[1][0], 1);
  EXPECT_EQ(v[2][299], 3 * 299 + 2);
  std::vector<int16_t> out(3 * 300, -1);
  EXPECT_EQ(v.ReadInterleaved(300, out.data()), 900u);
  EXPECT_EQ(out, std::vector<int16_t>(interleaved.begin(), interleaved.begin() + 900));
  // Two frames, 298 and 299, are left of the ten asked for. The return value counts samples over
  // all channels: 2 x 3 = 6.
  EXPECT_EQ(v.ReadInterleavedFromIndex(298, 10, out.data()), 6u);
  EXPECT_EQ(out[0], 3 * 298);
  EXPECT_EQ(v.ReadInterleavedFromIndex(400, 10, out.data()), 0u);
  EXPECT_EQ(v.ReadInterleavedFromEnd(1000, out.data()), 900u);
  // One frame from the end is frame 299, whose third channel holds 899.
  EXPECT_EQ(v.ReadInterleavedFromEnd(1, out.data()), 3u);
  EXPECT_EQ(out[2], 3 * 299 + 2);

  TypeParam mono(1);
  mono.PushBackInterleaved(std::span<const int16_t>(interleaved.data(), 5));
  EXPECT_EQ(mono.Size(), 5u);
  EXPECT_EQ(mono.ReadInterleavedFromIndex(1, 2, out.data()), 2u);
  EXPECT_EQ(out[0], 1);
}

TYPED_TEST(AudioMultiVector, UnequalChannelCountsDoNothing) {
  TypeParam stereo(2, 4);
  TypeParam mono(1, 3);
  // The 9 is a marker: it would appear in stereo[0][0] if the overwrite went through despite the
  // different channel counts.
  mono[0][0] = 9;
  stereo.PushBack(mono);
  stereo.PushBackFromIndex(mono, 0);
  stereo.OverwriteAt(mono, 3, 0);
  stereo.CrossFade(mono, 2);
  EXPECT_EQ(stereo.Size(), 4u);
  EXPECT_EQ(stereo[0][0], 0);
  TypeParam target(1, 0);
  stereo.CopyTo(&target);  // the target has too few channels
  EXPECT_EQ(target.Size(), 0u);
  // Copying replaces the channel's content, so channel 0 shrinks from 4 samples to 3.
  mono.CopyTo(&stereo);  // enough channels: channel 0 copied
  EXPECT_EQ(stereo[0].Size(), 3u);
  EXPECT_EQ(stereo[0][0], 9);
}

TYPED_TEST(AudioMultiVector, PushBackFromIndexTakesTheTail) {
  TypeParam v(2);
  TypeParam source(2);
  const auto s = rampSamples(8, 1);
  source.PushBackInterleaved(s);  // channel 0: 1 3 5 7
  TypeParam empty(2);
  // An empty source has no last sample that an index past the end could fall back to, so it is a
  // case of its own.
  v.PushBackFromIndex(empty, 3);  // nothing to take
  EXPECT_TRUE(v.Empty());
  v.PushBackFromIndex(source, 2);
  ASSERT_EQ(v.Size(), 2u);
  EXPECT_EQ(v[0][0], 5);
  // Index 99 is clamped to 3, which adds the one frame 7, 8.
  v.PushBackFromIndex(source, 99);  // taken as the last sample
  ASSERT_EQ(v.Size(), 3u);
  EXPECT_EQ(v[1][2], 8);
}

TYPED_TEST(AudioMultiVector, SizesChannelsAndCopies) {
  // In this style GoogleTest runs the test binary again for the death test instead of continuing
  // in a bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TypeParam v(2, 3);
  // AssertSize sets a minimum: 2 leaves the 3 samples alone, while 5 lengthens each channel.
  v.AssertSize(2);
  EXPECT_EQ(v.Size(), 3u);
  v.AssertSize(5);
  EXPECT_EQ(v[1].Size(), 5u);
  v[0][4] = 42;
  v.CopyChannel(0, 1);
  EXPECT_EQ(v[1][4], 42);
  // Zeros also sets the size, so the vector shrinks from 5 samples to 2.
  v.Zeros(2);
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(v[0][0], 0);
  v.Clear();
  EXPECT_TRUE(v.Empty());
  // Valid channels are 0 and 1 here. The second argument has to match the message that the failed
  // check prints to stderr.
  EXPECT_DEATH(v.CopyChannel(0, 2), "to_channel < num_channels_");
}

// ---- SyncBuffer, both generations ------------------------------------------

template <class Buffer>
class SyncBuffer : public ::testing::Test {};

using SyncBufferTypes = ::testing::Types<webrtc::neteq0::SyncBuffer, webrtc::neteq1::SyncBuffer>;
TYPED_TEST_SUITE(SyncBuffer, SyncBufferTypes);

// The multi-vector type a sync buffer of this generation takes.
template <class Buffer>
struct MultiOf;
// The primary template is declared but not defined, so a buffer type without a specialization
// fails to compile.
template <>
struct MultiOf<webrtc::neteq0::SyncBuffer> {
  using type = webrtc::neteq0::AudioMultiVector;
};
template <>
struct MultiOf<webrtc::neteq1::SyncBuffer> {
  using type = webrtc::neteq1::AudioMultiVector;
};

TYPED_TEST(SyncBuffer, PushBackKeepsTheLengthAndPushesOutTheFuture) {
  TypeParam buffer(1, 200);
  EXPECT_EQ(buffer.next_index(), 200u);
  EXPECT_EQ(buffer.FutureLength(), 0u);
  typename MultiOf<TypeParam>::type audio(1);
  const auto s = rampSamples(100, 1);
  audio.PushBackInterleaved(s);
  // This leaves 140 future samples. Pushing 100 drops as many from the front, of which 60 were
  // played, and both indexes stop at 0 instead of wrapping below it.
  buffer.set_next_index(60);
  buffer.set_dtmf_index(70);
  buffer.PushBack(audio);
  EXPECT_EQ(buffer.Size(), 200u);
  EXPECT_EQ(buffer.next_index(), 0u);  // 40 unplayed samples were dropped
  EXPECT_EQ(buffer.dtmf_index(), 0u);
  EXPECT_EQ(buffer[0][100], 1);
  EXPECT_EQ(buffer[0][199], 100);

  buffer.set_next_index(150);
  buffer.set_dtmf_index(180);
  audio.PopBack(90);  // 10 samples
  buffer.PushBack(audio);
  // Both indexes follow their samples by the 10 dropped: 150 becomes 140, and the DTMF index goes
  // from 180 to 170.
  EXPECT_EQ(buffer.next_index(), 140u);
  EXPECT_EQ(buffer.dtmf_index(), 170u);
  typename MultiOf<TypeParam>::type stereo(2, 10);
  buffer.PushBack(stereo);  // another channel count: nothing
  EXPECT_EQ(buffer.next_index(), 140u);
  buffer.set_next_index(1000);
  EXPECT_EQ(buffer.next_index(), 200u);
}

TYPED_TEST(SyncBuffer, ZerosAtAnIndexMoveThePositions) {
  TypeParam buffer(1, 20);
  buffer.set_next_index(10);
  buffer.set_dtmf_index(5);
  // The size is fixed, so the last 4 samples fall off the end while both indexes move with their
  // samples.
  buffer.PushFrontZeros(4);
  EXPECT_EQ(buffer.Size(), 20u);
  EXPECT_EQ(buffer.next_index(), 14u);
  EXPECT_EQ(buffer.dtmf_index(), 9u);
  // 14 + 15 and 9 + 15 both exceed 20, so both indexes stop at the end of the buffer.
  buffer.InsertZerosAtIndex(15, 0);  // capped at the buffer size
  EXPECT_EQ(buffer.next_index(), 20u);
  EXPECT_EQ(buffer.dtmf_index(), 20u);
  TypeParam no_dtmf(1, 20);
  no_dtmf.set_next_index(3);
  no_dtmf.InsertZerosAtIndex(2, 0);
  // A DTMF index of 0 is left at 0 even when zeros go in at position 0, while next_index moves
  // from 3 to 5.
  EXPECT_EQ(no_dtmf.dtmf_index(), 0u);
  EXPECT_EQ(no_dtmf.next_index(), 5u);
  no_dtmf.InsertZerosAtIndex(2, 6);  // after next_index: it stays
  EXPECT_EQ(no_dtmf.next_index(), 5u);
  no_dtmf.InsertZerosAtIndex(2, 99);  // past the end: nothing to insert
  EXPECT_EQ(no_dtmf.Size(), 20u);
}

TYPED_TEST(SyncBuffer, ReplaceNeverLengthens) {
  TypeParam buffer(1, 10);
  typename MultiOf<TypeParam>::type audio(1);
  const auto s = rampSamples(6, 1);
  audio.PushBackInterleaved(s);
  // Three of the six samples fit between index 7 and the end. The rest are dropped, where
  // AudioVector's OverwriteAt would lengthen.
  buffer.ReplaceAtIndex(audio, 7);
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer[0][7], 1);
  EXPECT_EQ(buffer[0][9], 3);
  // Here the length is 2 and the position 0. Index 2 still being 0 shows that the third sample was
  // not written.
  buffer.ReplaceAtIndex(audio, 2, 0);
  EXPECT_EQ(buffer[0][1], 2);
  EXPECT_EQ(buffer[0][2], 0);
  buffer.ReplaceAtIndex(audio, 50);
  EXPECT_EQ(buffer.Size(), 10u);
}

TYPED_TEST(SyncBuffer, ReadsTheFutureInterleaved) {
  TypeParam buffer(2, 8);
  typename MultiOf<TypeParam>::type audio(2);
  const auto s = rampSamples(6, 1);  // 3 samples per channel
  audio.PushBackInterleaved(s);
  buffer.PushBack(audio);
  // The buffer keeps its 8 samples per channel, so the 3 pushed ones lie at indexes 5 to 7.
  buffer.set_next_index(5);
  EXPECT_EQ(buffer.FutureLength(), 3u);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  frame->timestamp_ = 77;
  frame->sample_rate_hz_ = 16000;
  // The frame has to start out muted, or the check after the read would not show that the read
  // unmuted it.
  ASSERT_TRUE(frame->muted());
  buffer.GetNextAudioInterleaved(10, frame.get());
  EXPECT_FALSE(frame->muted());
  EXPECT_EQ(frame->samples_per_channel_, 3u);
  EXPECT_EQ(frame->num_channels_, 2u);
  EXPECT_EQ(frame->timestamp_, 0u);  // header reset
  EXPECT_EQ(std::vector<int16_t>(frame->data(), frame->data() + 6), s);
  EXPECT_EQ(buffer.next_index(), 8u);
  // next_index has reached the end, so this read delivers no samples.
  buffer.GetNextAudioInterleaved(10, frame.get());
  EXPECT_EQ(frame->samples_per_channel_, 0u);

  buffer.IncreaseEndTimestamp(0xFFFFFFF0u);
  // The timestamp wraps modulo 2^32: 0xFFFFFFF0 + 0x20 gives 0x10.
  buffer.IncreaseEndTimestamp(0x20);
  EXPECT_EQ(buffer.end_timestamp(), 0x10u);
  buffer.set_dtmf_index(3);
  // A flush keeps the length but zeroes the samples, and puts next_index back at the end, so
  // nothing is left to play.
  buffer.Flush();
  EXPECT_EQ(buffer.Size(), 8u);
  EXPECT_EQ(buffer.next_index(), 8u);
  EXPECT_EQ(buffer.end_timestamp(), 0u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);
  EXPECT_EQ(buffer[1][7], 0);
}

TYPED_TEST(SyncBuffer, ReadsNoMoreThanTheFrameHolds) {
  TypeParam buffer(8, 1000);
  buffer.set_next_index(0);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  // The frame's limit counts interleaved samples, so it is divided by the 8 channels. next_index
  // advances by what was delivered, which leaves the rest for a later read.
  buffer.GetNextAudioInterleaved(1000, frame.get());
  EXPECT_EQ(frame->samples_per_channel_, webrtc::AudioFrame::kMaxDataSizeSamples / 8);
  EXPECT_EQ(buffer.next_index(), webrtc::AudioFrame::kMaxDataSizeSamples / 8);
}

// Generation 0 traces each output read in the engine's category; generation
// 1 does not.
TEST(SyncBufferTrace, OnlyGenerationZeroTracesTheRead) {
  using zorva::commons::TraceRecorder;
  ASSERT_EQ(TraceRecorder::start(64, zorva::commons::kTraceWebrtc), 1);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  webrtc::neteq0::SyncBuffer gen0(1, 10);
  webrtc::neteq1::SyncBuffer gen1(1, 10);
  // next_index is at the end of a new buffer, so this read yields no audio but is still traced.
  gen0.GetNextAudioInterleaved(5, frame.get());
  gen1.GetNextAudioInterleaved(5, frame.get());
  std::vector<std::pair<std::string, char>> records;
  // The lambda captures nothing and gets the output vector through the context pointer. Names are
  // copied into std::string, so the records do not depend on the snapshot after the call.
  auto dump = [](const TraceRecorder::Snapshot& snapshot, void* context) {
    auto* out = static_cast<std::vector<std::pair<std::string, char>>*>(context);
    for (uint32_t i = 0; i < snapshot.written && i < snapshot.capacity; ++i) {
      const auto& r = snapshot.records[i];
      out->emplace_back(r.name, static_cast<char>(r.flags & zorva::commons::kTraceFlagPhaseMask));
    }
  };
  ASSERT_TRUE(TraceRecorder::stop(dump, &records));
  // The name is compared character by character and does not contain the neteq0 namespace of the
  // class called above.
  const std::string name =
      "void webrtc::SyncBuffer::GetNextAudioInterleaved(size_t, webrtc::AudioFrame *)";
  // One begin and one end record, in that order. A traced read by generation 1 would add more and
  // fail the comparison.
  EXPECT_EQ(records, (std::vector<std::pair<std::string, char>>{{name, 'B'}, {name, 'E'}}));
}

}  // namespace
