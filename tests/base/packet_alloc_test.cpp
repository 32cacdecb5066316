// The steady path of dispatch with a reused message: no allocation once the
// first message of the uri was made; and the reused instance stays sound
// under nested dispatch and when a handler ends the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "alloc_counting.h"
#include "base/packer.h"
#include "base/packet.h"

namespace commons {
namespace {

struct AllocBlob : packet {
  static constexpr uint16_t kUri = 77;
  AllocBlob() : packet(410, kUri) {}
  uint32_t seq = 0;
  std::vector<uint8_t> payload;
  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint32(seq);
    pk.pushBytes(payload);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    seq = up.popUint32();
    up.popBytesInto(payload);
  }
};

TEST(UriHandlerTableAllocTest, ReusedMessageDispatchAllocatesNothing) {
  UriHandlerTable table;
  uint64_t received = 0;
  ASSERT_TRUE(table.registerMessage<AllocBlob>(AllocBlob::kUri, [&received](packet& m, void*, bool) {
    received += static_cast<AllocBlob&>(m).seq;
  }));
  AllocBlob out;
  out.payload.assign(100, 0x5A);
  packer pk;
  auto round = [&] {
    pk.reset();
    ++out.seq;
    out.pack(pk);
    unpacker up(pk.message(), pk.length());
    uint16_t service = 0, uri = 0;
    return up.readHeader(service, uri) && table.dispatch(nullptr, up, service, uri, false);
  };
  ASSERT_TRUE(round());  // warm-up: the instance and its payload storage
  testing_alloc::startCounting();
  bool all = true;
  for (int i = 0; i < 100; ++i) all = round() && all;
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(all);
  EXPECT_EQ(0, allocations);
  EXPECT_EQ(101u * 102u / 2u, received);
}

// The typed path: a message decoded on the stack with its bytes as a view,
// packed through the direct call. Nothing is allocated from the first message
// on, not even for the first one of its uri.
struct AllocView : packet {
  static constexpr uint16_t kUri = 78;
  AllocView() : packet(410, kUri) {}
  uint32_t seq = 0;
  std::span<const uint8_t> payload;
  void marshall(packer& pk) const override {
    packet::marshall(pk);
    pk.pushUint32(seq);
    pk.pushBytes(payload);
  }
  void unmarshall(unpacker& up) override {
    packet::unmarshall(up);
    seq = up.popUint32();
    payload = up.popBytesView();
  }
};

TEST(UriHandlerTableAllocTest, TypedPackAndDispatchAllocateNothing) {
  UriHandlerTable table;
  uint64_t received = 0;
  ASSERT_TRUE(table.registerTyped<AllocView>(AllocView::kUri, [&received](AllocView& m, void*, bool) {
    received += m.seq + m.payload.size();
  }));
  const std::vector<uint8_t> bytes(100, 0x5A);
  AllocView out;
  out.payload = bytes;
  packer pk;  // its buffer holds these messages from the start
  testing_alloc::startCounting();
  bool all = true;
  for (int i = 0; i < 100; ++i) {
    pk.reset();
    ++out.seq;
    packTyped(out, pk);
    unpacker up(pk.message(), pk.length());
    uint16_t service = 0, uri = 0;
    all = up.readHeader(service, uri) && table.dispatch(nullptr, up, service, uri, false) && all;
  }
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(all);
  EXPECT_EQ(0, allocations);
  EXPECT_EQ(100u * 101u / 2u + 100u * 100u, received);
}

// A handler that dispatches the same uri again gets a second, fresh message;
// one that ends the table still has its message.
TEST(UriHandlerTableAllocTest, NestedDispatchAndTableEndKeepTheMessage) {
  auto table = std::make_unique<UriHandlerTable>();
  AllocBlob inner;
  inner.seq = 2;
  packer inner_pk;
  inner.pack(inner_pk);
  std::vector<uint32_t> seen;
  ASSERT_TRUE(table->registerMessage<AllocBlob>(AllocBlob::kUri, [&](packet& m, void*, bool) {
    auto& blob = static_cast<AllocBlob&>(m);
    seen.push_back(blob.seq);
    if (blob.seq == 1) {
      unpacker up(inner_pk.message(), inner_pk.length());
      uint16_t service = 0, uri = 0;
      ASSERT_TRUE(up.readHeader(service, uri));
      EXPECT_TRUE(table->dispatch(nullptr, up, service, uri, false));
      seen.push_back(blob.seq);  // the outer message is untouched
      table.reset();
      seen.push_back(blob.seq);  // and outlives the table
    }
  }));
  AllocBlob outer;
  outer.seq = 1;
  packer pk;
  outer.pack(pk);
  unpacker up(pk.message(), pk.length());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  EXPECT_TRUE(table->dispatch(nullptr, up, service, uri, false));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 1, 1}), seen);
}

}  // namespace
}  // namespace commons
