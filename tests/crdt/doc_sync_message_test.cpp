// The document sync message codec and the bloom filter it carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "doc_test_support.h"

namespace zorva::crdt {
namespace {

// Checks the binary form of a document sync message and of its bloom filter by encoding values,
// comparing exact bytes, and decoding whole, cut and altered input. The builders at the top supply
// seeded hashes, two committed changes and one message with its fields filled, which the
// round-trip test encodes, decodes and hands to the field comparison. Other message tests patch
// encoded bytes or spell them out in hex. The filter tests work on the filter alone: its size and
// bit layout, the limits on decoding, and its measured error rate.
ChangeHash msgTestHash(std::mt19937_64& rng) {
  ChangeHash h;
  for (auto& b : h) b = static_cast<uint8_t>(rng());
  return h;
}

// Two real changes of one document.
std::vector<Change> msgTestChanges() {
  Document doc("a");
  for (int i = 0; i < 2; ++i) {
    Transaction tx(doc);
    // Each pass commits its own transaction, so k0 and k1 end up in two separate changes; one
    // shared transaction would leave no changes[1] for the tests that index it.
    EXPECT_EQ(tx.put(kRootObj, "k" + std::to_string(i), ScalarValue{int64_t{i}}), 0);
    EXPECT_TRUE(tx.commit());
  }
  return crdt_test::changesOf(doc);
}

DocSyncMessage msgTestFull() {
  // The seed is fixed and each hash takes its bytes from successive draws, so the order of these
  // assignments decides which hash lands in which field.
  std::mt19937_64 rng(5);
  DocSyncMessage m;
  m.heads = {msgTestHash(rng), msgTestHash(rng)};
  m.needs = {msgTestHash(rng)};
  SyncHave have;
  have.lastSync = {msgTestHash(rng)};
  have.bloom = BloomFilter::forEntries(3);
  have.bloom.addHash(m.heads[0]);
  // The second have carries no filter, which covers the zero-length bloom field beside a populated
  // one.
  m.haves = {have, SyncHave{}};
  m.changes = msgTestChanges();
  m.hasSnapshot = true;
  m.snapshot = {1, 2, 3};
  m.snapshotChanges = {m.changes[1]};
  m.generation = -300;
  return m;
}

void msgExpectSame(const DocSyncMessage& a, const DocSyncMessage& b) {
  EXPECT_EQ(a.heads, b.heads);
  EXPECT_EQ(a.needs, b.needs);
  EXPECT_EQ(a.haves, b.haves);
  // The loop indexes both vectors by a's size, so a count mismatch has to stop here. ASSERT leaves
  // only this helper; the calling test carries on.
  ASSERT_EQ(a.changes.size(), b.changes.size());
  for (size_t i = 0; i < a.changes.size(); ++i) {
    EXPECT_EQ(a.changes[i].bytes, b.changes[i].bytes);
    EXPECT_EQ(a.changes[i].hash(), b.changes[i].hash());
  }
  EXPECT_EQ(a.hasSnapshot, b.hasSnapshot);
  EXPECT_EQ(a.snapshot, b.snapshot);
  EXPECT_EQ(a.snapshotChanges.size(), b.snapshotChanges.size());
  EXPECT_EQ(a.generation, b.generation);
}

TEST(DocSyncMessage, EmptyMessageAndItsTolerantEnd) {
  const Bytes bytes = encodeDocSyncMessage(DocSyncMessage{});
  EXPECT_EQ(crdt_test::toHex(bytes), "42 00 00 00 00 00 00");
  // Dropping two bytes removes the snapshot flag and the generation. The five left are the type
  // and four zero counts, and the lost fields take their defaults.
  auto cut = decodeDocSyncMessage(bytes.data(), bytes.size() - 2);
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->hasSnapshot);
  EXPECT_EQ(cut->generation, 0);
}

TEST(DocSyncMessage, GenerationIsSignedLeb128) {
  // Tails begin at offset 5, so the leading 00 is the snapshot flag. 64 needs two bytes because
  // bit 6 of a final byte is the sign: 40 alone would read as -64. For -300 the low seven bits are
  // 54, sent as D4 with the continuation bit, and the remaining -3 is 7D.
  for (const auto& [generation, tail] : std::vector<std::pair<int64_t, std::string>>{
           {-1, "00 7F"}, {64, "00 C0 00"}, {-300, "00 D4 7D"}}) {
    DocSyncMessage m;
    m.generation = generation;
    const Bytes bytes = encodeDocSyncMessage(m);
    EXPECT_EQ(crdt_test::toHex(Bytes(bytes.begin() + 5, bytes.end())), tail) << generation;
    auto back = decodeDocSyncMessage(bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->generation, generation);
  }
}

TEST(DocSyncMessage, FullMessageRoundTripsAndEveryCutBeforeItsChangesFails) {
  const DocSyncMessage m = msgTestFull();
  const Bytes bytes = encodeDocSyncMessage(m);
  auto back = decodeDocSyncMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(back.has_value());
  msgExpectSame(*back, m);
  EXPECT_TRUE(back->haves[1].bloom.empty());
  EXPECT_TRUE(back->haves[0].bloom.containsHash(m.heads[0]));
  // Encoding the result again also covers the contents of snapshotChanges, which the helper
  // compares only by count.
  EXPECT_EQ(encodeDocSyncMessage(*back), bytes);

  DocSyncMessage noSnapshot = m;
  noSnapshot.hasSnapshot = false;
  noSnapshot.generation = 0;
  // With no snapshot and generation 0 the tail is exactly two bytes, so subtracting 2 gives the
  // offset where the changes end. That offset holds for bytes too, since the copy shares every
  // field before the flag.
  const size_t changesEnd = encodeDocSyncMessage(noSnapshot).size() - 2;
  for (size_t n = 0; n < changesEnd; ++n) {
    EXPECT_FALSE(decodeDocSyncMessage(bytes.data(), n).has_value()) << n;
  }
  auto tolerant = decodeDocSyncMessage(bytes.data(), changesEnd);
  ASSERT_TRUE(tolerant.has_value());
  EXPECT_FALSE(tolerant->hasSnapshot);
  EXPECT_EQ(tolerant->changes.size(), 2u);
}

TEST(DocSyncMessage, WrongTypeLogsAndEmptyInputFailsSilently) {
  crdt_test::LogRecorder log;
  // 65 and 67 are the neighbours of the valid type 66, which is 42 in hex.
  for (uint8_t type : {65, 67}) {
    Bytes bytes = encodeDocSyncMessage(DocSyncMessage{});
    bytes[0] = type;
    EXPECT_FALSE(decodeDocSyncMessage(bytes.data(), bytes.size()).has_value());
  }
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"sync msg type does not match!", "sync msg type does not match!"}));
  EXPECT_EQ(log.levels, (std::vector<int>{kCrdtError, kCrdtError}));
  log.clear();
  EXPECT_FALSE(decodeDocSyncMessage(nullptr, 0).has_value());
  EXPECT_TRUE(log.lines.empty());
}

TEST(DocSyncMessage, OneBadChangeFailsTheWholeMessage) {
  DocSyncMessage m;
  m.changes = msgTestChanges();
  m.changes[1].bytes[5] ^= 0x01;  // a checksum byte
  const Bytes bytes = encodeDocSyncMessage(m);
  EXPECT_FALSE(decodeDocSyncMessage(bytes.data(), bytes.size()).has_value());
}

TEST(DocSyncMessage, AnyNonZeroSnapshotFlagCarriesASnapshot) {
  // type, no heads, needs, haves or changes, flag 2, snapshot "AB", no
  // snapshot changes, generation 3.
  const Bytes bytes = crdt_test::hex("42 00 00 00 00 02 02 41 42 00 03");
  // The flag is read as zero or non-zero, so 2 acts like 1 and the snapshot length follows it.
  auto m = decodeDocSyncMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->hasSnapshot);
  EXPECT_EQ(m->snapshot, (Bytes{0x41, 0x42}));
  EXPECT_EQ(m->generation, 3);
  // A snapshot that ends the message has no snapshot changes.
  auto shortForm = decodeDocSyncMessage(bytes.data(), 9);
  // Nine bytes stop right after 42, leaving out the snapshot change count and the generation.
  ASSERT_TRUE(shortForm.has_value());
  EXPECT_TRUE(shortForm->snapshotChanges.empty());
  EXPECT_EQ(shortForm->generation, 0);
}

TEST(DocSyncMessage, CountsAndLengthsPastTheInputFail) {
  // A missing tail is tolerated, but a count or length that is present must be met by the input.
  // In the second case one have has no lastSync hashes and a bloom length of 5, with a single byte
  // left.
  const std::vector<std::string> cases = {
      "42 FF FF FF FF 0F",                  // head count 2^32 - 1
      "42 00 00 01 00 05 00",               // bloom length past the end
      "42 00 00 00 FF FF FF FF FF FF 01",   // change count 2^49, no changes
      "42 00 00 00 01 40 85",               // change length past the end
      "42 00 00 00 00 01 10 00",            // snapshot length past the end
      "42 00 00 00 00 01 00 03 00",         // snapshot change count past the end
  };
  for (const std::string& c : cases) {
    const Bytes bytes = crdt_test::hex(c);
    EXPECT_FALSE(decodeDocSyncMessage(bytes.data(), bytes.size()).has_value()) << c;
  }
}

TEST(BloomFilter, SizedForItsEntriesWithExactProbePositions) {
  BloomFilter f = BloomFilter::forEntries(3);
  // 3 entries at 10 bits make 30 bits, rounded up to 4 whole bytes, hence m = 32 below.
  EXPECT_EQ(f.bits.size(), 4u);
  EXPECT_EQ(f.numProbes, 7u);
  EXPECT_EQ(f.bitsPerEntry, 10u);
  // w0 = 5, w1 = 3, w2 = 1 and m = 32 give positions 5, 8, 12, 17, 23, 30, 6.
  ChangeHash h{};
  // The words are little-endian, so setting bytes 0, 4 and 8 sets w0, w1 and w2. The step between
  // probes starts at w1 and grows by w2 each time: 5+3=8, 8+4=12, 12+5=17, and finally 30+8=38,
  // which wraps to 6.
  h[0] = 5;
  h[4] = 3;
  h[8] = 1;
  f.addHash(h);
  // Bits count from the low end of each byte: positions 5 and 6 give 60, 8 and 12 give 11, 17 and
  // 23 give 82, and 30 gives 40.
  EXPECT_EQ(crdt_test::toHex(f.bits), "60 11 82 40");
  EXPECT_TRUE(f.containsHash(h));
  EXPECT_EQ(crdt_test::toHex(encodeBloomFilter(f)), "03 0A 07 60 11 82 40");
  BloomFilter back;
  // Zero length decodes successfully to an empty filter, which contains nothing and encodes back
  // to no bytes.
  ASSERT_TRUE(decodeBloomFilter(back, f.bits.data(), 0));
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(back.containsHash(h));
  EXPECT_TRUE(encodeBloomFilter(back).empty());
}

TEST(BloomFilter, DecodeBoundsWhatAPeerMayAskFor) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // The fields are entry count, bits per entry and probe count, then the bits. The first two fix
  // how many bytes must follow; 80 80 80 80 02 is 2^29 entries, at 8 bits each 2^29 bytes. A lone
  // 80 announces a continuation byte that never comes.
  const std::vector<Case> cases = {
      {"exact", "03 0A 07 60 11 82 40", true},
      {"extra bytes ignored", "03 0A 07 60 11 82 40 FF", true},
      {"one byte short", "03 0A 07 60 11 82", false},
      {"64 probes", "01 08 40 FF", true},
      {"65 probes", "01 08 41 FF", false},
      {"2^29 bytes", "80 80 80 80 02 08 07", false},
      {"no bits", "05 00 07", true},
      {"unreadable", "80", false},
  };
  ChangeHash h{};
  for (const Case& c : cases) {
    const Bytes bytes = crdt_test::hex(c.hex);
    BloomFilter f;
    EXPECT_EQ(decodeBloomFilter(f, bytes.data(), bytes.size()), c.ok) << c.name;
    // Five entries at 0 bits decode to a filter with no positions to probe, so a lookup has to
    // answer false without reducing a position modulo zero.
    if (c.ok && f.bits.empty()) {
      EXPECT_FALSE(f.containsHash(h)) << c.name;
    }
  }
}

TEST(BloomFilter, FalsePositiveRateNearOnePercent) {
  std::mt19937_64 rng(11);
  const uint32_t n = 10000;
  BloomFilter f = BloomFilter::forEntries(n);
  for (uint32_t i = 0; i < n; ++i) f.addHash(msgTestHash(rng));
  const int trials = 100000;
  int positives = 0;
  // These hashes are fresh draws from the same generator, not the ones added, so a hit counts as a
  // false positive.
  for (int i = 0; i < trials; ++i) positives += f.containsHash(msgTestHash(rng)) ? 1 : 0;
  const double rate = 100.0 * positives / trials;
  // With 10 bits per entry and 7 probes theory gives (1 - e^-0.7)^7, about 0.82 percent, or some
  // 820 hits in 100000 trials. The fixed seed keeps the measured rate the same on each run.
  EXPECT_GE(rate, 0.5);
  EXPECT_LE(rate, 1.2);
  RecordProperty("false_positive_percent", std::to_string(rate));
}

}  // namespace
}  // namespace zorva::crdt
