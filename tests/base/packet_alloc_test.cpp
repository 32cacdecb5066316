// The steady path of dispatch with a reused message: no allocation once the
// first message of the uri was made; and the reused instance stays sound
// under nested dispatch and when a handler ends the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"

namespace {

// Counted only while a test asks; every allocation of the program passes here.
std::atomic<bool> packet_alloc_counting{false};
std::atomic<long> packet_alloc_count{0};

}  // namespace

void* operator new(std::size_t size) {
  if (packet_alloc_counting.load(std::memory_order_relaxed)) packet_alloc_count.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (packet_alloc_counting.load(std::memory_order_relaxed)) packet_alloc_count.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) {
  if (packet_alloc_counting.load(std::memory_order_relaxed)) packet_alloc_count.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (packet_alloc_counting.load(std::memory_order_relaxed)) packet_alloc_count.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
// Every plain form is replaced together, so each block is freed by the
// allocator that made it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
  packet_alloc_count = 0;
  packet_alloc_counting = true;
  bool all = true;
  for (int i = 0; i < 100; ++i) all = round() && all;
  packet_alloc_counting = false;
  EXPECT_TRUE(all);
  EXPECT_EQ(0, packet_alloc_count.load());
  EXPECT_EQ(101u * 102u / 2u, received);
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
