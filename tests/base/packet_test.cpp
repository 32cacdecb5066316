#include "base/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/packer.h"

namespace commons {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

Bytes messageOf(const packer& pk) { return Bytes(pk.message(), pk.message() + pk.length()); }

// The body written so far: the packed message without its prefix.
Bytes bodyOf(packer& pk) {
  pk.pack();
  const uint32_t prefix = pk.length() > kMaxShortLength ? 3 : 2;
  return Bytes(pk.message() + prefix, pk.message() + pk.length());
}

// A message with one field of every type the framing knows.
struct AllFields : packet {
  static constexpr uint16_t kService = 410;
  static constexpr uint16_t kUri = 42;

  AllFields() : packet(kService, kUri) {}

  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  std::string text;
  Bytes blob;
  std::vector<uint32_t> ids;
  std::map<uint32_t, std::string> names;
  std::unordered_map<std::string, std::string> props;
  std::map<uint8_t, uint32_t> levels;
  std::vector<network::AddressTuple> servers;

  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint8(u8);
    pk.pushUint16(u16);
    pk.pushUint32(u32);
    pk.pushUint64(u64);
    pk.pushBool(flag);
    pk.pushString(text);
    pk.pushBytes(blob);
    pk.pushUint32Vector(ids);
    pk.pushMapU32(names);
    pk.pushStringMap(props);
    pk.pushMapU8U32(levels);
    pk.pushAddressTuples(servers);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    u8 = up.popUint8();
    u16 = up.popUint16();
    u32 = up.popUint32();
    u64 = up.popUint64();
    flag = up.popBool();
    text = up.popString();
    blob = up.popBytes();
    ids = up.popUint32Vector();
    names = up.popMapU32();
    props = up.popStringMap();
    levels = up.popMapU8U32();
    servers = up.popAddressTuples();
  }
  uint16_t uri() const override { return kUri; }

  bool operator==(const AllFields& o) const {
    return service() == o.service() && uri_ == o.uri_ && u8 == o.u8 && u16 == o.u16 &&
           u32 == o.u32 && u64 == o.u64 && flag == o.flag && text == o.text && blob == o.blob &&
           ids == o.ids && names == o.names && props == o.props && levels == o.levels &&
           servers == o.servers;
  }
};

AllFields sampleMessage() {
  AllFields m;
  m.u8 = 0xfe;
  m.u16 = 0xbeef;
  m.u32 = 0xdeadbeef;
  m.u64 = 0x0123456789abcdefULL;
  m.flag = true;
  m.text = std::string("h\0llo", 5);
  m.blob = {0, 1, 0xff, 0x80};
  m.ids = {1, 0xffffffff, 7};
  m.names = {{3, "three"}, {1, ""}, {0xffffffff, "max"}};
  m.props = {{"k", "v"}, {"", "empty key"}};
  m.levels = {{0, 5}, {255, 0xffffffff}};
  m.servers = {{std::string("\x7f\0\0\x01", 4), 443}, {"", 0}};
  return m;
}

Bytes packed(const packet& p) {
  packer pk;
  p.pack(pk);
  return messageOf(pk);
}

// ---- writer and reader primitives --------------------------------------

TEST(PackerTest, EveryFieldTypeRoundTrips) {
  const AllFields sent = sampleMessage();
  const Bytes wire = packed(sent);

  unpacker up(wire.data(), wire.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  EXPECT_EQ(service, AllFields::kService);
  EXPECT_EQ(uri, AllFields::kUri);

  AllFields got;
  got.unmarshall(up);
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(up.remaining(), 0u);
  EXPECT_TRUE(got == sent);
}

TEST(PackerTest, EmptyValuesRoundTrip) {
  const AllFields sent;  // every string and container empty
  const Bytes wire = packed(sent);
  // Header (6) + u8 u16 u32 u64 bool (16) + seven empty lengths (14).
  EXPECT_EQ(wire.size(), 6u + 16u + 14u);
  unpacker up(wire.data(), wire.size());
  up.rewind();
  AllFields got = sampleMessage();  // every field must be overwritten
  got.unmarshall(up);
  EXPECT_TRUE(up.ok());
  EXPECT_TRUE(got == sent);
}

struct EncodingCase {
  const char* name;
  std::function<void(packer&)> write;
  Bytes bytes;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class PackerEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PackerEncodingTest, WritesLittleEndianBytes) {
  packer pk;
  GetParam().write(pk);
  EXPECT_TRUE(pk.ok());
  EXPECT_THAT(bodyOf(pk), ElementsAreArray(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, PackerEncodingTest,
    ::testing::Values(
        EncodingCase{"u8", [](packer& p) { p.pushUint8(0xab); }, {0xab}},
        EncodingCase{"u16", [](packer& p) { p.pushUint16(0x1234); }, {0x34, 0x12}},
        EncodingCase{"u32", [](packer& p) { p.pushUint32(0x01020304); }, {4, 3, 2, 1}},
        EncodingCase{"u64",
                     [](packer& p) { p.pushUint64(0x0102030405060708ULL); },
                     {8, 7, 6, 5, 4, 3, 2, 1}},
        EncodingCase{"boolTrue", [](packer& p) { p.pushBool(true); }, {1}},
        EncodingCase{"emptyString", [](packer& p) { p.pushString(""); }, {0, 0}},
        EncodingCase{"string", [](packer& p) { p.pushString("ab"); }, {2, 0, 'a', 'b'}},
        EncodingCase{"raw", [](packer& p) { p.pushRaw("ab", 2); }, {'a', 'b'}},
        EncodingCase{"mapU32Ascending",
                     [](packer& p) {
                       p.pushMapU32({{2, "b"}, {1, "a"}});
                     },
                     {2, 0, 1, 0, 0, 0, 1, 0, 'a', 2, 0, 0, 0, 1, 0, 'b'}},
        EncodingCase{"mapU8U32",
                     [](packer& p) {
                       p.pushMapU8U32({{9, 0x01020304}});
                     },
                     {1, 0, 9, 4, 3, 2, 1}},
        EncodingCase{"addressTuple",
                     [](packer& p) {
                       p.pushAddressTuples({{"\x0a\x01", 0x1f90}});
                     },
                     {1, 0, 2, 0, 0x0a, 0x01, 0x90, 0x1f}},
        EncodingCase{"lengthWithoutAdvanceThenU8",
                     [](packer& p) {
                       p.pushLength(0x1234, false);
                       p.pushUint8(0xee);  // lands where the length was written
                     },
                     {0xee}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LengthCase {
  uint32_t value;
  Bytes bytes;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << "length " << c.value; }

class LengthFormTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthFormTest, WritesAndReadsBackAtTheFormBoundaries) {
  packer pk;
  pk.pushLength(GetParam().value);
  ASSERT_TRUE(pk.ok());
  const Bytes body = bodyOf(pk);
  EXPECT_THAT(body, ElementsAreArray(GetParam().bytes));

  unpacker up(body.data(), body.size());
  EXPECT_EQ(up.popLength(), GetParam().value);
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(up.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, LengthFormTest,
                         ::testing::Values(LengthCase{0, {0x00, 0x00}},
                                           LengthCase{0x7fff, {0xff, 0x7f}},
                                           LengthCase{0x8000, {0x00, 0x80, 0x01}},
                                           LengthCase{0x8001, {0x01, 0x80, 0x01}},
                                           LengthCase{0x12345, {0x45, 0xa3, 0x02}},
                                           LengthCase{0x7fffff, {0xff, 0xff, 0xff}}));

TEST(PackerTest, AnyNonZeroByteReadsAsTrue) {
  const Bytes bytes = {0, 1, 2, 0xff};
  unpacker up(bytes.data(), bytes.size());
  EXPECT_FALSE(up.popBool());
  EXPECT_TRUE(up.popBool());
  EXPECT_TRUE(up.popBool());
  EXPECT_TRUE(up.popBool());
  EXPECT_TRUE(up.ok());
}

// ---- the message prefix ---------------------------------------------------

struct PrefixCase {
  uint32_t body;  // bytes after the prefix (service, uri and fields)
  uint32_t length;
  Bytes prefix;
};
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << "body " << c.body; }

class PackPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PackPrefixTest, CountsItselfAndSwitchesFormAtTheBoundary) {
  const PrefixCase& c = GetParam();
  packer pk;
  pk.pushUint16(7);  // service
  pk.pushUint16(9);  // uri
  Bytes fill(c.body - 4);
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 31);
  pk.pushRaw(fill.data(), fill.size());
  ASSERT_TRUE(pk.pack());
  ASSERT_EQ(pk.length(), c.length);

  const Bytes wire = messageOf(pk);
  EXPECT_THAT(Bytes(wire.begin(), wire.begin() + c.prefix.size()), ElementsAreArray(c.prefix));

  // The reader agrees with the writer on both forms.
  unpacker up(wire.data(), wire.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  EXPECT_EQ(service, 7);
  EXPECT_EQ(uri, 9);
  EXPECT_EQ(up.position(), c.prefix.size());
  up.popUint16();
  up.popUint16();
  Bytes back(fill.size());
  for (auto& b : back) b = up.popUint8();
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(up.remaining(), 0u);
  EXPECT_EQ(back, fill);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PackPrefixTest,
    ::testing::Values(PrefixCase{4, 6, {0x06, 0x00}},                     // header only
                      PrefixCase{0x7ffd, 0x7fff, {0xff, 0x7f}},           // last two-byte size
                      PrefixCase{0x7ffe, 0x8001, {0x01, 0x80, 0x01}},     // first three-byte size
                      PrefixCase{40000, 40003, {0x43, 0x9c, 0x01}},       // 40003 = 0x9c43
                      PrefixCase{0x7ffffc, 0x7fffff, {0xff, 0xff, 0xff}}  // largest message
                      ));

TEST(PackerTest, RefusesAMessageTooLongForItsPrefix) {
  packer pk;
  pk.pushUint16(1);
  pk.pushUint16(2);
  Bytes fill(kMaxLength - 3 - 4);
  pk.pushRaw(fill.data(), fill.size());
  ASSERT_TRUE(pk.ok());  // exactly the largest message
  pk.pushUint8(0);       // one byte more would not be representable
  EXPECT_FALSE(pk.ok());
  EXPECT_FALSE(pk.pack());
  EXPECT_EQ(pk.length(), 0u);
}

struct RefusedCase {
  const char* name;
  std::function<void(packer&)> write;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class PackerRefusesTest : public ::testing::TestWithParam<RefusedCase> {};

// Values beyond the length form used to be written with their top bits cut
// off, so the reader saw a different length; now the message is refused.
TEST_P(PackerRefusesTest, OversizedLengthRefusesTheMessageUntilReset) {
  packer pk;
  pk.pushUint16(1);
  pk.pushUint16(2);
  const uint32_t before = pk.position();
  GetParam().write(pk);
  EXPECT_FALSE(pk.ok());
  EXPECT_EQ(pk.position(), before);  // nothing half-written
  pk.pushUint32(5);                  // ignored
  EXPECT_EQ(pk.position(), before);
  EXPECT_FALSE(pk.pack());

  pk.reset();
  EXPECT_TRUE(pk.ok());
  pk.pushUint16(1);
  pk.pushUint16(2);
  EXPECT_TRUE(pk.pack());
  EXPECT_EQ(pk.length(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PackerRefusesTest,
    ::testing::Values(
        RefusedCase{"length", [](packer& p) { p.pushLength(kMaxLength + 1); }},
        RefusedCase{"string", [](packer& p) { p.pushString(std::string(kMaxLength + 1, 'x')); }},
        RefusedCase{"bytesThatFitTheFormButNotTheMessage",
                    [](packer& p) { p.pushBytes(Bytes(kMaxLength - 4)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackerTest, ResetAfterALongMessageFramesTheNextOneAfresh) {
  packer pk;
  AllFields big = sampleMessage();
  big.text.assign(50000, 'z');
  big.pack(pk);
  ASSERT_GT(pk.length(), kMaxShortLength);

  pk.reset();
  const AllFields small = sampleMessage();
  small.pack(pk);
  EXPECT_EQ(messageOf(pk), packed(small));
}

TEST(PackerTest, PackingTwiceAfterMorePushesReframes) {
  packer pk;
  pk.pushUint16(1);
  pk.pushUint16(2);
  pk.pack();
  pk.pushUint8(3);
  pk.pack();
  EXPECT_THAT(messageOf(pk), ElementsAreArray(Bytes{7, 0, 1, 0, 2, 0, 3}));
}

// The write position is a pointer into the buffer: a move hands both to the
// target, and the source must not keep writing into the buffer it gave away.
TEST(PackerTest, MoveHandsTheMessageOverAndTheSourceStartsOverEmpty) {
  packer source;
  source.pushUint16(1);
  source.pushUint16(2);
  source.pushUint8(3);
  packer target(std::move(source));
  target.pushUint8(4);
  ASSERT_TRUE(target.pack());
  EXPECT_THAT(messageOf(target), ElementsAreArray(Bytes{8, 0, 1, 0, 2, 0, 3, 4}));

  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from packer is usable
  EXPECT_EQ(source.position(), packer::kPrefixRoom);
  source.pushUint16(5);
  source.pushUint16(6);
  ASSERT_TRUE(source.pack());
  EXPECT_THAT(messageOf(source), ElementsAreArray(Bytes{6, 0, 5, 0, 6, 0}));
  EXPECT_THAT(messageOf(target), ElementsAreArray(Bytes{8, 0, 1, 0, 2, 0, 3, 4}));

  packer assigned;
  assigned.pushUint32(9);
  assigned = std::move(target);
  assigned.pushUint8(5);
  ASSERT_TRUE(assigned.pack());
  EXPECT_THAT(messageOf(assigned), ElementsAreArray(Bytes{9, 0, 1, 0, 2, 0, 3, 4, 5}));
  // NOLINTNEXTLINE(bugprone-use-after-move)
  target.reset();
  ASSERT_TRUE(target.pack());
  EXPECT_EQ(target.length(), 2u);  // an empty body behind its prefix
}

// ---- short reads -------------------------------------------------------------

struct ShortReadCase {
  const char* name;
  Bytes bytes;
  // Performs the read; true when it yielded zero or empty.
  std::function<bool(unpacker&)> readYieldsNothing;
};
void PrintTo(const ShortReadCase& c, std::ostream* os) { *os << c.name; }

class ShortReadTest : public ::testing::TestWithParam<ShortReadCase> {};

TEST_P(ShortReadTest, ClearsOkYieldsNothingAndStaysPut) {
  const Bytes& bytes = GetParam().bytes;
  unpacker up(bytes.data(), bytes.size());
  EXPECT_TRUE(GetParam().readYieldsNothing(up));
  EXPECT_FALSE(up.ok());
  EXPECT_EQ(up.position(), 0u);
  // Once cleared, the flag stays cleared: even a read that would fit fails.
  EXPECT_EQ(up.popUint8(), 0);
  EXPECT_EQ(up.position(), 0u);
  EXPECT_FALSE(up.ok());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ShortReadTest,
    ::testing::Values(
        ShortReadCase{"u8", {}, [](unpacker& u) { return u.popUint8() == 0; }},
        ShortReadCase{"u16", {1}, [](unpacker& u) { return u.popUint16() == 0; }},
        ShortReadCase{"u32", {1, 2, 3}, [](unpacker& u) { return u.popUint32() == 0; }},
        ShortReadCase{"u64", {1, 2, 3, 4, 5, 6, 7}, [](unpacker& u) { return u.popUint64() == 0; }},
        ShortReadCase{"bool", {}, [](unpacker& u) { return !u.popBool(); }},
        ShortReadCase{"length", {5}, [](unpacker& u) { return u.popLength() == 0; }},
        ShortReadCase{
            "threeByteLength", {0x01, 0x80}, [](unpacker& u) { return u.popLength() == 0; }},
        ShortReadCase{"string",
                      {5, 0, 'a', 'b', 'c', 'd'},
                      [](unpacker& u) { return u.popString().empty(); }},
        ShortReadCase{"bytes", {3, 0, 1, 2}, [](unpacker& u) { return u.popBytes().empty(); }},
        ShortReadCase{"bytesView", {3, 0, 1, 2}, [](unpacker& u) { return u.popBytesView().empty(); }},
        ShortReadCase{"bytesViewLongLength",
                      {0xff, 0xff, 0xff, 1},
                      [](unpacker& u) { return u.popBytesView().empty(); }},
        ShortReadCase{"stringWithLongLength",
                      {0xff, 0xff, 0xff, 'a'},
                      [](unpacker& u) { return u.popString().empty(); }},
        ShortReadCase{"u32VectorHugeCount",
                      {0xff, 0xff, 0xff, 1, 2, 3, 4},
                      [](unpacker& u) { return u.popUint32Vector().empty(); }},
        ShortReadCase{"u32VectorOneShort",
                      {2, 0, 1, 2, 3, 4, 5, 6, 7},
                      [](unpacker& u) { return u.popUint32Vector().empty(); }},
        ShortReadCase{"mapU32HugeCount",
                      {0xff, 0x7f, 1, 0, 0, 0, 0, 0},
                      [](unpacker& u) { return u.popMapU32().empty(); }},
        ShortReadCase{"stringMapHugeCount",
                      {0xff, 0xff, 0xff, 0, 0, 0, 0},
                      [](unpacker& u) { return u.popStringMap().empty(); }},
        ShortReadCase{"mapU8U32HugeCount",
                      {0x10, 0, 1, 1, 0, 0, 0},
                      [](unpacker& u) { return u.popMapU8U32().empty(); }},
        ShortReadCase{"addressTuplesHugeCount",
                      {0xff, 0xff, 0xff, 0, 0, 0, 0},
                      [](unpacker& u) { return u.popAddressTuples().empty(); }},
        // The count fits, an element does not: the position still goes back
        // to the start of the container.
        ShortReadCase{"mapU32ElementCut",
                      {2, 0, 1, 0, 0, 0, 9, 0, 'a', 'b', 'c', 'd', 'e', 'f'},
                      [](unpacker& u) { return u.popMapU32().empty(); }},
        ShortReadCase{"stringMapElementCut",
                      {1, 0, 5, 0, 'a', 'b'},
                      [](unpacker& u) { return u.popStringMap().empty(); }},
        ShortReadCase{"addressTuplesElementCut",
                      {1, 0, 9, 0, 'a', 'b'},
                      [](unpacker& u) { return u.popAddressTuples().empty(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnpackerTest, OversizedCountIsRefusedBeforeAllocating) {
  // Largest count the form can carry, followed by a few bytes only.
  const Bytes bytes = {0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  {
    unpacker up(bytes.data(), bytes.size());
    const std::vector<uint32_t> v = up.popUint32Vector();
    EXPECT_FALSE(up.ok());
    EXPECT_EQ(v.capacity(), 0u);
  }
  {
    unpacker up(bytes.data(), bytes.size());
    const auto v = up.popAddressTuples();
    EXPECT_FALSE(up.ok());
    EXPECT_EQ(v.capacity(), 0u);
  }
  {
    unpacker up(bytes.data(), bytes.size());
    const auto m = up.popStringMap();
    EXPECT_FALSE(up.ok());
    EXPECT_LT(m.bucket_count(), 64u);
  }
  {
    // Two u32 fit in the eight bytes left: a count of 2 is read, 3 is not.
    const Bytes two = {2, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    unpacker up(two.data(), two.size());
    EXPECT_THAT(up.popUint32Vector(), ElementsAreArray(std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(up.ok());
  }
}

TEST(UnpackerTest, ContainerWhoseLastElementIsCutYieldsEmpty) {
  packer pk;
  pk.pushMapU32({{1, "one"}, {2, "two"}});
  Bytes body = bodyOf(pk);
  body.pop_back();
  unpacker up(body.data(), body.size());
  EXPECT_TRUE(up.popMapU32().empty());
  EXPECT_FALSE(up.ok());
}

TEST(UnpackerTest, U32WithThreeBytesLeftThenU8YieldsZeros) {
  const Bytes bytes = {9, 1, 2, 3};
  unpacker up(bytes.data(), bytes.size());
  EXPECT_EQ(up.popUint8(), 9);
  EXPECT_EQ(up.popUint32(), 0u);
  EXPECT_FALSE(up.ok());
  EXPECT_EQ(up.popUint8(), 0);  // a byte remains, but the reader has failed
  EXPECT_EQ(up.position(), 1u);
}

struct DuplicateKeyCase {
  const char* name;
  std::function<void(packer&)> writeTwoEntriesWithOneKey;
  std::function<void(unpacker&)> expectFirstKept;
};
void PrintTo(const DuplicateKeyCase& c, std::ostream* os) { *os << c.name; }

class DuplicateKeyTest : public ::testing::TestWithParam<DuplicateKeyCase> {};

TEST_P(DuplicateKeyTest, FirstOccurrenceWins) {
  packer pk;
  GetParam().writeTwoEntriesWithOneKey(pk);
  const Bytes body = bodyOf(pk);
  unpacker up(body.data(), body.size());
  GetParam().expectFirstKept(up);
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(up.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, DuplicateKeyTest,
    ::testing::Values(
        DuplicateKeyCase{
            "mapU32",
            [](packer& p) {
              p.pushLength(2);
              p.pushUint32(1);
              p.pushString("first");
              p.pushUint32(1);
              p.pushString("second");
            },
            [](unpacker& u) {
              EXPECT_EQ(u.popMapU32(), (std::map<uint32_t, std::string>{{1, "first"}}));
            }},
        DuplicateKeyCase{"stringMap",
                         [](packer& p) {
                           p.pushLength(2);
                           p.pushString("k");
                           p.pushString("first");
                           p.pushString("k");
                           p.pushString("second");
                         },
                         [](unpacker& u) {
                           EXPECT_EQ(
                               u.popStringMap(),
                               (std::unordered_map<std::string, std::string>{{"k", "first"}}));
                         }},
        DuplicateKeyCase{"mapU8U32",
                         [](packer& p) {
                           p.pushLength(2);
                           p.pushUint8(4);
                           p.pushUint32(10);
                           p.pushUint8(4);
                           p.pushUint32(20);
                         },
                         [](unpacker& u) {
                           EXPECT_EQ(u.popMapU8U32(), (std::map<uint8_t, uint32_t>{{4, 10}}));
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnpackerTest, CopiedBytesOutliveTheirSource) {
  auto source = std::make_unique<Bytes>(Bytes{4, 0, 'a', 'b', 'c', 'd'});
  unpacker up(source->data(), source->size(), /*copy=*/true);
  (*source)[2] = 'X';
  source.reset();
  EXPECT_EQ(up.popString(), "abcd");
  EXPECT_TRUE(up.ok());
}

// A view reads the same bytes as a copy would, in place: it points into the
// unpacker's bytes and the next read starts after it.
TEST(UnpackerTest, BytesViewPointsIntoTheFrameAndAdvances) {
  const Bytes bytes{3, 0, 'x', 'y', 'z', 0, 0, 7};
  unpacker up(bytes.data(), bytes.size());
  const std::span<const uint8_t> view = up.popBytesView();
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(3u, view.size());
  EXPECT_EQ(bytes.data() + 2, view.data());
  EXPECT_EQ(0, std::memcmp("xyz", view.data(), 3));
  EXPECT_EQ(0u, up.popBytesView().size());  // an empty byte string
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(7, up.popUint8());
  EXPECT_EQ(0u, up.remaining());
}

TEST(UnpackerTest, RewindSkipsEitherPrefixButKeepsTheOkFlag) {
  for (uint32_t body : {4u, 0x8000u}) {
    packer pk;
    pk.pushUint16(1);
    pk.pushUint16(2);
    Bytes fill(body - 4);
    pk.pushRaw(fill.data(), fill.size());
    pk.pack();
    const Bytes wire = messageOf(pk);
    unpacker up(wire.data(), wire.size());
    up.rewind();
    EXPECT_EQ(up.position(), body >= 0x7ffe ? 3u : 2u);
    EXPECT_EQ(up.popUint16(), 1);
    up.popUint64();
    up.popUint64();  // past the end for the short message only
    up.rewind();
    EXPECT_EQ(up.ok(), body > 4);
  }
}

// ---- readHeader ------------------------------------------------------------

struct HeaderCase {
  const char* name;
  Bytes bytes;
  bool ok;
  uint16_t service;
  uint16_t uri;
  uint32_t positionAfter;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ReadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, AcceptsOnlyACompleteHeader) {
  const HeaderCase& c = GetParam();
  unpacker up(c.bytes.data(), c.bytes.size());
  uint16_t service = 0xaaaa, uri = 0xbbbb;
  EXPECT_EQ(up.readHeader(service, uri), c.ok);
  if (c.ok) {
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(uri, c.uri);
  } else {
    EXPECT_EQ(service, 0xaaaa);
    EXPECT_EQ(uri, 0xbbbb);
  }
  EXPECT_EQ(up.position(), c.positionAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReadHeaderTest,
    ::testing::Values(HeaderCase{"headerOnly", {6, 0, 1, 0, 2, 0}, true, 1, 2, 2},
                      HeaderCase{"followedByMoreBytes", {6, 0, 1, 0, 2, 0, 6, 0}, true, 1, 2, 2},
                      HeaderCase{"lengthBeyondTheBytes", {8, 0, 1, 0, 2, 0}, false, 0, 0, 0},
                      HeaderCase{"fiveBytes", {5, 0, 1, 0, 2}, false, 0, 0, 0},
                      HeaderCase{"lengthShorterThanHeader", {4, 0, 1, 0, 2, 0}, false, 0, 0, 0},
                      HeaderCase{
                          "threeBytePrefixCut", {0x01, 0x80, 0x01, 1, 0, 2, 0}, false, 0, 0, 0},
                      HeaderCase{"threeBytePrefixTooShortForHeader", {0x01, 0x80}, false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- UriHandlerTable -------------------------------------------------------

struct Ping : packet {
  static constexpr uint16_t kUri = 7;
  Ping() : packet(5, kUri) {}
  uint32_t seq = 0;
  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint32(seq);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    seq = up.popUint32();
  }
};

struct Call {
  uint16_t uri;
  uint32_t seq;
  void* context;
  bool flag;
};

class UriHandlerTableTest : public ::testing::Test {
 protected:
  // Dispatches the packed message as a transport would: header first, then
  // the table with the unpacker just after the prefix.
  bool deliver(const Bytes& wire, void* context = nullptr, bool flag = false) {
    unpacker up(wire.data(), wire.size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri)) return false;
    return table_.dispatch(context, up, service, uri, flag);
  }

  UriHandlerTable table_;
  std::vector<Call> calls_;
};

TEST_F(UriHandlerTableTest, DispatchesByUriWithContextAndFlagUnchanged) {
  table_.registerHandler(Ping::kUri, makePacket<Ping>, [this](packet& m, void* ctx, bool flag) {
    calls_.push_back({m.uri(), static_cast<Ping&>(m).seq, ctx, flag});
  });
  table_.registerHandler(AllFields::kUri, makePacket<AllFields>,
                         [this](packet& m, void* ctx, bool flag) {
                           calls_.push_back({m.uri(), static_cast<AllFields&>(m).u32, ctx, flag});
                         });
  Ping ping;
  ping.seq = 77;
  int context = 0;
  EXPECT_TRUE(deliver(packed(ping), &context, true));
  EXPECT_TRUE(deliver(packed(sampleMessage()), nullptr, false));

  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].uri, Ping::kUri);
  EXPECT_EQ(calls_[0].seq, 77u);
  EXPECT_EQ(calls_[0].context, &context);
  EXPECT_TRUE(calls_[0].flag);
  EXPECT_EQ(calls_[1].uri, AllFields::kUri);
  EXPECT_EQ(calls_[1].seq, 0xdeadbeefu);
  EXPECT_EQ(calls_[1].context, nullptr);
  EXPECT_FALSE(calls_[1].flag);
}

TEST_F(UriHandlerTableTest, UnknownUriIsIgnored) {
  table_.registerHandler(Ping::kUri, makePacket<Ping>,
                         [this](packet&, void*, bool) { calls_.push_back({}); });
  packet other(5, Ping::kUri + 1);
  EXPECT_FALSE(deliver(packed(other)));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(UriHandlerTableTest, FirstRegistrationForAUriWins) {
  EXPECT_TRUE(table_.registerHandler(Ping::kUri, makePacket<Ping>, [this](packet&, void*, bool) {
    calls_.push_back({1, 0, nullptr, false});
  }));
  EXPECT_FALSE(
      table_.registerHandler(Ping::kUri, makePacket<AllFields>, [this](packet&, void*, bool) {
        calls_.push_back({2, 0, nullptr, false});
      }));
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_TRUE(deliver(packed(Ping())));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].uri, 1);
}

TEST_F(UriHandlerTableTest, RejectsIncompleteRegistrations) {
  EXPECT_FALSE(table_.registerHandler(1, nullptr, [](packet&, void*, bool) {}));
  EXPECT_FALSE(table_.registerHandler(1, makePacket<Ping>, nullptr));
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(UriHandlerTableTest, EveryStrictPrefixIsDroppedWithoutHandlerCall) {
  table_.registerHandler(AllFields::kUri, makePacket<AllFields>,
                         [this](packet&, void*, bool) { calls_.push_back({}); });
  const Bytes wire = packed(sampleMessage());
  for (size_t n = 0; n < wire.size(); ++n) {
    // The prefix still announces the full length; read the frame as the
    // bytes that arrived, past the header check, so the body reader is hit.
    unpacker up(wire.data(), n, /*copy=*/true);  // exact size: ASan sees overreads
    up.rewind();
    EXPECT_FALSE(table_.dispatch(nullptr, up, AllFields::kUri, false)) << n;
  }
  EXPECT_TRUE(calls_.empty());
  unpacker whole(wire.data(), wire.size());
  whole.rewind();
  EXPECT_TRUE(table_.dispatch(nullptr, whole, AllFields::kUri, false));
  EXPECT_EQ(calls_.size(), 1u);
}

TEST(UriHandlerTableLifetimeTest, HandlerMayDestroyTheTable) {
  auto table = std::make_unique<UriHandlerTable>();
  int calls = 0;
  table->registerHandler(Ping::kUri, makePacket<Ping>,
                         [&table, &calls, keep = std::make_shared<int>(1)](packet&, void*, bool) {
                           table.reset();  // destroys this very callable's owner
                           ++calls;
                           EXPECT_EQ(*keep, 1);
                         });
  const Bytes wire = packed(Ping());
  unpacker up(wire.data(), wire.size());
  up.rewind();
  UriHandlerTable* raw = table.get();
  EXPECT_TRUE(raw->dispatch(nullptr, up, Ping::kUri, false));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(table, nullptr);
}

// ---- the typed registration ----------------------------------------------

// A message read with a byte view, as a hot receiver does.
struct Chunk : packet {
  static constexpr uint16_t kUri = 9;
  Chunk() : packet(5, kUri) {}
  uint32_t seq = 0;
  std::span<const uint8_t> data;
  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint32(seq);
    pk.pushBytes(data);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    seq = up.popUint32();
    data = up.popBytesView();
  }
};

// The same layout under another uri, as the resent variants of a message are.
struct ResentChunk : Chunk {
  static constexpr uint16_t kUri = 10;
  ResentChunk() { uri_ = kUri; }
};

TEST_F(UriHandlerTableTest, TypedHandlerGetsTheDecodedMessageWithContextAndFlag) {
  struct Seen {
    uint16_t uri;
    uint32_t seq;
    Bytes data;
    const uint8_t* where;
    void* context;
    bool flag;
  };
  std::vector<Seen> seen;
  auto record = [&seen](Chunk& m, void* ctx, bool flag) {
    seen.push_back({m.uri(), m.seq, Bytes(m.data.begin(), m.data.end()), m.data.data(), ctx, flag});
  };
  ASSERT_TRUE(table_.registerTyped<Chunk>(Chunk::kUri, record));
  // A handler of the base class serves the derived message.
  ASSERT_TRUE(table_.registerTyped<ResentChunk>(ResentChunk::kUri, record));
  EXPECT_EQ(table_.size(), 2u);

  const Bytes payload = {1, 2, 3, 0xff};
  Chunk first;
  first.seq = 41;
  first.data = payload;
  ResentChunk again;
  again.seq = 42;
  const Bytes wire1 = packed(first);
  const Bytes wire2 = packed(again);
  int context = 0;
  EXPECT_TRUE(deliver(wire1, &context, true));
  EXPECT_TRUE(deliver(wire2, nullptr, false));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, Chunk::kUri);
  EXPECT_EQ(seen[0].seq, 41u);
  EXPECT_EQ(seen[0].data, payload);
  // No copy: the view pointed into the delivered frame.
  EXPECT_EQ(seen[0].where, wire1.data() + wire1.size() - payload.size());
  EXPECT_EQ(seen[0].context, &context);
  EXPECT_TRUE(seen[0].flag);
  EXPECT_EQ(seen[1].uri, ResentChunk::kUri);
  EXPECT_EQ(seen[1].seq, 42u);
  EXPECT_TRUE(seen[1].data.empty());
  EXPECT_EQ(seen[1].context, nullptr);
  EXPECT_FALSE(seen[1].flag);
}

TEST_F(UriHandlerTableTest, FirstRegistrationWinsAcrossTypedAndVirtualOnes) {
  auto typedKeep = std::make_shared<int>(0);
  auto virtualKeep = std::make_shared<int>(0);
  ASSERT_TRUE(table_.registerTyped<Chunk>(Chunk::kUri, [this, typedKeep](Chunk&, void*, bool) {
    calls_.push_back({1, 0, nullptr, false});
  }));
  EXPECT_FALSE(table_.registerHandler(Chunk::kUri, makePacket<Chunk>,
                                      [virtualKeep](packet&, void*, bool) {}));
  ASSERT_TRUE(table_.registerMessage<Ping>(Ping::kUri, [this](packet&, void*, bool) {
    calls_.push_back({2, 0, nullptr, false});
  }));
  EXPECT_FALSE(table_.registerTyped<Ping>(Ping::kUri, [this, typedKeep](Ping&, void*, bool) {
    calls_.push_back({3, 0, nullptr, false});
  }));
  // The refused handlers were released at once, the kept one is held.
  EXPECT_EQ(virtualKeep.use_count(), 1);
  EXPECT_EQ(typedKeep.use_count(), 2);
  EXPECT_EQ(table_.size(), 2u);

  EXPECT_TRUE(deliver(packed(Chunk())));
  EXPECT_TRUE(deliver(packed(Ping())));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].uri, 1);
  EXPECT_EQ(calls_[1].uri, 2);
}

TEST_F(UriHandlerTableTest, TypedRegistrationRefusesAnEmptyHandler) {
  void (*none)(Chunk&, void*, bool) = nullptr;
  EXPECT_FALSE(table_.registerTyped<Chunk>(Chunk::kUri, none));
  EXPECT_FALSE(table_.registerTyped<Chunk>(Chunk::kUri, std::function<void(Chunk&, void*, bool)>()));
  EXPECT_EQ(table_.size(), 0u);
  // The uri stays free for a real handler.
  EXPECT_TRUE(table_.registerTyped<Chunk>(Chunk::kUri, [](Chunk&, void*, bool) {}));
}

TEST_F(UriHandlerTableTest, TypedEveryStrictPrefixIsDroppedWithoutHandlerCall) {
  int handled = 0;
  table_.registerTyped<AllFields>(AllFields::kUri, [&handled](AllFields& m, void*, bool) {
    ++handled;
    EXPECT_TRUE(m == sampleMessage());
  });
  const Bytes wire = packed(sampleMessage());
  for (size_t n = 0; n < wire.size(); ++n) {
    unpacker up(wire.data(), n, /*copy=*/true);  // exact size: ASan sees overreads
    up.rewind();
    EXPECT_FALSE(table_.dispatch(nullptr, up, AllFields::kUri, false)) << n;
  }
  EXPECT_EQ(handled, 0);
  unpacker whole(wire.data(), wire.size());
  whole.rewind();
  EXPECT_TRUE(table_.dispatch(nullptr, whole, AllFields::kUri, false));
  EXPECT_EQ(handled, 1);
}

TEST(PackTypedTest, WritesWhatTheVirtualPackWrites) {
  AllFields big = sampleMessage();
  big.text.assign(40000, 'q');  // the three-byte prefix
  const Bytes payload(300, 0x5a);
  Chunk chunk;
  chunk.seq = 7;
  chunk.data = payload;
  const ResentChunk resent;
  packer pk;
  for (int round = 0; round < 2; ++round) {  // the second on a reused packer
    pk.reset();
    EXPECT_EQ(messageOf(packTyped(sampleMessage(), pk)), packed(sampleMessage()));
    pk.reset();
    EXPECT_EQ(messageOf(packTyped(big, pk)), packed(big));
    pk.reset();
    EXPECT_EQ(messageOf(packTyped(chunk, pk)), packed(chunk));
    pk.reset();
    EXPECT_EQ(messageOf(packTyped(resent, pk)), packed(resent));
  }
}

// Ending the table from a handler ends every entry, the running handler's
// own among them. The handlers that are on the stack, and what they
// captured, stay until the outermost dispatch returns; then all are freed.
TEST(UriHandlerTableLifetimeTest, TypedHandlersOnTheStackOutliveTheTableTheyEnd) {
  struct Fixture {
    std::unique_ptr<UriHandlerTable> table = std::make_unique<UriHandlerTable>();
    std::weak_ptr<int> outerAlive, innerAlive, idleAlive;
    std::vector<std::string> steps;

    bool deliver(const packet& m) {
      const Bytes wire = packed(m);
      unpacker up(wire.data(), wire.size());
      uint16_t service = 0, uri = 0;
      return up.readHeader(service, uri) && table->dispatch(nullptr, up, service, uri, false);
    }
  };
  struct Case {
    const char* name;
    bool innerEnds;  // else the outer handler ends the table after the inner returned
  };
  for (const Case c : {Case{"inner handler ends the table", true},
                       Case{"outer handler ends it after a nested dispatch", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto outerKeep = std::make_shared<int>(1);
    auto innerKeep = std::make_shared<int>(2);
    auto idleKeep = std::make_shared<int>(3);
    f.outerAlive = outerKeep;
    f.innerAlive = innerKeep;
    f.idleAlive = idleKeep;
    ASSERT_TRUE(f.table->registerTyped<Chunk>(
        Chunk::kUri, [&f, &c, keep = std::move(outerKeep)](Chunk& m, void*, bool) {
          f.steps.push_back("outer " + std::to_string(m.seq));
          Ping inner;
          inner.seq = 2;
          EXPECT_TRUE(f.deliver(inner));
          if (!c.innerEnds) f.table.reset();
          // This callable and its message are still whole.
          EXPECT_EQ(*keep, 1);
          EXPECT_EQ(m.seq, 1u);
          f.steps.push_back("outer done");
        }));
    ASSERT_TRUE(f.table->registerTyped<Ping>(
        Ping::kUri, [&f, &c, keep = std::move(innerKeep)](Ping& m, void*, bool) {
          f.steps.push_back("inner " + std::to_string(m.seq));
          if (c.innerEnds) f.table.reset();
          EXPECT_EQ(*keep, 2);
        }));
    ASSERT_TRUE(f.table->registerTyped<AllFields>(
        AllFields::kUri, [keep = std::move(idleKeep)](AllFields&, void*, bool) {}));

    Chunk outer;
    outer.seq = 1;
    UriHandlerTable* raw = f.table.get();
    const Bytes wire = packed(outer);
    unpacker up(wire.data(), wire.size());
    up.rewind();
    EXPECT_TRUE(raw->dispatch(nullptr, up, Chunk::kUri, false));
    EXPECT_EQ(f.table, nullptr);
    EXPECT_EQ(f.steps, (std::vector<std::string>{"outer 1", "inner 2", "outer done"}));
    // Freed once the outermost dispatch returned, not leaked.
    EXPECT_TRUE(f.outerAlive.expired());
    EXPECT_TRUE(f.innerAlive.expired());
    EXPECT_TRUE(f.idleAlive.expired());
  }
}

// A handler that registers more uris moves the entries: the running
// dispatch must not read its entry again.
TEST(UriHandlerTableLifetimeTest, HandlerRegisteringManyUrisKeepsRunningAndTheyDispatch) {
  UriHandlerTable table;
  std::vector<uint16_t> seen;
  ASSERT_TRUE(table.registerTyped<Chunk>(Chunk::kUri, [&](Chunk& m, void*, bool) {
    for (uint16_t uri = 100; uri < 164; ++uri) {
      table.registerHandler(uri, makePacket<packet>,
                            [&seen](packet& p, void*, bool) { seen.push_back(p.uri()); });
    }
    seen.push_back(static_cast<uint16_t>(m.seq));
  }));
  Chunk first;
  first.seq = 5;
  const Bytes wire = packed(first);
  unpacker up(wire.data(), wire.size());
  up.rewind();
  EXPECT_TRUE(table.dispatch(nullptr, up, Chunk::kUri, false));
  EXPECT_EQ(table.size(), 65u);
  for (uint16_t uri : {uint16_t{100}, uint16_t{163}}) {
    const Bytes other = packed(packet(5, uri));
    unpacker up2(other.data(), other.size());
    up2.rewind();
    EXPECT_TRUE(table.dispatch(nullptr, up2, uri, false));
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 100, 163}));
}

TEST(PacketTest, CopyKeepsServiceAndUri) {
  const packet a(12, 34);
  packet b;
  b = a;
  EXPECT_EQ(b.service(), 12);
  EXPECT_EQ(b.uri(), 34);
  EXPECT_THAT(packed(b), ElementsAreArray(Bytes{6, 0, 12, 0, 34, 0}));
}

// ---- seeded random input ----------------------------------------------------

TEST(UnpackerFuzzTest, RandomAndMutatedBytesNeverReadPastTheEnd) {
  UriHandlerTable table;
  int handled = 0;
  table.registerHandler(AllFields::kUri, makePacket<AllFields>,
                        [&handled](packet&, void*, bool) { ++handled; });
  const Bytes valid = packed(sampleMessage());
  std::mt19937 rng(20240607);
  for (int i = 0; i < 4000; ++i) {
    Bytes bytes;
    if (i % 3 == 0) {
      // Random body behind a prefix that fits and the registered uri, so
      // that the field readers see the noise.
      bytes.resize(rng() % 96);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      if (bytes.size() >= 6) {
        bytes[0] = static_cast<uint8_t>(bytes.size());
        bytes[1] = 0;
        bytes[4] = AllFields::kUri;
        bytes[5] = 0;
      }
    } else {
      bytes = valid;
      for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      if (i % 3 == 2) bytes.resize(rng() % (bytes.size() + 1));
    }
    // Exact-size heap copy so that ASan flags any read past the end.
    unpacker up(bytes.data(), bytes.size(), /*copy=*/true);
    uint16_t service = 0, uri = 0;
    if (up.readHeader(service, uri)) {
      table.dispatch(nullptr, up, service, uri, false);
    }
    ASSERT_LE(up.position(), up.size());
  }
  // The mutations leave some messages intact enough to parse.
  EXPECT_GT(handled, 0);
}

}  // namespace
}  // namespace commons
