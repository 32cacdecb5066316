/*
 * Pins the eviction rules of the item cache and the exact bytes of persisted items, report packets
 * and acknowledgements. The cache cases insert throwaway items and read the two queues back by
 * sequence number. The byte cases compare encoded output with literals or sizes, decode it again
 * and then feed cut, lengthened or mislabelled input that must be refused. A change of field width
 * or byte order in a packet therefore fails here even if encoder and decoder still agree with each
 * other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/city_hash.h"
#include "report/report_item.h"
#include "report/report_item_cache.h"
#include "report/report_packet_header.h"

namespace zorva::report {
namespace {

// The defaults give an item with report id 0, which the cache files as normal;
// kReportIdProtectedDefault, or an id added with addProtectedId, makes it protected.
ReportItem reportCacheItem(uint32_t reportId = 0, std::string payload = "p") {
  return ReportItem::make(std::move(payload), 1700000000, 0, kReportKindEvent, 0, 0, reportId);
}

std::vector<uint64_t> reportCacheSeqs(const ReportItemCache::Queue& q) {
  std::vector<uint64_t> out;
  for (const auto& [seq, item] : q) out.push_back(seq);
  return out;
}

TEST(ReportItemCache, FullCacheEvictsTheLowestNormalSeqAndKeepsProtectedItems) {
  ReportItemCache cache(1000);
  cache.insert(0, reportCacheItem(kReportIdProtectedDefault));
  for (uint64_t seq = 1; seq < 1000; ++seq) cache.insert(seq, reportCacheItem());
  ASSERT_EQ(1000u, cache.size());

  // Seq 0 is protected, so the lowest normal seq is 1 and has to go, although 0 is lower and was
  // inserted earlier.
  cache.insert(1000, reportCacheItem());  // the 1001st
  EXPECT_EQ(1000u, cache.size());
  EXPECT_TRUE(cache.contains(0)) << "protected item evicted";
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  EXPECT_TRUE(cache.contains(1000));
  EXPECT_EQ(std::vector<uint64_t>{0}, reportCacheSeqs(cache.protectedQueue()));
  EXPECT_EQ(1000u, cache.largestSeq());
}

TEST(ReportItemCache, ProtectedQueueIsEvictedOnlyWhenNoNormalItemIsLeft) {
  ReportItemCache cache(2);
  cache.addProtectedId(9);
  cache.insert(4, reportCacheItem(9));
  cache.insert(5, reportCacheItem(kReportIdProtectedDefault));
  // Finds two protected items and no normal one, so the lower protected seq, 4, gives way; the
  // incoming item is not its own victim. Inserting 7 later finds a normal item, so 6 goes and 5
  // stays.
  cache.insert(6, reportCacheItem());
  EXPECT_EQ((std::vector<uint64_t>{5}), reportCacheSeqs(cache.protectedQueue()));
  EXPECT_EQ((std::vector<uint64_t>{6}), reportCacheSeqs(cache.normalQueue()));
  cache.insert(7, reportCacheItem());
  EXPECT_EQ((std::vector<uint64_t>{5}), reportCacheSeqs(cache.protectedQueue()));
  EXPECT_EQ((std::vector<uint64_t>{7}), reportCacheSeqs(cache.normalQueue()));
}

TEST(ReportItemCache, InsertKeepsThePresentItemAndRemoveFindsEitherQueue) {
  ReportItemCache cache(10);
  cache.insert(3, reportCacheItem(0, "first"));
  cache.insert(3, reportCacheItem(0, "second"));
  ASSERT_NE(nullptr, cache.get(3));
  EXPECT_EQ("first", cache.get(3)->payload);
  cache.insert(8, reportCacheItem(kReportIdProtectedDefault));
  cache.remove(8);
  cache.remove(3);
  cache.remove(42);
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(cache.largestSeq().has_value());
  EXPECT_EQ(nullptr, cache.get(3));
}

TEST(ReportItemCache, CapacityBelowOneIsIgnored) {
  ReportItemCache zero(0);
  // Capacity 0 is not taken over, or this insert could not leave an item behind.
  zero.insert(1, reportCacheItem());
  EXPECT_EQ(1u, zero.size());
  ReportItemCache cache(5);
  cache.setCapacity(0);
  EXPECT_EQ(5u, cache.capacity());
}

TEST(ReportItemCache, ItemHashQosAndPersistedForm) {
  const ReportItem item = ReportItem::make("payload", 1700000123, 50, kReportKindCounters, 7, 9, 3);
  // The hash covers the 7 payload bytes, with 17 as the seed.
  EXPECT_EQ(base::CityHash64WithSeed("payload", 7, 17), item.payloadHash);
  const std::string bytes = item.serialize();
  // u16 u16 u64 u64 (u16 length + 7) u32 u32 u32 u32
  ASSERT_EQ(2u + 2 + 8 + 8 + 2 + 7 + 16, bytes.size());
  // The explicit length is needed because the literal holds zero bytes, which would end a C string
  // early.
  EXPECT_EQ(std::string("\x01\x00\x07\x00", 4), bytes.substr(0, 4));
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto back = ReportItem::deserialize({p, bytes.size()});
  ASSERT_TRUE(back.has_value());
  ReportItem want = item;
  want.reportId = 0;  // not persisted
  EXPECT_EQ(want, *back);
  // Lengths 0 to 44 of the 45 bytes are tried, so a cut inside any field has to be noticed.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(ReportItem::deserialize({p, n}).has_value()) << "prefix " << n;
  }
  std::string longer = bytes + "x";
  EXPECT_FALSE(ReportItem::deserialize(
                   {reinterpret_cast<const uint8_t*>(longer.data()), longer.size()})
                   .has_value());
  // The bytes that decoded above are refused once 6 is passed, one less than the payload's 7.
  EXPECT_FALSE(ReportItem::deserialize({p, bytes.size()}, 6).has_value());

  // The pairs follow 2 * in + 1, so 50 gives 101.
  const std::pair<int32_t, uint8_t> qos[] = {{0, 1}, {5, 11}, {10, 21}, {20, 41}, {50, 101}};
  for (const auto& [in, out] : qos) EXPECT_EQ(out, reportQosByte(in)) << in;
}

TEST(ReportPacketHeader, PacketBytesOfTypes4And8) {
  ReportPacketHeader h;
  h.type = 4;
  h.qos = 11;
  h.seq = 0x01020304;
  h.sentTime = 0x0a0b0c0d;
  h.vendorId = 7;
  h.channelId = 0x00ff00ff;
  const std::string payload(100, 'z');
  // Multi-byte fields go out lowest byte first: seq 0x01020304 becomes 04 03 02 01.
  const std::string headerBytes(
      "\x04\x0b\x04\x03\x02\x01\x0d\x0c\x0b\x0a\x07\x00\x00\x00\xff\x00\xff\x00", 18);

  const std::string type4 = encodeReportPacket(h, payload);
  ASSERT_EQ(2u + 18 + 100, type4.size());
  // The prefix counts its own two bytes: 2 + 18 + 100 = 120 = 0x78.
  EXPECT_EQ(std::string("\x78\x00", 2), type4.substr(0, 2));
  EXPECT_EQ(headerBytes, type4.substr(2, 18));
  EXPECT_EQ(payload, type4.substr(20));

  h.type = 8;
  const std::string type8 = encodeReportPacket(h, payload);
  ASSERT_EQ(2u + 20 + 100, type8.size());
  EXPECT_EQ(std::string("\x7a\x00", 2), type8.substr(0, 2));
  EXPECT_EQ('\x08', type8[2]);
  // Only the type byte differs in the header, so the 17 bytes after it must match; the payload
  // length, 100 = 0x64, follows them at offset 20.
  EXPECT_EQ(headerBytes.substr(1), type8.substr(3, 17));
  EXPECT_EQ(std::string("\x64\x00", 2), type8.substr(20, 2));
  EXPECT_EQ(payload, type8.substr(22));

  // A type that states its length cannot carry more than 65535 bytes.
  EXPECT_TRUE(encodeReportPacket(h, std::string(65536, 'a')).empty());
}

TEST(ReportPacketHeader, AcknowledgementReaderTakesExactlyTheEchoedHeader) {
  ReportPacketHeader h;
  h.type = 8;
  h.qos = 101;
  h.seq = 4000000000u;
  h.sentTime = 1700000000;
  h.vendorId = 1;
  h.channelId = 2;
  const std::string packet = encodeReportPacket(h, "");
  // A type-8 packet of an empty payload still carries its u16 length: the
  // acknowledgement is the header alone.
  const std::string ack = packet.substr(0, 20);
  std::string frame = ack;
  // The cut packet still states 22, its former size, so the prefix is set to the 20 bytes that are
  // left.
  frame[0] = 20;
  const auto* f = reinterpret_cast<const uint8_t*>(frame.data());
  auto got = decodeReportAckFrame({f, frame.size()});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(h, *got);
  EXPECT_EQ(h, decodeReportAckBody({f + 2, 18}));
  for (size_t n = 0; n < frame.size(); ++n) {
    EXPECT_FALSE(decodeReportAckFrame({f, n}).has_value()) << "prefix " << n;
  }
  std::string longer = frame + "x";
  // Prefix and size agree on 21, so the frame is refused for its length alone and not for a
  // mismatch.
  longer[0] = 21;
  EXPECT_FALSE(decodeReportAckFrame({reinterpret_cast<const uint8_t*>(longer.data()), 21}));
  std::string lying = frame;
  lying[0] = 30;  // the prefix counts bytes that are not there
  EXPECT_FALSE(decodeReportAckFrame({reinterpret_cast<const uint8_t*>(lying.data()), 20}));
  EXPECT_FALSE(decodeReportAckBody({f + 2, 17}));
}

}  // namespace
}  // namespace zorva::report
