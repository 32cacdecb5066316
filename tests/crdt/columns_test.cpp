/*
 * Checks the column codecs against fixed bytes: LEB128 numbers, length-prefixed bytes, run-length,
 * delta and boolean columns, and scalar values with their metadata. Most tables pair a value with
 * hex text; the encoder must produce that text, and the decoder is fed the text rather than the
 * encoder's output, so matching mistakes on both sides can't cancel out. Other cases feed
 * malformed or oversized input and expect a refusal. A seeded random round trip closes the gap
 * between the tabled cases.
 */
#include "crdt/columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt_test_support.h"

namespace zorva::crdt {
namespace {

using crdt_test::hex;
using crdt_test::toHex;

// Takes only a pointer and a size, so the buffer has to stay alive and unchanged while the cursor
// is being read.
ByteCursor cursorOver(const Bytes& b) { return ByteCursor(b.data(), b.size()); }

// ---- LEB128 -------------------------------------------------------------------

struct UlebReadCase {
  const char* bytes;
  // No value means the read has to be refused.
  std::optional<uint64_t> value;
};

// Each byte carries seven bits, lowest group first: E5 8E 26 is 101 + 14 * 128 + 38 * 16384 =
// 624485. Nine bytes cover 63 bits, so the tenth has room for bit 63 alone: 01 fits, 02 would be
// bit 64.
TEST(CrdtColumns, UnsignedLebReadsAndRefuses) {
  const UlebReadCase cases[] = {
      {"00", 0},
      {"80 00", 0},  // non-minimal accepted
      {"7F", 127},
      {"80 01", 128},
      {"E5 8E 26", 624485},
      {"FF FF FF FF FF FF FF FF FF 01", UINT64_MAX},
      {"80 80 80 80 80 80 80 80 80 00", 0},  // ten bytes, redundant
      {"FF FF FF FF FF FF FF FF FF 02", std::nullopt},  // tenth byte loses bits
      {"80 80 80 80 80 80 80 80 80 80 00", std::nullopt},  // eleven bytes
      {"", std::nullopt},
      {"80", std::nullopt},  // truncated
      {"FF FF", std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    ByteCursor cur = cursorOver(b);
    EXPECT_EQ(readUleb128(cur), c.value) << c.bytes;
    // Only a successful read promises to have used up the input; where the cursor stands after a
    // refusal is left open.
    if (c.value) {
      EXPECT_TRUE(cur.empty()) << c.bytes;
    }
  }
}

struct SlebCase {
  int64_t value;
  const char* bytes;
};

// Bit 6 of the last byte is the sign. 63 fits in 3F, but 64 as a lone 40 would read back as -64,
// so it needs the extra group in C0 00. Likewise -65 takes BF 7F, which is 16319 - 16384.
TEST(CrdtColumns, SignedLebWritesAndReadsTheTabledBytes) {
  const SlebCase cases[] = {
      {0, "00"},         {-1, "7F"},       {63, "3F"},
      {64, "C0 00"},     {-64, "40"},      {-65, "BF 7F"},
      {127, "FF 00"},    {-128, "80 7F"},
      {INT64_MIN, "80 80 80 80 80 80 80 80 80 7F"},
      {INT64_MAX, "FF FF FF FF FF FF FF FF FF 00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    writeSleb128(out, c.value);
    EXPECT_EQ(toHex(out), toHex(hex(c.bytes))) << c.value;
    EXPECT_EQ(sleb128Size(c.value), out.size()) << c.value;
    Bytes in = hex(c.bytes);
    ByteCursor cur = cursorOver(in);
    EXPECT_EQ(readSleb128(cur), c.value) << c.bytes;
  }
}

// The tenth group holds bit 63 and copies of it, so 00 and 7F are its only consistent forms. 01
// sets bit 63 under a positive sign; 7E clears it under a negative one.
TEST(CrdtColumns, SignedLebRefusesOverlongAndBadTenthByte) {
  const char* refused[] = {
      "", "80", "80 80 80 80 80 80 80 80 80 01",          // tenth group 01
      "80 80 80 80 80 80 80 80 80 80 00",                 // eleven bytes
      "FF FF FF FF FF FF FF FF FF 7E",
  };
  for (const char* r : refused) {
    Bytes b = hex(r);
    ByteCursor cur = cursorOver(b);
    EXPECT_FALSE(readSleb128(cur).has_value()) << r;
  }
  // Sign extension from a short form, and a non-minimal negative.
  Bytes b = hex("FF 7F");
  ByteCursor cur = cursorOver(b);
  EXPECT_EQ(readSleb128(cur), -1);
}

// The size changes at multiples of seven bits: 16383 is the last number of two bytes, 16384 the
// first of three. The size function must agree with what the writer really appends.
TEST(CrdtColumns, UnsignedLebWriteAndSize) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"}, {127, "7F"}, {128, "80 01"}, {16383, "FF 7F"}, {16384, "80 80 01"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& [v, text] : cases) {
    Bytes out;
    writeUleb128(out, v);
    EXPECT_EQ(toHex(out), toHex(hex(text)));
    EXPECT_EQ(uleb128Size(v), out.size());
  }
}

TEST(CrdtColumns, BytesFieldRefusesLengthPastTheEnd) {
  Bytes ok = hex("03 61 62 63");
  ByteCursor c1 = cursorOver(ok);
  EXPECT_EQ(readBytes(c1), std::optional<std::string_view>("abc"));
  Bytes bad = hex("04 61 62 63");
  ByteCursor c2 = cursorOver(bad);
  EXPECT_FALSE(readBytes(c2).has_value());
  // A length of 2^64 - 1 with one byte left. Adding it to the position after the prefix, 10, would
  // wrap to 9 and seem to lie inside the 11 bytes, so the length has to be held against what
  // remains.
  Bytes huge = hex("FF FF FF FF FF FF FF FF FF 01 00");
  ByteCursor c3 = cursorOver(huge);
  EXPECT_FALSE(readBytes(c3).has_value());
}

// ---- run-length columns ----------------------------------------------------------

using Entries = std::vector<std::optional<uint64_t>>;
constexpr std::nullopt_t kNullEntry = std::nullopt;

Bytes encodeUints(const Entries& entries) {
  Bytes out;
  RleEncoder<UintColumn> e(out);
  for (const auto& v : entries) {
    if (v) {
      e.appendValue(*v);
    } else {
      e.appendNull();
    }
  }
  // A run's count stands ahead of its values, so the last run is settled only here; the output
  // must not be read earlier.
  e.finish();
  return out;
}

// Tells an empty column from a broken one: the first gives an empty list, the second no list at
// all, and entries read before the failure are dropped. The limit bounds how many entries a column
// may expand to.
std::optional<Entries> decodeUints(const Bytes& b, uint64_t limit = 1000) {
  RleDecoder<UintColumn> d(cursorOver(b), limit);
  Entries out;
  for (;;) {
    uint64_t v = 0;
    switch (d.next(v)) {
      case ColumnRead::kValue:
        out.emplace_back(v);
        break;
      case ColumnRead::kNull:
        out.emplace_back(std::nullopt);
        break;
      case ColumnRead::kEnd:
        return out;
      case ColumnRead::kFail:
        return std::nullopt;
    }
  }
}

// A column of nulls only is written as nothing, so it decodes to no entries.
Entries writtenEntries(const Entries& entries) {
  // One value anywhere is enough for the nulls around it to be written too, even trailing ones.
  for (const auto& e : entries) {
    if (e) return entries;
  }
  return {};
}

struct RleCase {
  const char* name;
  Entries entries;
  const char* bytes;
};

// A run opens with a signed count. Positive repeats one value, negative introduces that many
// literals, and 0 marks nulls, followed by their number. So 7D is -3 and announces three literals,
// while in 7E 01 02 02 03 the -2 covers 1 and 2 and the 02 after them repeats 3 twice.
TEST(CrdtColumns, UnsignedRunLengthMatchesTheTabledBytes) {
  const RleCase cases[] = {
      {"repeat", {5, 5, 5}, "03 05"},
      {"literal", {1, 2, 3}, "7D 01 02 03"},
      {"leading nulls", {kNullEntry, kNullEntry, 7}, "00 02 7F 07"},
      {"trailing null", {7, kNullEntry}, "7F 07 00 01"},
      {"only nulls", {kNullEntry, kNullEntry}, ""},
      {"empty", {}, ""},
      {"literal repeat literal", {1, 2, 2, 3}, "7F 01 02 02 7F 03"},
      {"literal then repeat", {1, 2, 3, 3}, "7E 01 02 02 03"},
      {"repeat then null", {4, 4, kNullEntry, kNullEntry, 4}, "02 04 00 02 7F 04"},
      {"nulls between literals", {1, kNullEntry, 2}, "7F 01 00 01 7F 02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(encodeUints(c.entries)), toHex(hex(c.bytes))) << c.name;
    EXPECT_EQ(decodeUints(hex(c.bytes)), writtenEntries(c.entries)) << c.name;
  }
}

TEST(CrdtColumns, RunLengthDecoderEdgeRuns) {
  // A null run of 0 adds nothing, also at the end of the column.
  EXPECT_EQ(decodeUints(hex("00 00 7F 07 00 00")), Entries({7}));
  // A repetition of 2^62 entries fails before it is expanded.
  EXPECT_FALSE(decodeUints(hex("80 80 80 80 80 80 80 80 C0 00 01")).has_value());
  // A null run past the bound fails; one within it expands.
  EXPECT_FALSE(decodeUints(hex("00 FF FF FF FF FF FF FF FF 7F"), 1000000).has_value());
  // The limit is inclusive: three nulls pass under a limit of 3, four don't.
  EXPECT_EQ(decodeUints(hex("00 03"), 3), Entries({kNullEntry, kNullEntry, kNullEntry}));
  EXPECT_FALSE(decodeUints(hex("00 04"), 3).has_value());
  // The most negative count claims 2^63 literal entries.
  EXPECT_FALSE(decodeUints(hex("80 80 80 80 80 80 80 80 80 7F 01")).has_value());
  // Truncated runs.
  EXPECT_FALSE(decodeUints(hex("7D 01 02")).has_value());
  // Cut right after the opening count: a repetition without its value, then a null marker without
  // its number of nulls.
  EXPECT_FALSE(decodeUints(hex("03")).has_value());
  EXPECT_FALSE(decodeUints(hex("00")).has_value());
}

// In 02 02 61 62 the first 02 is the repeat count and the second the length of "ab"; the text is
// stored once for both entries.
TEST(CrdtColumns, StringRunLength) {
  Bytes out;
  RleEncoder<StrColumn> e(out);
  e.appendNull();
  e.appendValue("ab");
  e.appendValue("ab");
  e.appendValue("c");
  e.finish();
  EXPECT_EQ(toHex(out), toHex(hex("00 01 02 02 61 62 7F 01 63")));

  RleDecoder<StrColumn> d(cursorOver(out), 100);
  std::string_view v;
  EXPECT_EQ(d.next(v), ColumnRead::kNull);
  EXPECT_EQ(d.next(v), ColumnRead::kValue);
  EXPECT_EQ(v, "ab");
  EXPECT_EQ(d.next(v), ColumnRead::kValue);
  EXPECT_EQ(d.next(v), ColumnRead::kValue);
  EXPECT_EQ(v, "c");
  EXPECT_FALSE(d.hasMore());
  EXPECT_EQ(d.next(v), ColumnRead::kEnd);

  // A string longer than the column's bytes.
  Bytes bad = hex("7F 05 61 62");
  RleDecoder<StrColumn> d2(cursorOver(bad), 100);
  EXPECT_EQ(d2.next(v), ColumnRead::kFail);
}

// ---- delta and boolean ---------------------------------------------------------

TEST(CrdtColumns, DeltaColumn) {
  // Stores the difference from the previous value, starting at 0, in run-length form: 5, 6, 7, 9
  // becomes 5, 1, 1, 2, which is one literal, a repeat of two and another literal.
  Bytes out;
  DeltaEncoder e(out);
  for (uint64_t v : {5, 6, 7, 9}) e.appendValue(v);
  e.finish();
  EXPECT_EQ(toHex(out), "7F 05 02 01 7F 02");

  // Nulls keep the running total; differences wrap.
  Bytes out2;
  DeltaEncoder e2(out2);
  // The 12 is stored as +2, measured from the 10 before the null. The step from 0 to UINT64_MAX is
  // -1 modulo 2^64.
  e2.appendValue(10);
  e2.appendNull();
  e2.appendValue(12);
  e2.appendValue(0);
  e2.appendValue(UINT64_MAX);
  e2.finish();
  DeltaDecoder d(cursorOver(out2), 100);
  std::vector<std::optional<uint64_t>> got;
  for (;;) {
    uint64_t v = 0;
    ColumnRead r = d.next(v);
    if (r == ColumnRead::kEnd) break;
    // Without this stop a failure would be recorded as a null and the loop would read on.
    ASSERT_NE(r, ColumnRead::kFail);
    got.push_back(r == ColumnRead::kValue ? std::optional<uint64_t>(v) : std::nullopt);
  }
  EXPECT_EQ(got, Entries({10, kNullEntry, 12, 0, UINT64_MAX}));
}

// Returns the values read before a failure as well. The flag is only ever set, so the caller has
// to start it at false.
std::vector<bool> decodeBools(const Bytes& b, uint64_t limit = 100, bool* failed = nullptr) {
  BooleanDecoder d(cursorOver(b), limit);
  std::vector<bool> out;
  for (;;) {
    bool v = false;
    ColumnRead r = d.next(v);
    if (r == ColumnRead::kEnd) break;
    if (r == ColumnRead::kFail) {
      if (failed) *failed = true;
      break;
    }
    out.push_back(v);
  }
  return out;
}

// Stores run lengths alone, alternating and beginning with false. A column that starts with true
// therefore opens with an empty false run: 00 02 01 is no false, two true, one false.
TEST(CrdtColumns, BooleanColumn) {
  const std::pair<std::vector<bool>, const char*> cases[] = {
      {{true, true, false}, "00 02 01"},
      {{false, false}, "02"},
      {{}, ""},
      {{false, true, true, false}, "01 02 01"},
  };
  for (const auto& [values, text] : cases) {
    Bytes out;
    BooleanEncoder e(out);
    for (bool v : values) e.appendValue(v);
    e.finish();
    EXPECT_EQ(toHex(out), toHex(hex(text)));
    EXPECT_EQ(decodeBools(hex(text)), values) << text;
  }
  // A zero run flips twice.
  EXPECT_EQ(decodeBools(hex("01 00 02")), std::vector<bool>({false, false, false}));
  bool failed = false;
  // A single run of 2^32 - 1 entries, far over the limit of 1000000.
  decodeBools(hex("FF FF FF FF 0F"), 1000000, &failed);
  EXPECT_TRUE(failed);
}

// ---- values ------------------------------------------------------------------

struct ValueCase {
  const char* name;
  ScalarValue value;
  // The low four bits are the type, the bits above them the raw length in bytes: 0x23 is type 3
  // with two bytes, as 300 takes AC 02.
  uint64_t meta;
  const char* raw;
};

// The double is stored lowest byte first. The counter row gives both fields the same number
// because the raw bytes hold just one.
TEST(CrdtColumns, ValueMetadataAndRawBytes) {
  const ValueCase cases[] = {
      {"null", NullValue{}, 0x00, ""},
      {"false", false, 0x01, ""},
      {"true", true, 0x02, ""},
      {"uint 5", uint64_t{5}, 0x13, "05"},
      {"uint 300", uint64_t{300}, 0x23, "AC 02"},
      {"int -1", int64_t{-1}, 0x14, "7F"},
      {"int 64", int64_t{64}, 0x24, "C0 00"},
      {"f64 1.5", 1.5, 0x85, "00 00 00 00 00 00 F8 3F"},
      {"str", std::string("hi"), 0x27, "68 69"},
      {"empty str", std::string(), 0x07, ""},
      {"counter", CounterValue{-65, -65}, 0x28, "BF 7F"},
      {"char", CharValue{'x'}, 0x19, "78"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueMetadata(c.value), c.meta) << c.name;
    Bytes raw;
    writeValueRaw(raw, c.value);
    EXPECT_EQ(toHex(raw), toHex(hex(c.raw))) << c.name;
    Bytes in = hex(c.raw);
    ByteCursor cur = cursorOver(in);
    ScalarValue got;
    ASSERT_TRUE(decodeValue(c.meta, cur, got)) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
    EXPECT_TRUE(cur.empty()) << c.name;
  }
}

// The length in the metadata and the bytes the value really takes must agree in both directions,
// too long as well as too short.
TEST(CrdtColumns, ValueDecoderRefusals) {
  const std::pair<uint64_t, const char*> refused[] = {
      {0x06, ""},                          // type 6
      {0x0A, ""}, {0x0B, ""}, {0x0C, ""}, {0x0D, ""}, {0x0E, ""}, {0x0F, ""},
      {0x75, "00 00 00 00 00 00 00"},      // F64 of length 7
      {0x85, "00 00 00 00 00 00 00"},      // F64 with 7 bytes left
      {0x37, "61 62"},                     // string longer than the raw column
      {0x23, "05"},                        // Uint length 2, LEB takes 1
      {0x13, "80 01"},                     // Uint length 1, LEB takes 2
      {0x14, "80"},                        // truncated Int
      {0x28, "05"},                        // Counter length mismatch
      {0x29, "61 62"},                     // Char of length 2
      {0x19, ""},                          // Char without its byte
  };
  for (const auto& [meta, raw] : refused) {
    Bytes in = hex(raw);
    ByteCursor cur = cursorOver(in);
    ScalarValue got;
    EXPECT_FALSE(decodeValue(meta, cur, got)) << std::hex << meta;
  }
  // Kinds without raw bytes ignore the length and read nothing.
  Bytes in = hex("AA");
  ByteCursor cur = cursorOver(in);
  ScalarValue got;
  // 0xF2 is type 2, true, with a claimed length of 15 over a single byte. A length check made
  // before looking at the type would refuse it.
  EXPECT_TRUE(decodeValue(0xF2, cur, got));
  EXPECT_EQ(got, ScalarValue(true));
  EXPECT_EQ(cur.pos, 0u);
}

// Canonical round trip: any entries, encoded, decode to themselves.
TEST(CrdtColumns, RandomEntriesRoundTrip) {
  // The fixed seed gives the same entries on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    Entries entries;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const uint64_t r = rng() % 10;
      // Three in ten draws are nulls and three in ten copy the previous value. A copy falls
      // through to a fresh value when the list is empty or ends in a null.
      if (r < 3) {
        entries.emplace_back(std::nullopt);
      } else if (r < 6 && !entries.empty() && entries.back()) {
        entries.push_back(entries.back());
      } else {
        // Mostly 0 to 4, so equal neighbours also arise by chance; a quarter are full 64-bit
        // numbers, which exercise the long LEB128 forms.
        entries.emplace_back(rng() % 4 == 0 ? rng() : rng() % 5);
      }
    }
    Bytes b = encodeUints(entries);
    ASSERT_EQ(decodeUints(b), writtenEntries(entries)) << toHex(b);
  }
}

}  // namespace
}  // namespace zorva::crdt
