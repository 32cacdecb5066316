/*
 * Checks that changes turn into exact chunk bytes and that those bytes decode back, or are
 * refused. Encoding tests fill an actor cache, build a ChangeBuilder and compare the result of
 * encodeChange with hand-written hex. Decoding tests run a chunk through three stages, chunk
 * header, change header and ops, each of which needs the one before it. Hand-written columns cover
 * single malformed or unusual fields, and seeded random changes cover round trips, truncation and
 * bit flips. Actor numbers differ between the two sides: a cache index before encoding, a number
 * local to the change after decoding.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/change_encoder.h"
#include "crdt/columns.h"
#include "crdt/header.h"
#include "crdt/indexed_cache.h"
#include "crdt_test_support.h"

namespace zorva::crdt {
namespace {

using crdt_test::concat;
using crdt_test::frameChunk;
using crdt_test::hex;
using crdt_test::LogRecorder;
using crdt_test::toHex;

// Fields 1 to 7 of a body: no deps, actor "A", seq 1, start op 1, time 0,
// empty message.
const char* const kHeadPart = "00 01 41 01 01 00 00";

// Chunk bytes through header, change header and op decoding.
struct CodecDecoded {
  // Empty when either header stage refuses. A value here with empty ops means that the op decoding
  // itself refused the chunk.
  std::optional<Change> change;
  std::optional<DecodedChange> ops;
};

// Takes the chunk by value because decodeChangeHeader is handed its bytes by move. The chunk
// header has to be read before that move, and the first stage that fails leaves the later results
// empty.
CodecDecoded decodeChunk(Bytes chunk, const CodecSettings& settings = {}) {
  CodecDecoded out;
  std::optional<ChunkHeader> header = readChunkHeader(chunk.data(), chunk.size());
  if (!header) return out;
  out.change = decodeChangeHeader(std::move(chunk), *header);
  if (out.change) out.ops = decodeChange(*out.change, settings);
  return out;
}

// ---- the writer's tabled examples ------------------------------------------------

TEST(CrdtChangeCodec, SingleSetOfUintFiveIsTheTabledChunk) {
  // Index 0 in the cache is the author of the change, the actor passed as the first argument of
  // ChangeBuilder and used in the op's own id.
  IndexedCache actors;
  ASSERT_EQ(actors.lookupOrInsert("A"), 0u);
  Op op{OpId{1, 0}, SetAction{uint64_t{5}}, Key{std::string("k")}, false, std::nullopt};
  ChangeBuilder builder(0, 1, 1, 0, {PendingOp{kRootObj, op}}, {}, actors, false);
  Change change = encodeChange(std::move(builder));

  // The third part is a count of 10 and ten pairs of column id and byte length, and the fourth
  // holds the column data in that order. 7F opens a run of one literal, so 7F 01 6B is the
  // one-byte string "k". The value metadata 13 is length 1 times 16 plus type 3, uint, and the
  // value 05 follows in column 57.
  const Bytes body = concat({hex(kHeadPart),
                             hex("00"),  // no other actors
                             hex("0A 01 00 02 00 11 00 13 00 15 03 34 01 42 02 56 02 57 01 70 02"),
                             hex("7F 01 6B  01  7F 01  7F 13  05  7F 00")});
  const Bytes expected = frameChunk(body);
  EXPECT_EQ(toHex(change.bytes), toHex(expected));
  EXPECT_EQ(change.header.headerLength, 10u);
  EXPECT_EQ(change.header.bodyLength, body.size());
  // The 10 bytes of chunk header plus the 7 bytes of kHeadPart give 17, the position of the
  // other-actor list.
  EXPECT_EQ(change.opsOffset, 17u);
  EXPECT_EQ(change.seq, 1u);
  EXPECT_EQ(change.startOp, 1u);

  CodecDecoded d = decodeChunk(change.bytes);
  ASSERT_TRUE(d.change.has_value());
  EXPECT_EQ(d.change->header, change.header);
  EXPECT_EQ(d.change->opsOffset, change.opsOffset);
  EXPECT_EQ(d.change->actor, "A");
  ASSERT_TRUE(d.ops.has_value());
  EXPECT_TRUE(d.ops->otherActors.empty());
  // The leading 0 is the op counter: without an explicit counter column the decoder reports 0, and
  // the real counter is the start op plus the op's position.
  const ChangeOp want{0, Key{std::string("k")}, kRootObj, SetAction{uint64_t{5}}, false,
                      std::nullopt};
  ASSERT_EQ(d.ops->ops.size(), 1u);
  EXPECT_EQ(d.ops->ops[0], want);

  // The same contents give the same bytes and hash.
  ChangeBuilder again(0, 1, 1, 0, {PendingOp{kRootObj, op}}, {}, actors, false);
  Change second = encodeChange(std::move(again));
  EXPECT_EQ(second.bytes, change.bytes);
  EXPECT_EQ(second.hash(), change.hash());
}

// The cache numbers actors by insertion, b as 1 and a as 2, while the change numbers them by name
// bytes, a as 1 and b as 2. Using the wrong numbering would swap the two references here.
TEST(CrdtChangeCodec, OtherActorsAreNumberedInByteOrder) {
  IndexedCache actors;
  actors.lookupOrInsert("A");
  const uint64_t b = actors.lookupOrInsert("b");  // 0x62
  const uint64_t a = actors.lookupOrInsert("a");  // 0x61
  Op op{OpId{1, 0}, SetAction{true}, Key{ElemId{2, a}}, false, std::nullopt};
  ChangeBuilder builder(0, 1, 1, 0, {PendingOp{ObjId{1, b}, op}}, {}, actors, false);
  EXPECT_EQ(builder.otherActors, (std::vector<ActorId>{"a", "b"}));
  EXPECT_EQ(builder.localActor(a), 1u);
  EXPECT_EQ(builder.localActor(b), 2u);
  Change change = encodeChange(std::move(builder));

  // Only nine columns are listed: a boolean has its value in the type alone (metadata 02, length
  // 0), so the raw value column 57 is left out. The object actor is written as 2 for b and the key
  // actor as 1 for a.
  const Bytes body = concat({hex(kHeadPart), hex("02 01 61 01 62"),
                             hex("09 01 02 02 02 11 02 13 02 15 00 34 01 42 02 56 02 70 02"),
                             hex("7F 02  7F 01  7F 01  7F 02  01  7F 01  7F 02  7F 00")});
  EXPECT_EQ(toHex(change.bytes), toHex(frameChunk(body)));

  CodecDecoded d = decodeChunk(change.bytes);
  ASSERT_TRUE(d.ops.has_value());
  EXPECT_EQ(d.ops->otherActors, (std::vector<ActorId>{"a", "b"}));
  ASSERT_EQ(d.ops->ops.size(), 1u);
  // Decoded references keep the local numbers. Turning them into cache indexes is left to the
  // caller, as codecToDocument does below.
  EXPECT_EQ(d.ops->ops[0].obj, (ObjId{1, 2}));
  EXPECT_EQ(d.ops->ops[0].key, (Key{ElemId{2, 1}}));
}

TEST(CrdtChangeCodec, OwnActorAndZeroCounterRefsAddNoActor) {
  IndexedCache actors;
  actors.lookupOrInsert("A");
  // x has cache index 1 but appears only in a reference with counter 0. The encoder writes actor 0
  // for such a reference, so x must not enter the other-actor list.
  const uint64_t x = actors.lookupOrInsert("x");
  // Object made by the own actor; a ref with counter 0 names some actor.
  Op op{OpId{4, 0}, DeleteAction{}, Key{ElemId{3, 0}}, false, OpId{0, x}};
  ChangeBuilder builder(0, 2, 4, -5, {PendingOp{ObjId{3, 0}, op}}, {}, actors, false);
  EXPECT_TRUE(builder.otherActors.empty());
  Change change = encodeChange(std::move(builder));
  // Time -5 is 7B; the pred actor column holds 0 and the pred counter 0.
  const Bytes body = concat(
      {hex("00 01 41 02 04 7B 00"), hex("00"),
       hex("0B 01 02 02 02 11 02 13 02 15 00 34 01 42 02 56 02 70 02 71 02 73 02"),
       hex("7F 00  7F 03  7F 00  7F 03  01  7F 03  7F 00  7F 01  7F 00  7F 00")});
  EXPECT_EQ(toHex(change.bytes), toHex(frameChunk(body)));
}

// Nine columns are listed even with length 0, while the raw value column 57 and the pred columns
// 71 and 73 appear only when they hold data.
TEST(CrdtChangeCodec, ChangeWithoutOpsListsTheEmptyColumns) {
  IndexedCache actors;
  actors.lookupOrInsert("A");
  Change change = encodeChange(ChangeBuilder(0, 1, 1, 0, {}, {}, actors, false));
  const Bytes body =
      concat({hex(kHeadPart), hex("00 09 01 00 02 00 11 00 13 00 15 00 34 00 42 00 56 00 70 00")});
  EXPECT_EQ(toHex(change.bytes), toHex(frameChunk(body)));
  CodecDecoded d = decodeChunk(change.bytes);
  ASSERT_TRUE(d.ops.has_value());
  EXPECT_TRUE(d.ops->ops.empty());
}

TEST(CrdtChangeCodec, ExplicitCountersAndDeps) {
  IndexedCache actors;
  actors.lookupOrInsert("A");
  ChangeHash dep{};
  dep.fill(0xAB);
  Op op{OpId{7, 0}, MakeAction{kObjList}, Key{std::string("l")}, false, std::nullopt};
  Change change = encodeChange(
      ChangeBuilder(0, 3, 7, 1000, {PendingOp{kRootObj, op}}, {dep}, actors, true));
  // The body opens with the number of deps, here 1, followed by the 32 raw bytes of each hash.
  Bytes head = hex("01");
  head.insert(head.end(), 32, 0xAB);
  // Time 1000 is E8 07 in LEB128. The explicit counter column has id 131, which itself needs two
  // LEB128 bytes, 83 01, and its data 7F 07 is the counter of the single op.
  const Bytes body = concat(
      {head, hex("01 41 03 07 E8 07 00 00"),
       hex("0A 01 00 02 00 11 00 13 00 15 03 34 01 42 02 56 02 70 02 83 01 02"),
       hex("7F 01 6C  01  7F 02  7F 00  7F 00  7F 07")});
  EXPECT_EQ(toHex(change.bytes), toHex(frameChunk(body)));
  EXPECT_EQ(change.deps, std::vector<ChangeHash>{dep});

  CodecDecoded d = decodeChunk(change.bytes);
  ASSERT_TRUE(d.ops.has_value());
  EXPECT_EQ(d.change->deps, std::vector<ChangeHash>{dep});
  EXPECT_EQ(d.change->time, 1000);
  ASSERT_EQ(d.ops->ops.size(), 1u);
  EXPECT_EQ(d.ops->ops[0].idCounter, 7u);
  EXPECT_EQ(d.ops->ops[0].action, OpAction{MakeAction{kObjList}});
}

// ---- hand-written op parts ---------------------------------------------------

using Columns = std::map<uint64_t, std::string>;  // ColumnSpec -> hex bytes, ascending

// One Set of Uint 5 at map key "k" of the root.
Columns codecBaseColumns() {
  // Column ids are decimal here and hex in the chunks above: 21 is 15 (map key), 52 is 34
  // (insert), 66 is 42 (action), 86 is 56 (value metadata), 87 is 57 (raw value) and 112 is 70
  // (pred count). Tests add 1 and 2 for the object's actor and counter, 17 and 19 for the key's,
  // 113 and 115 for the pred's, and 131 for explicit counters.
  return {{21, "7F 01 6B"}, {52, "01"}, {66, "7F 01"}, {86, "7F 13"}, {87, "05"}, {112, "7F 00"}};
}

// Writes the actor list, whose hex must include its own count, then the column count, the id and
// length pairs, and last the data. A vector instead of a map lets a test pass ids that repeat or
// descend.
Bytes opPart(const std::string& actorsHex, const std::vector<std::pair<uint64_t, Bytes>>& cols) {
  Bytes out = hex(actorsHex);
  writeUleb128(out, cols.size());
  for (const auto& [columnId, bytes] : cols) {
    writeUleb128(out, columnId);
    writeUleb128(out, bytes.size());
  }
  // The data has no separators, so it must follow the order of the pairs above: a reader splits it
  // by the lengths alone.
  for (const auto& [columnId, bytes] : cols) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The map yields columns in ascending id order, so a chunk built here cannot fail for column
// order. The default "00" is an empty list of other actors.
Bytes codecChunk(const Columns& cols, const std::string& actorsHex = "00") {
  std::vector<std::pair<uint64_t, Bytes>> list;
  for (const auto& [columnId, text] : cols) list.emplace_back(columnId, hex(text));
  return frameChunk(concat({hex(kHeadPart), opPart(actorsHex, list)}));
}

struct FailCase {
  const char* name;
  Columns cols;
  std::string actors;
  // The complete list of expected log texts in order, so an extra message fails the case just like
  // a missing one.
  std::vector<std::string> logs;
};

// For refusals that log no specific reason ahead of the general message.
const std::vector<std::string> kOpsFailed = {"decode ops failed"};

Columns codecWith(std::initializer_list<std::pair<const uint64_t, std::string>> changes,
                  std::initializer_list<uint64_t> removed = {}) {
  // Removal comes before the changes, so an id given in both ends up present. The index operator
  // replaces a base column or adds a new one.
  Columns c = codecBaseColumns();
  for (uint64_t r : removed) c.erase(r);
  for (const auto& [columnId, text] : changes) c[columnId] = text;
  return c;
}

TEST(CrdtChangeCodec, DecoderFailuresLogAndLeaveNothing) {
  // Each entry departs from the valid base op. In a run, 7F means one literal, a positive count
  // repeats the next value and 00 starts a run of nulls. With actors "01 01 62" there is one other
  // actor, m is 1 and the valid numbers are 0 and 1, so 7F 02 must fail. The run of 2^62 ends its
  // count in C0 00 because counts are signed: a final 40 would set the sign bit and turn it into a
  // negative count.
  const std::vector<FailCase> cases = {
      {"field count", codecWith({{52, "02"}}), "00",
       {"op field count does not match", "decode ops failed"}},
      {"action 7", codecWith({{66, "7F 07"}}), "00", {"invalid op action: 7", "decode ops failed"}},
      {"text run of an int", codecWith({{66, "7F 04"}, {86, "7F 14"}}), "00",
       {"invalid op action: 4", "decode ops failed"}},
      {"increment of a string", codecWith({{66, "7F 05"}, {86, "7F 17"}, {87, "61"}}), "00",
       {"invalid op action: 5", "decode ops failed"}},
      {"value type 6", codecWith({{86, "7F 06"}}), "00", kOpsFailed},
      {"value type 10", codecWith({{86, "7F 0A"}}), "00", kOpsFailed},
      {"value type 15", codecWith({{86, "7F 0F"}}), "00", kOpsFailed},
      {"f64 of length 7", codecWith({{86, "7F 75"}, {87, "00 00 00 00 00 00 00"}}), "00",
       kOpsFailed},
      {"string past the raw column", codecWith({{86, "7F 37"}, {87, "61 62"}}), "00", kOpsFailed},
      {"explicit counters too many", codecWith({{131, "02 05"}}), "00",
       {"op field count does not match", "decode ops failed"}},
      {"explicit counters too few", codecWith({{52, "02"}, {66, "02 01"}, {86, "02 00"},
                                               {112, "02 00"}, {131, "7F 05"}},
                                              {87}),
       "00", {"op field count does not match", "decode ops failed"}},
      {"object actor m + 1", codecWith({{1, "7F 02"}, {2, "7F 05"}}), "01 01 62", kOpsFailed},
      {"key actor m + 1", codecWith({{17, "7F 01"}, {19, "7F 03"}}, {21}), "00", kOpsFailed},
      {"pred actor m + 1", codecWith({{112, "7F 01"}, {113, "7F 02"}, {115, "7F 03"}}), "01 01 62",
       kOpsFailed},
      {"pred without entries", codecWith({{112, "7F 01"}}), "00", kOpsFailed},
      {"pred count past its entries",
       codecWith({{112, "7F 02"}, {113, "7F 00"}, {115, "7F 03"}}), "00", kOpsFailed},
      {"object actor without counter", codecWith({{1, "7F 00"}}), "00", kOpsFailed},
      {"object counter without actor", codecWith({{2, "7F 05"}}), "00", kOpsFailed},
      {"key actor with map key", codecWith({{17, "7F 00"}}), "00", kOpsFailed},
      {"key counter and map key", codecWith({{19, "7F 00"}}), "00", kOpsFailed},
      {"non-head counter without actor", codecWith({{19, "7F 03"}}, {21}), "00", kOpsFailed},
      {"no key", codecWith({}, {21}), "00", kOpsFailed},
      {"null action", codecWith({{66, "00 01"}}), "00", kOpsFailed},
      {"null metadata", codecWith({{86, "00 01"}}), "00", kOpsFailed},
      {"null pred count", codecWith({{112, "00 01"}}), "00", kOpsFailed},
      {"unknown column", codecWith({{200, "01"}}), "00", kOpsFailed},
      {"run of 2^62 actions", codecWith({{66, "80 80 80 80 80 80 80 80 C0 00 01"}}), "00",
       kOpsFailed},
      {"null run of 2^63 keys", codecWith({{2, "00 80 80 80 80 80 80 80 80 80 01"}}), "00",
       kOpsFailed},
      {"bad boolean", codecWith({{52, "80"}}), "00", kOpsFailed},
  };
  for (const FailCase& c : cases) {
    Bytes chunk = codecChunk(c.cols, c.actors);
    LogRecorder logs;
    CodecDecoded d = decodeChunk(chunk);
    // Both headers must be accepted, otherwise the case would pass because of bad framing and
    // never reach the op decoder.
    ASSERT_TRUE(d.change.has_value()) << c.name;
    EXPECT_FALSE(d.ops.has_value()) << c.name;
    EXPECT_EQ(logs.texts(), c.logs) << c.name;
    for (int level : logs.levels) EXPECT_EQ(level, 3) << c.name;
  }
}

TEST(CrdtChangeCodec, ColumnsOutOfOrderAndRepeated) {
  {
    LogRecorder logs;
    Bytes chunk = frameChunk(
        concat({hex(kHeadPart), opPart("00", {{2, hex("")}, {1, hex("")}})}));
    CodecDecoded d = decodeChunk(chunk);
    EXPECT_FALSE(d.ops.has_value());
    // A column order error logs just this one line, without the "decode ops failed" that follows
    // the errors in the table above.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"columns out of order"});
  }
  // ColumnSpecs 1, 1: both columns' entries go to the same field.
  Bytes chunk = frameChunk(concat(
      {hex(kHeadPart), opPart("01 01 62", {{1, hex("7F 01")}, {1, hex("7F 00")}, {2, hex("7E 05 06")},
                                        {21, hex("02 01 6B")}, {52, hex("02")},
                                        {66, hex("02 03")}, {86, hex("02 00")},
                                        {112, hex("02 00")}})}));
  // Equal ids are allowed; only a descending id is refused. The two columns with id 1 supply actor
  // 1 for the first op and actor 0 for the second, and the counters 5 and 6 come from the single
  // column 2.
  CodecDecoded d = decodeChunk(chunk);
  ASSERT_TRUE(d.ops.has_value());
  ASSERT_EQ(d.ops->ops.size(), 2u);
  EXPECT_EQ(d.ops->ops[0].obj, (ObjId{5, 1}));
  EXPECT_EQ(d.ops->ops[1].obj, (ObjId{6, 0}));
  EXPECT_EQ(d.ops->ops[1].action, OpAction{DeleteAction{}});
}

struct AcceptCase {
  const char* name;
  Columns cols;
  std::string actors;
  // The complete decoded op list. References use local actor numbers, where 0 is the author and 1
  // the first listed actor.
  std::vector<ChangeOp> ops;
};

TEST(CrdtChangeCodec, DecoderAcceptsTheEdgeForms) {
  const Key k{std::string("k")};
  const OpAction set5{SetAction{uint64_t{5}}};
  // Booleans are run lengths starting with false, so "00 01" is no false and one true, which sets
  // insert. Pred counters are stored as differences: 05 01 01 reads as 5, 6, 7. With pred counts 2
  // and 1, the first op consumes 5 and 6 and keeps 5, and the second gets 7. Metadata A3 01 is
  // 163, ten bytes of type 3, and those bytes hold 2^64 - 1, which becomes -1 as a signed
  // increment.
  const std::vector<AcceptCase> cases = {
      {"root map keys omit object and element columns", codecBaseColumns(), "00",
       {{0, k, kRootObj, set5, false, std::nullopt}}},
      {"head of a list", codecWith({{19, "7F 00"}, {52, "00 01"}}, {21}), "00",
       {{0, Key{kListHead}, kRootObj, set5, true, std::nullopt}}},
      {"element with counter 0", codecWith({{17, "7F 01"}, {19, "7F 00"}}, {21}), "01 01 62",
       {{0, Key{ElemId{0, 1}}, kRootObj, set5, false, std::nullopt}}},
      {"object actor m", codecWith({{1, "7F 01"}, {2, "7F 05"}}), "01 01 62",
       {{0, k, ObjId{5, 1}, set5, false, std::nullopt}}},
      {"object counter 0 without actor is the root", codecWith({{2, "7F 00"}}), "00",
       {{0, k, kRootObj, set5, false, std::nullopt}}},
      {"explicit counter", codecWith({{131, "7F 07"}}), "00",
       {{7, k, kRootObj, set5, false, std::nullopt}}},
      {"pred count 0 takes no pred",
       codecWith({{21, "02 01 6B"}, {52, "02"}, {66, "02 03"}, {86, "02 00"}, {112, "7E 00 01"},
                  {113, "7F 00"}, {115, "7F 09"}},
                 {87}),
       "00",
       {{0, k, kRootObj, OpAction{DeleteAction{}}, false, std::nullopt},
        {0, k, kRootObj, OpAction{DeleteAction{}}, false, OpId{9, 0}}}},
      // A pred count of 2 consumes both of its entries; the next op reads its own.
      {"pred count 2",
       codecWith({{21, "02 01 6B"}, {52, "02"}, {66, "02 05"}, {86, "02 14"}, {87, "01 02"},
                  {112, "7E 02 01"}, {113, "03 00"}, {115, "7D 05 01 01"}}),
       "00",
       {{0, k, kRootObj, OpAction{IncrementAction{1}}, false, OpId{5, 0}},
        {0, k, kRootObj, OpAction{IncrementAction{2}}, false, OpId{7, 0}}}},
      {"increment of a uint read as signed", codecWith({{66, "7F 05"}, {86, "7F A3 01"},
                                                        {87, "FF FF FF FF FF FF FF FF FF 01"}}),
       "00", {{0, k, kRootObj, OpAction{IncrementAction{-1}}, false, std::nullopt}}},
      {"bytes after the last column", codecWith({{87, "05 EE EE"}}), "00",
       {{0, k, kRootObj, set5, false, std::nullopt}}},
  };
  for (const AcceptCase& c : cases) {
    LogRecorder logs;
    CodecDecoded d = decodeChunk(codecChunk(c.cols, c.actors));
    ASSERT_TRUE(d.ops.has_value()) << c.name;
    EXPECT_EQ(d.ops->ops, c.ops) << c.name;
    // These forms are valid input, so decoding them must not log anything.
    EXPECT_TRUE(logs.lines.empty()) << c.name;
  }
}

TEST(CrdtChangeCodec, MessageIsSkippedWhateverItsLength) {
  const Bytes ops = opPart("00", {{21, hex("7F 01 6B")}, {52, hex("01")}, {66, hex("7F 03")},
                                  {86, hex("7F 00")}, {112, hex("7F 00")}});
  // 81 01 is 129 in LEB128, the number of message bytes appended next.
  Bytes head = hex("00 01 41 01 01 00 81 01");
  head.insert(head.end(), 129, 'm');
  CodecDecoded d = decodeChunk(frameChunk(concat({head, ops})));
  ASSERT_TRUE(d.ops.has_value());
  // The chunk header is 11 bytes here, not 10, because a body of 128 bytes or more needs a second
  // length byte. With a head of 8 + 129 = 137 bytes the ops start at 148.
  EXPECT_EQ(d.change->opsOffset, 11u + head.size());
  EXPECT_EQ(d.ops->ops.size(), 1u);
}

// ---- oversized fields and truncation ------------------------------------------

TEST(CrdtChangeCodec, LengthAndCountFieldsPastTheInputAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    // Tells which stage must refuse the body: true for decodeChangeHeader, false for decodeChange
    // after the change header has been accepted.
    bool headerFails;
  };
  // Each body declares more than it holds. A count of 2^60 deps at 32 bytes each makes 2^65 bytes,
  // which wraps to 0 in 64-bit arithmetic, so a bound check that multiplies would let it through.
  // The last case declares a column of 1000000000 bytes with three present.
  const Case cases[] = {
      {"dep count", "05 00 00", true},
      {"dep count 2^60", "80 80 80 80 80 80 80 80 10", true},
      {"actor length", "00 C8 01 41", true},
      {"message length", "00 01 41 01 01 00 C8 01", true},
      {"truncated time", "00 01 41 01 01 80", true},
      {"other-actor count", "00 01 41 01 01 00 00 E8 07", false},
      {"other-actor count 2^63", "00 01 41 01 01 00 00 80 80 80 80 80 80 80 80 80 01", false},
      {"actor length in list", "00 01 41 01 01 00 00 01 09 41", false},
      {"column count", "00 01 41 01 01 00 00 00 E8 07 01 00", false},
      {"column length", "00 01 41 01 01 00 00 00 01 15 80 94 EB DC 03 7F 01 6B", false},
  };
  for (const Case& c : cases) {
    LogRecorder logs;
    Bytes chunk = frameChunk(hex(c.body));
    // Taken before the move so that the check below can tell whether the bytes were consumed.
    const size_t size = chunk.size();
    std::optional<ChunkHeader> header = readChunkHeader(chunk.data(), chunk.size());
    ASSERT_TRUE(header.has_value()) << c.name;
    std::optional<Change> change = decodeChangeHeader(std::move(chunk), *header);
    if (c.headerFails) {
      EXPECT_FALSE(change.has_value()) << c.name;
      // Reading chunk after std::move is deliberate: decodeChangeHeader takes over the bytes only
      // when it succeeds, and a refusal must leave the caller's buffer whole.
      EXPECT_EQ(chunk.size(), size) << c.name << ": bytes left with the caller";
      continue;
    }
    ASSERT_TRUE(change.has_value()) << c.name;
    EXPECT_FALSE(decodeChange(*change).has_value()) << c.name;
  }
}

TEST(CrdtChangeCodec, OpLimitIsASetting) {
  // 5 repeated Deletes on key "k".
  Columns cols = {{21, "05 01 6B"}, {52, "05"}, {66, "05 03"}, {86, "05 00"}, {112, "05 00"}};
  Bytes chunk = codecChunk(cols);
  CodecSettings tight;
  // Five ops are refused at a limit of 4 and accepted at 5, so the limit is inclusive.
  tight.maxOpsPerChange = 4;
  EXPECT_FALSE(decodeChunk(chunk, tight).ops.has_value());
  tight.maxOpsPerChange = 5;
  CodecDecoded d = decodeChunk(chunk, tight);
  ASSERT_TRUE(d.ops.has_value());
  EXPECT_EQ(d.ops->ops.size(), 5u);
}

TEST(CrdtChangeCodec, HeaderThatDoesNotDescribeTheBytesIsRefused) {
  Bytes chunk = codecChunk(codecBaseColumns());
  std::optional<ChunkHeader> header = readChunkHeader(chunk.data(), chunk.size());
  ASSERT_TRUE(header.has_value());
  ChunkHeader lying = *header;
  // The declared body now ends one byte past the chunk. Passing Bytes(chunk) hands over a copy, so
  // the original stays intact for the checks that follow.
  lying.bodyLength += 1;
  EXPECT_FALSE(decodeChangeHeader(Bytes(chunk), lying).has_value());
  lying = *header;
  // A header longer than the chunk is a separate case: subtracting it from the chunk size would
  // wrap to a huge unsigned value instead of going negative.
  lying.headerLength = chunk.size() + 1;
  EXPECT_FALSE(decodeChangeHeader(Bytes(chunk), lying).has_value());
  // Trailing bytes are cut off: the change holds exactly its chunk.
  Bytes longer = chunk;
  longer.push_back(0xEE);
  std::optional<Change> change = decodeChangeHeader(std::move(longer), *header);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->bytes, chunk);
}

// ---- seeded random changes ---------------------------------------------------------

struct CodecRandom {
  explicit CodecRandom(uint64_t seed) : rng(seed) {}
  // Gives 0 to n - 1, so n must not be zero.
  uint64_t below(uint64_t n) { return rng() % n; }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  std::string text(size_t maxLen, size_t minLen = 0) {
    // The length runs from minLen to maxLen, both included. maxLen must not be smaller than
    // minLen, or the unsigned subtraction wraps.
    std::string s(minLen + below(maxLen - minLen + 1), '\0');
    // Mostly four letters, which makes equal neighbouring strings likely, mixed with arbitrary
    // bytes, so the text need not be valid UTF-8.
    for (char& ch : s) ch = static_cast<char>(chance(80) ? 'a' + below(4) : below(256));
    return s;
  }
  ScalarValue scalar() {
    switch (below(8)) {
      case 0:
        return static_cast<int64_t>(chance(50) ? rng() : below(200)) - (chance(50) ? 100 : 0);
      case 1:
        return chance(50) ? rng() : below(300);
      case 2:
        // Eighths have an exact binary form and NaN cannot occur, so values can be compared with
        // == after a round trip.
        return static_cast<double>(static_cast<int64_t>(rng() % 100000)) / 8.0;
      case 3:
        return chance(50);
      case 4:
        return text(12);
      case 5: {
        const int64_t s = static_cast<int64_t>(below(1000)) - 500;
        return CounterValue{s, s};
      }
      case 6:
        return NullValue{};
      default:
        return CharValue{static_cast<uint8_t>(below(256))};
    }
  }
  std::mt19937_64 rng;
};

struct RandomChangeInput {
  uint64_t seq;
  uint64_t startOp;
  int64_t time;
  // Also decides whether the op ids may have gaps.
  bool explicitCounters;
  std::vector<PendingOp> ops;
  std::vector<ChangeHash> deps;
};

RandomChangeInput randomChange(CodecRandom& r, uint64_t actorCount) {
  RandomChangeInput in;
  in.seq = 1 + r.below(50);
  in.startOp = 1 + r.below(r.chance(10) ? UINT32_MAX : 5000);
  // Shifting by 0 to 63 bits spreads the times over all magnitudes while keeping the sign, so
  // short and long LEB128 forms both occur.
  in.time = static_cast<int64_t>(r.rng()) >> r.below(64);
  in.explicitCounters = r.chance(30);
  in.deps.resize(r.below(4));
  for (ChangeHash& d : in.deps) {
    for (uint8_t& byte : d) byte = static_cast<uint8_t>(r.below(256));
  }
  const uint64_t n = r.chance(10) ? 0 : 1 + r.below(r.chance(20) ? 300 : 20);
  uint64_t counter = in.startOp;
  for (uint64_t i = 0; i < n; ++i) {
    PendingOp p;
    // Runs of ops on one object and key, as typing and puts make them.
    if (i > 0 && r.chance(50)) {
      // Copies the entire previous op, though only the object and key are meant to stay. The id,
      // action, insert flag and ref must therefore all be set again below.
      p = in.ops.back();
    } else {
      // Made-up objects and elements have counters from 1 up, so they cannot be mistaken for the
      // root or the list head.
      p.obj = r.chance(40) ? kRootObj : ObjId{1 + r.below(1000), r.below(actorCount)};
      if (r.chance(50)) {
        p.op.key = r.text(6);
      } else {
        p.op.key = r.chance(20) ? kListHead : ElemId{1 + r.below(1000), r.below(actorCount)};
      }
    }
    // Without explicit counters the decoder rebuilds ids from the position, so they must be
    // startOp + i. With them, gaps of up to 2 are allowed: from a start of 10 the ids might be 11,
    // 12 and 15. Setting counter to the last id plus one keeps them strictly increasing.
    p.op.id = OpId{in.explicitCounters ? counter + r.below(3) : in.startOp + i, 0};
    counter = p.op.id.counter + 1;
    switch (r.below(6)) {
      case 0:
        p.op.action = DeleteAction{};
        break;
      case 1:
        p.op.action = MakeAction{r.chance(50) ? kObjMap : kObjList};
        break;
      case 2:
      case 3:
        p.op.action = SetAction{r.scalar()};
        break;
      case 4:
        p.op.action = TextRunAction{r.text(8, 1)};
        break;
      default:
        p.op.action =
            IncrementAction{static_cast<int64_t>(r.chance(20) ? r.rng() : r.below(20)) - 10};
        break;
    }
    p.op.insert = r.chance(30);
    // Clears a ref that may have been copied from the previous op, since most ops should have
    // none.
    p.op.ref = std::nullopt;
    if (r.chance(40)) {
      p.op.ref = OpId{r.chance(10) ? 0 : 1 + r.below(2000), r.below(actorCount)};
    }
    in.ops.push_back(std::move(p));
  }
  return in;
}

// The document form of a decoded op, as a document would rebuild it.
PendingOp codecToDocument(const ChangeOp& op, size_t position, const Change& change,
                          const std::vector<uint64_t>& localToDocument) {
  // Swaps a local actor number for its cache index and keeps the counter. The actor must be below
  // the size of localToDocument, which holds the author and each listed actor.
  auto doc = [&](OpId id) { return OpId{id.counter, localToDocument[id.actor]}; };
  PendingOp p;
  p.obj = op.obj == kRootObj ? kRootObj : doc(op.obj);
  // A decoded counter of 0 means none was stored, so the id follows from the position: start op 7
  // and position 2 give 9. Actor 0 is the author.
  p.op.id = OpId{op.idCounter != 0 ? op.idCounter : change.startOp + position, 0};
  p.op.action = op.action;
  if (const ElemId* e = std::get_if<ElemId>(&op.key)) {
    p.op.key = *e == kListHead ? kListHead : doc(*e);
  } else {
    p.op.key = op.key;
  }
  p.op.insert = op.insert;
  // The encoder drops the actor of a ref with counter 0, so there is nothing to translate and the
  // ref becomes {0, 0}.
  if (op.pred) p.op.ref = op.pred->counter == 0 ? OpId{0, 0} : doc(*op.pred);
  return p;
}

TEST(CrdtChangeCodec, SeededRandomChangesRoundTripByteForByte) {
  IndexedCache actors;
  // The first name is the author. The rest are out of byte order and include a prefix pair (x and
  // xa), control bytes and an empty name, so local numbers and cache indexes differ.
  const std::vector<std::string> names = {"me", "x", "\x01\x02", "actor-four", "xa", ""};
  for (const auto& name : names) actors.lookupOrInsert(name);
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    CodecRandom r(seed);
    RandomChangeInput in = randomChange(r, names.size());
    Change first = encodeChange(ChangeBuilder(0, in.seq, in.startOp, in.time, in.ops, in.deps,
                                              actors, in.explicitCounters));

    CodecDecoded d = decodeChunk(first.bytes);
    ASSERT_TRUE(d.change.has_value()) << seed;
    ASSERT_TRUE(d.ops.has_value()) << seed;
    EXPECT_EQ(d.change->header, first.header) << seed;
    EXPECT_EQ(d.change->opsOffset, first.opsOffset) << seed;
    EXPECT_EQ(d.change->deps, in.deps) << seed;
    EXPECT_EQ(d.change->time, in.time) << seed;
    EXPECT_EQ(d.change->seq, in.seq) << seed;

    // Position 0 is the author, followed by the other actors in the order the change lists them.
    // Each name is already in the cache, so the lookup returns its index and adds nothing.
    std::vector<uint64_t> localToDocument = {0};
    for (const ActorId& a : d.ops->otherActors) localToDocument.push_back(actors.lookupOrInsert(a));
    std::vector<PendingOp> rebuilt;
    ASSERT_EQ(d.ops->ops.size(), in.ops.size()) << seed;
    for (size_t i = 0; i < d.ops->ops.size(); ++i) {
      rebuilt.push_back(codecToDocument(d.ops->ops[i], i, *d.change, localToDocument));
      PendingOp want = in.ops[i];
      // The actor of a zero-counter ref is lost in the chunk, so the expected op has to lose it
      // too before comparing.
      if (want.op.ref && want.op.ref->counter == 0) want.op.ref = OpId{0, 0};
      ASSERT_EQ(rebuilt.back().obj, want.obj) << seed << " op " << i;
      ASSERT_EQ(rebuilt.back().op, want.op) << seed << " op " << i;
    }
    // Encodes again from decoded data, taking only the explicit counter flag from the input. Equal
    // bytes show that decoding lost nothing the encoder writes, and the hash has to match as well.
    Change second = encodeChange(ChangeBuilder(0, d.change->seq, d.change->startOp, d.change->time,
                                               rebuilt, d.change->deps, actors,
                                               in.explicitCounters));
    ASSERT_EQ(toHex(second.bytes), toHex(first.bytes)) << seed;
    ASSERT_EQ(second.hash(), first.hash()) << seed;
  }
}

TEST(CrdtChangeCodec, EveryStrictPrefixIsRefused) {
  IndexedCache actors;
  for (const char* name : {"me", "x", "y"}) actors.lookupOrInsert(name);
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    // The factor keeps these seeds away from 1 to 300, which the round-trip test uses.
    CodecRandom r(seed * 7919);
    RandomChangeInput in = randomChange(r, 3);
    Change c = encodeChange(ChangeBuilder(0, in.seq, in.startOp, in.time, in.ops, in.deps, actors,
                                          in.explicitCounters));
    const Bytes body(c.bytes.begin() + static_cast<ptrdiff_t>(c.header.headerLength),
                     c.bytes.end());
    // The original header still declares the full length, so each cut must already be noticed by
    // readChunkHeader.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      ASSERT_FALSE(readChunkHeader(c.bytes.data(), n).has_value()) << seed << " " << n;
    }
    // A shortened body, framed with a correct checksum, is refused too.
    for (size_t n = 0; n < body.size(); ++n) {
      // The new frame declares the shorter length, so the chunk header no longer gives the cut
      // away. The refusal has to come from the fields and column lengths inside the body.
      CodecDecoded d = decodeChunk(frameChunk(Bytes(body.begin(), body.begin() + n)));
      ASSERT_FALSE(d.ops.has_value()) << seed << " " << n;
    }
  }
}

TEST(CrdtChangeCodec, MutatedChunksAreRefusedOrDecoded) {
  IndexedCache actors;
  for (const char* name : {"me", "x", "y", "z"}) actors.lookupOrInsert(name);
  CodecRandom r(99);
  // Counts the chunks that decoded. Without the final check, a decoder that refused everything
  // would pass.
  int decoded = 0;
  for (int round = 0; round < 1200; ++round) {
    Bytes body;
    // Every tenth round uses up to 79 random bytes. The others flip one to four bits in a valid
    // body, which gets much deeper into the decoder.
    if (round % 10 == 0) {
      body.resize(r.below(80));
      for (uint8_t& b : body) b = static_cast<uint8_t>(r.below(256));
    } else {
      RandomChangeInput in = randomChange(r, 4);
      Change c = encodeChange(ChangeBuilder(0, in.seq, in.startOp, in.time, in.ops, in.deps,
                                            actors, in.explicitCounters));
      body.assign(c.bytes.begin() + static_cast<ptrdiff_t>(c.header.headerLength), c.bytes.end());
      const uint64_t flips = 1 + r.below(4);
      for (uint64_t f = 0; f < flips && !body.empty(); ++f) {
        body[r.below(body.size())] ^= static_cast<uint8_t>(1u << r.below(8));
      }
    }
    // Leaves out bodies of 16384 bytes or more.
    if (body.size() >= 1u << 14) continue;
    CodecDecoded d = decodeChunk(frameChunk(body));
    // A refusal is a valid outcome here; the checks below apply to what was accepted.
    if (!d.ops) continue;
    ++decoded;
    // With m other actors, the valid local numbers run from 0, the author, to m. Callers index a
    // table of m + 1 entries with them, so a larger number in an object, key or pred would read
    // past its end.
    const uint64_t m = d.ops->otherActors.size();
    for (const ChangeOp& op : d.ops->ops) {
      ASSERT_LE(op.obj.actor, m);
      if (const ElemId* e = std::get_if<ElemId>(&op.key)) {
        ASSERT_LE(e->actor, m);
      }
      if (op.pred) {
        ASSERT_LE(op.pred->actor, m);
      }
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace zorva::crdt
