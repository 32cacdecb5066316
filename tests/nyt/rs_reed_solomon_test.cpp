/*
 * Checks the Reed-Solomon coder at two levels: the in-place shard calls, which work on arrays of
 * raw pointers, and the string calls, which split, pad and rejoin data. Shards 0 to k-1 hold the
 * data and k to k+m-1 the parity, an order that the masks, flags and map keys below depend on. The
 * round-trip tests encode first, then drop or overwrite shards, decode and compare with the
 * untouched data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nyt/fec/reed_solomon.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// The pointers refer to the buffers inside bytes, so resizing a shard or copying the set leaves
// them aimed at the wrong storage unless they are rebuilt.
struct RsShardSet {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<uint8_t*> pointers;

  // Only the k data shards get random bytes; parity starts as zeros for the encoder to fill. A
  // fixed seed makes the contents repeatable.
  RsShardSet(int k, int m, size_t length, uint32_t seed) : bytes(k + m, std::vector<uint8_t>(length, 0)) {
    std::mt19937 rng(seed);
    for (int i = 0; i < k; ++i) {
      for (auto& b : bytes[i]) b = static_cast<uint8_t>(rng());
    }
    for (auto& shard : bytes) pointers.push_back(shard.data());
  }
};

TEST(NytCrypto, RsShardLimitIs254) {
  RsShardSet ok(200, 54, 8, 1);
  EXPECT_EQ(0, ReedSolomon::EncodeShards(ok.pointers.data(), 8, 200, 54));
  RsShardSet over(200, 55, 8, 1);
  // A refused encode must also leave every shard untouched, so the bytes are kept for comparison.
  const auto before = over.bytes;
  EXPECT_EQ(-1, ReedSolomon::EncodeShards(over.pointers.data(), 8, 200, 55));
  EXPECT_EQ(before, over.bytes);
  // One flag per shard, 200 + 55 = 255, with a data shard marked lost.
  std::vector<uint8_t> missing(255, 0);
  missing[0] = 1;
  EXPECT_EQ(-1, ReedSolomon::DecodeShards(over.pointers.data(), 8, 200, 55, missing.data()));
}

TEST(NytCrypto, RsSingleParityIsAlphaTimesData) {
  ASSERT_NE(nullptr, ReedSolomon::ParityMatrix(1, 1));
  EXPECT_EQ(2, ReedSolomon::ParityMatrix(1, 1)[0]);
  RsShardSet set(1, 1, 64, 7);
  ASSERT_EQ(0, ReedSolomon::EncodeShards(set.pointers.data(), 64, 1, 1));
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(ReedSolomon::Multiply(2, set.bytes[0][i]), set.bytes[1][i]);
  }
}

// Every pattern of up to m lost shards restores the data, for every k, m up
// to 4; the shard length crosses the vector width so both paths run.
TEST(NytCrypto, RsEveryErasurePatternUpToM) {
  for (int k = 1; k <= 4; ++k) {
    for (int m = 1; m <= 4; ++m) {
      const int n = k + m;
      RsShardSet original(k, m, 45, static_cast<uint32_t>(k * 10 + m));
      ASSERT_EQ(0, ReedSolomon::EncodeShards(original.pointers.data(), 45, k, m));
      // Bit i of the mask means shard i is lost. With k = 2 and m = 1, mask 5 loses data shard 0
      // and the parity shard.
      for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        const int lost = __builtin_popcount(mask);
        RsShardSet damaged = original;
        // The copied pointers still refer to the original's buffers; without this rebuild,
        // decoding would write into the reference data.
        damaged.pointers.clear();
        for (auto& shard : damaged.bytes) damaged.pointers.push_back(shard.data());
        std::vector<uint8_t> missing(n, 0);
        for (int i = 0; i < n; ++i) {
          if ((mask & (1u << i)) == 0) continue;
          missing[i] = 1;
          // Overwriting the lost shard makes the comparison below fail if decoding leaves it as it
          // is.
          std::fill(damaged.bytes[i].begin(), damaged.bytes[i].end(), 0xEE);
        }
        const int result = ReedSolomon::DecodeShards(damaged.pointers.data(), 45, k, m, missing.data());
        if (lost > m) {
          // The low k bits cover the data shards: for k = 2 the filter is 3.
          bool data_lost = (mask & ((1u << k) - 1)) != 0;
          EXPECT_EQ(data_lost ? -1 : 0, result) << k << "," << m << " mask " << mask;
          continue;
        }
        ASSERT_EQ(0, result) << k << "," << m << " mask " << mask;
        for (int i = 0; i < k; ++i) {
          ASSERT_EQ(original.bytes[i], damaged.bytes[i]) << k << "," << m << " mask " << mask;
        }
      }
    }
  }
}

TEST(NytCrypto, RsRandomErasuresAtTwenty) {
  std::mt19937 rng(2024);
  RsShardSet original(20, 20, 1200, 3);
  ASSERT_EQ(0, ReedSolomon::EncodeShards(original.pointers.data(), 1200, 20, 20));
  for (int round = 0; round < 30; ++round) {
    std::vector<int> order(40);
    for (int i = 0; i < 40; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // At most 20 of the 40 shards are dropped, so at least k = 20 remain.
    const int lost = static_cast<int>(rng() % 21);
    std::map<int, std::string> received;
    for (int i = lost; i < 40; ++i) {
      const auto& shard = original.bytes[order[i]];
      received[order[i]] = std::string(shard.begin(), shard.end());
    }
    const std::string all = ReedSolomon::Decode(received, 20, 20);
    // The result holds parity as well as data, 40 shards in index order, so the data is its first
    // 20 * 1200 bytes.
    ASSERT_EQ(40u * 1200u, all.size()) << "round " << round;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(0, std::memcmp(all.data() + i * 1200, original.bytes[i].data(), 1200)) << round;
    }
  }
}

TEST(NytCrypto, RsEncodeSplitsAndPads) {
  const std::string data = "0123456789";
  const auto shards = ReedSolomon::Encode(data, 4, 2);
  ASSERT_EQ(6u, shards.size());
  // Ten bytes over four shards round up to three bytes each, leaving "9" and two zeros in the last
  // data shard.
  for (const auto& s : shards) EXPECT_EQ(3u, s.size());
  EXPECT_EQ(std::string("9\0\0", 3), shards[3]);
  // Any four of the six restore the data.
  std::map<int, std::string> received{{1, shards[1]}, {3, shards[3]}, {4, shards[4]}, {5, shards[5]}};
  const std::string all = ReedSolomon::Decode(received, 4, 2);
  // All six shards of three bytes come back, padding included, so the caller must know the
  // original length to cut the data out.
  ASSERT_EQ(18u, all.size());
  EXPECT_EQ(data, all.substr(0, 10));
  EXPECT_TRUE(ReedSolomon::Encode(data, 200, 55).empty());
}

TEST(NytCrypto, RsDecodeRefusals) {
  const auto shards = ReedSolomon::Encode("abcdefghijkl", 3, 2);
  ASSERT_EQ(5u, shards.size());
  testing::NytLogCapture log;
  // Fewer than k shards: nothing to try.
  EXPECT_TRUE(ReedSolomon::Decode({{0, shards[0]}, {4, shards[4]}}, 3, 2).empty());
  // Uneven shards.
  EXPECT_TRUE(ReedSolomon::Decode({{0, shards[0]}, {3, shards[3]}, {4, shards[4] + "x"}}, 3, 2).empty());
  EXPECT_TRUE(log.Contains(1, "[NYT]rs decode fail"));
  // Indices past k + m are ignored, leaving too many missing.
  log.Clear();
  // Index 9 is outside 0 to 4, so just two usable shards remain where three are needed.
  EXPECT_TRUE(ReedSolomon::Decode({{0, shards[0]}, {4, shards[4]}, {9, shards[1]}}, 3, 2).empty());
  EXPECT_TRUE(log.Contains(1, "[NYT]rs decode fail"));
  // m = 0 succeeds unchanged.
  std::vector<uint8_t> one{1, 2, 3};
  uint8_t* p = one.data();
  const uint8_t missing[1] = {1};
  EXPECT_EQ(0, ReedSolomon::DecodeShards(&p, 3, 1, 0, missing));
}

}  // namespace
}  // namespace zorva::nyt
