// The checked-once path of message classes that opt into it: the bytes and
// the values must be those of the class's own field-by-field marshall and
// unmarshall, and a message cut anywhere must be refused without a read past
// its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/alloc_counting.h"
#include "base/packer.h"
#include "base/packet.h"

namespace commons {
namespace fixed_prefix_test {

using Bytes = std::vector<uint8_t>;

// Fixed fields only, of every width, a bool among them.
struct Receipt : packet {
  static constexpr uint16_t kUri = 201;
  Receipt() : packet(410, kUri) {}
  uint64_t instance = 0;
  uint64_t dialog = 0;
  uint32_t code = 0;
  uint16_t port = 0;
  uint8_t kind = 0;
  bool last = false;

  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint64(instance);
    pk.pushUint64(dialog);
    pk.pushUint32(code);
    pk.pushUint16(port);
    pk.pushUint8(kind);
    pk.pushBool(last);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    instance = up.popUint64();
    dialog = up.popUint64();
    code = up.popUint32();
    port = up.popUint16();
    kind = up.popUint8();
    last = up.popBool();
  }
  using FixedPrefixClass = Receipt;
  static constexpr uint32_t kFixedBytes = 8 + 8 + 4 + 2 + 1 + 1;
  void marshallFixed(wire::FixedWriter& w) const {
    w.u64(instance);
    w.u64(dialog);
    w.u32(code);
    w.u16(port);
    w.u8(kind);
    w.boolean(last);
  }
  void unmarshallFixed(wire::FixedReader& r) {
    instance = r.u64();
    dialog = r.u64();
    code = r.u32();
    port = r.u16();
    kind = r.u8();
    last = r.boolean();
  }

  bool operator==(const Receipt& o) const {
    return service() == o.service() && uri_ == o.uri_ && instance == o.instance &&
           dialog == o.dialog && code == o.code && port == o.port && kind == o.kind &&
           last == o.last;
  }
  static std::vector<Receipt> samples() {
    Receipt zero;
    Receipt full;
    full.service_ = 0xffff;  // whatever service id the sender put in
    full.instance = 0x0102030405060708ULL;
    full.dialog = UINT64_MAX;
    full.code = 0xdeadbeef;
    full.port = 0xfffe;
    full.kind = 0x80;
    full.last = true;
    return {zero, full};
  }
};

// Fixed fields, then strings, a map and one more fixed field after them.
struct Relayed : packet {
  static constexpr uint16_t kUri = 202;
  Relayed() : packet(5, kUri) {}
  uint32_t ipv4 = 0;
  uint16_t link = 0;
  std::string from;
  std::string payload;
  std::map<uint32_t, std::string> names;
  uint64_t stamp = 0;

  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint32(ipv4);
    pk.pushUint16(link);
    pk.pushString(from);
    pk.pushString(payload);
    pk.pushMapU32(names);
    pk.pushUint64(stamp);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    ipv4 = up.popUint32();
    link = up.popUint16();
    from = up.popString();
    payload = up.popString();
    names = up.popMapU32();
    stamp = up.popUint64();
  }
  using FixedPrefixClass = Relayed;
  static constexpr uint32_t kFixedBytes = 4 + 2;
  void marshallFixed(wire::FixedWriter& w) const {
    w.u32(ipv4);
    w.u16(link);
  }
  void unmarshallFixed(wire::FixedReader& r) {
    ipv4 = r.u32();
    link = r.u16();
  }
  void marshallRest(packer& pk) const {
    pk.pushString(from);
    pk.pushString(payload);
    pk.pushMapU32(names);
    pk.pushUint64(stamp);
  }
  void unmarshallRest(unpacker& up) {
    from = up.popString();
    payload = up.popString();
    names = up.popMapU32();
    stamp = up.popUint64();
  }

  bool operator==(const Relayed& o) const {
    return service() == o.service() && uri_ == o.uri_ && ipv4 == o.ipv4 && link == o.link &&
           from == o.from && payload == o.payload && names == o.names && stamp == o.stamp;
  }
  static std::vector<Relayed> samples() {
    Relayed small;
    small.ipv4 = 0x7f000001;
    small.link = 3;
    small.from = "edge";
    small.payload = std::string("a\0b", 3);
    small.names = {{1, "one"}, {0xffffffff, ""}};
    small.stamp = 0x1122334455667788ULL;
    // Over 0x7fff bytes: the three-byte message prefix and string length.
    Relayed big = small;
    big.payload.assign(40000, 'z');
    return {Relayed(), small, big};
  }
};

// No fixed field at all: the header alone is claimed at once.
struct Note : packet {
  static constexpr uint16_t kUri = 203;
  Note() : packet(7, kUri) {}
  std::string text;

  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushString(text);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    text = up.popString();
  }
  using FixedPrefixClass = Note;
  static constexpr uint32_t kFixedBytes = 0;
  void marshallFixed(wire::FixedWriter&) const {}
  void unmarshallFixed(wire::FixedReader&) {}
  void marshallRest(packer& pk) const { pk.pushString(text); }
  void unmarshallRest(unpacker& up) { text = up.popString(); }

  bool operator==(const Note& o) const {
    return service() == o.service() && uri_ == o.uri_ && text == o.text;
  }
  static std::vector<Note> samples() {
    Note hello;
    hello.text = "hello";
    return {Note(), hello};
  }
};

static_assert(FixedPrefixMessage<Receipt> && FixedPrefixMessage<Relayed> && FixedPrefixMessage<Note>);

Bytes viaVirtual(const packet& m) {
  packer pk;
  m.pack(pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

template <class T>
Bytes viaFixed(const T& m, packer& pk) {
  pk.reset();
  packTyped(m, pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

template <class T>
class FixedPrefixPathTest : public ::testing::Test {};
using Messages = ::testing::Types<Receipt, Relayed, Note>;
TYPED_TEST_SUITE(FixedPrefixPathTest, Messages);

TYPED_TEST(FixedPrefixPathTest, BothPathsWriteAndReadTheSameMessage) {
  packer reused;  // a packer reused across messages, as a sender keeps one
  for (const TypeParam& sample : TypeParam::samples()) {
    const Bytes checked = viaVirtual(sample);
    ASSERT_EQ(viaFixed(sample, reused), checked);

    // Read back by each path, into a message that held other values before.
    TypeParam byFixed = TypeParam::samples().back();
    unpacker up(checked.data(), checked.size());
    up.rewind();
    unmarshallTyped(byFixed, up);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up.remaining(), 0u);
    EXPECT_TRUE(byFixed == sample);

    TypeParam byVirtual;
    unpacker again(checked.data(), checked.size());
    again.rewind();
    static_cast<packet&>(byVirtual).unmarshall(again);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(byVirtual == byFixed);

    // And through the typed registration, which takes the same path.
    UriHandlerTable table;
    int handled = 0;
    ASSERT_TRUE(table.registerTyped<TypeParam>(TypeParam::kUri, [&](TypeParam& m, void*, bool) {
      ++handled;
      EXPECT_TRUE(m == sample);
    }));
    unpacker framed(checked.data(), checked.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    ASSERT_TRUE(framed.readHeader(service, uri));
    EXPECT_EQ(service, sample.service());
    EXPECT_TRUE(table.dispatch(nullptr, framed, service, uri, false));
    EXPECT_EQ(handled, 1);
  }
}

TYPED_TEST(FixedPrefixPathTest, EveryCutMessageIsRefused) {
  UriHandlerTable table;
  int handled = 0;
  ASSERT_TRUE(table.registerTyped<TypeParam>(TypeParam::kUri,
                                             [&handled](TypeParam&, void*, bool) { ++handled; }));
  // The second sample of each class: every field set, short enough to cut
  // at every length.
  const TypeParam sample = TypeParam::samples().at(1);
  const Bytes wire = viaVirtual(sample);
  for (size_t n = 0; n < wire.size(); ++n) {
    // Exactly n bytes of their own, so that a read past them shows under
    // the address sanitizer.
    unpacker up(wire.data(), n, /*copy=*/true);
    up.rewind();
    TypeParam m;
    unmarshallTyped(m, up);
    EXPECT_FALSE(up.ok()) << n;
    unpacker again(wire.data(), n, /*copy=*/true);
    again.rewind();
    EXPECT_FALSE(table.dispatch(nullptr, again, TypeParam::kUri, false)) << n;
  }
  EXPECT_EQ(handled, 0);
}

// Derived from a class on the checked-once path, with a field of its own
// that only its own marshall and unmarshall know.
struct StampedReceipt : Receipt {
  uint32_t stamp = 0;
  void marshall(packer& pk) const override {
    Receipt::marshall(pk);
    pk.pushUint32(stamp);
  }
  void unmarshall(unpacker& up) override {
    Receipt::unmarshall(up);
    stamp = up.popUint32();
  }
};
static_assert(!FixedPrefixMessage<StampedReceipt>, "the opt-in is not inherited");

TEST(FixedPrefixCodecTest, DerivedClassKeepsItsOwnFieldsUntilItOptsIn) {
  StampedReceipt m;
  m.code = 5;
  m.stamp = 0xabcdef01;
  packer pk;
  packTyped(m, pk);
  const Bytes wire(pk.message(), pk.message() + pk.length());
  EXPECT_EQ(wire, viaVirtual(m));
  StampedReceipt back;
  unpacker up(wire.data(), wire.size());
  up.rewind();
  unmarshallTyped(back, up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up.remaining(), 0u);
  EXPECT_EQ(back.code, 5u);
  EXPECT_EQ(back.stamp, 0xabcdef01u);
}

TEST(FixedPrefixCodecTest, ShortFixedPartIsNotReadAndLeavesThePositionAlone) {
  const Receipt full = Receipt::samples().back();
  const Bytes wire = viaVirtual(full);
  unpacker up(wire.data(), wire.size() - 1, /*copy=*/true);
  up.rewind();
  Receipt m;
  unmarshallTyped(m, up);
  EXPECT_FALSE(up.ok());
  EXPECT_EQ(up.position(), 2u);
  EXPECT_TRUE(m == Receipt());  // nothing was taken from the cut bytes
  // A failed unpacker refuses a whole message as well.
  unpacker failed(wire.data(), wire.size());
  failed.rewind();
  failed.fail();
  unmarshallTyped(m, failed);
  EXPECT_EQ(failed.position(), 2u);
  EXPECT_TRUE(m == Receipt());
}

TEST(FixedPrefixCodecTest, RefusedPackerWritesNoFixedPart) {
  const Receipt full = Receipt::samples().back();
  packer pk;
  // Room for less than the header and the fixed fields before the largest
  // message: the claim is refused, as a push that does not fit is.
  const std::vector<uint8_t> filler(kMaxLength - packer::kPrefixRoom - Receipt::kFixedBytes, 0);
  pk.pushRaw(filler.data(), filler.size());
  const uint32_t before = pk.position();
  EXPECT_FALSE(packTyped(full, pk).ok());
  EXPECT_EQ(pk.position(), before);
  EXPECT_EQ(pk.length(), 0u);
  // A packer that refused earlier stays refused until reset.
  pk.reset();
  pk.pushLength(kMaxLength + 1);
  EXPECT_FALSE(packTyped(full, pk).ok());
  pk.reset();
  EXPECT_TRUE(packTyped(full, pk).ok());
  EXPECT_EQ(Bytes(pk.message(), pk.message() + pk.length()), viaVirtual(full));
}

// A byte view and fixed fields only: nothing the message must own. Only on
// the checked-once path (no virtual marshall of its own).
struct Frame : packet {
  static constexpr uint16_t kUri = 204;
  Frame() : packet(410, kUri) {}
  uint32_t seq = 0;
  std::span<const uint8_t> data;
  using FixedPrefixClass = Frame;
  static constexpr uint32_t kFixedBytes = 4;
  void marshallFixed(wire::FixedWriter& w) const { w.u32(seq); }
  void unmarshallFixed(wire::FixedReader& r) { seq = r.u32(); }
  void marshallRest(packer& pk) const { pk.pushBytes(data); }
  void unmarshallRest(unpacker& up) { data = up.popBytesView(); }
};

TEST(FixedPrefixCodecTest, SteadyPackAndDispatchAllocateNothing) {
  UriHandlerTable table;
  uint64_t received = 0;
  ASSERT_TRUE(table.registerTyped<Frame>(Frame::kUri, [&received](Frame& m, void*, bool) {
    received += m.seq + m.data.size();
  }));
  const Bytes bytes(100, 0x5a);
  Frame out;
  out.data = bytes;
  packer pk;
  testing_alloc::startCounting();
  bool all = true;
  for (int i = 0; i < 100; ++i) {
    pk.reset();
    ++out.seq;
    packTyped(out, pk);
    unpacker up(pk.message(), pk.length());
    uint16_t service = 0;
    uint16_t uri = 0;
    all = up.readHeader(service, uri) && table.dispatch(nullptr, up, service, uri, false) && all;
  }
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(all);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(received, 100u * 101u / 2u + 100u * 100u);
}

}  // namespace fixed_prefix_test
}  // namespace commons
